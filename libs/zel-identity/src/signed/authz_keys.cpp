#include "zel/identity/authz_keys.hpp"

#include "payload_codec.hpp"

namespace zel::identity {

namespace {

constexpr std::string_view kDomain = "kesto/authz-keys/v1";
constexpr std::string_view kRole = "root";
constexpr std::string_view kUsage = "session-authz";

detail::ByteVec key_list_aad() {
    return detail::external_aad(kDomain, kRole);
}

std::expected<AuthzKeyEntry, AuthzError> decode_entry(detail::Value& item) {
    auto* m = detail::as_map(item);
    if (m == nullptr) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::Malformed));
    }
    ZEL_TRY_AS(kid, detail::take_bytes32(*m, 1), authz_error_from);
    ZEL_TRY_AS(pk, detail::take_bytes32(*m, 2), authz_error_from);
    ZEL_TRY_AS(usage, detail::take_text(*m, 3), authz_error_from);
    if (usage != kUsage) {
        return std::unexpected(AuthzError::invalid("uso de chave desconhecido"));
    }
    ZEL_TRY_AS(state_text, detail::take_text(*m, 4), authz_error_from);
    KeyState state;
    if (state_text == "active") {
        state = KeyState::Active;
    } else if (state_text == "retired") {
        state = KeyState::Retired;
    } else {
        return std::unexpected(AuthzError::invalid("estado de chave desconhecido"));
    }
    ZEL_TRY_AS(expires_at, detail::take_uint(*m, 5), authz_error_from);
    if (!m->empty()) {
        return std::unexpected(AuthzError::invalid("campos desconhecidos na entrada de chave"));
    }
    if (!detail::equal_ct(detail::kid_of(pk), kid)) {
        return std::unexpected(AuthzError::invalid("kid diferente de SHA-256(pk)"));
    }
    return AuthzKeyEntry{kid, pk, expires_at, state};
}

}  // namespace

AuthzKeyEntry AuthzKeyEntry::make(const Bytes32& pk, KeyState state, std::uint64_t expires_at) {
    return AuthzKeyEntry{detail::kid_of(pk), pk, expires_at, state};
}

std::optional<VerifyingKey> AuthzKeyList::signer_key(const Bytes32& kid, std::uint64_t now) const {
    if (now >= not_after) {
        return std::nullopt;
    }
    for (const auto& e : entries) {
        if (e.state == KeyState::Active && now < e.expires_at && detail::equal_ct(e.kid, kid)) {
            return detail::decode_public_key(e.pk);
        }
    }
    return std::nullopt;
}

bool AuthzKeyList::lacks_kid(const Bytes32& kid) const {
    for (const auto& e : entries) {
        if (detail::equal_ct(e.kid, kid)) {
            return false;
        }
    }
    return true;
}

std::expected<AuthzKeyList, AuthzError> verify_authz_key_list(std::span<const std::uint8_t> bytes,
                                                              const VerifyingKey& root_key,
                                                              std::uint64_t now) {
    ZEL_TRY_AS(cose, detail::parse_envelope(bytes), authz_error_from);
    const Bytes32 root_pk = detail::public_key_of(root_key);
    if (!detail::equal_ct(detail::envelope_kid(cose), detail::kid_of(root_pk))) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::UnknownKid));
    }
    ZEL_CHECK_AS(detail::verify_envelope(cose, key_list_aad(), root_key), authz_error_from);
    ZEL_TRY_AS(payload, detail::decode(cose.payload), authz_error_from);
    auto* m = detail::as_map(payload);
    if (m == nullptr) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::Malformed));
    }
    ZEL_TRY_AS(fmt, detail::take_field(*m, 1), authz_error_from);
    const auto* fmt_ver = detail::as_uint(fmt);
    if (fmt_ver == nullptr) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::Malformed));
    }
    if (*fmt_ver != 1) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::FormatVersion));
    }
    ZEL_TRY_AS(issued_at, detail::take_uint(*m, 2), authz_error_from);
    ZEL_TRY_AS(not_after, detail::take_uint(*m, 3), authz_error_from);
    ZEL_TRY_AS(keys, detail::take_field(*m, 4), authz_error_from);
    auto* items = detail::as_array(keys);
    if (items == nullptr) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::Malformed));
    }
    if (!m->empty()) {
        return std::unexpected(AuthzError::invalid("campos desconhecidos na lista de chaves"));
    }
    if (items->empty() || items->size() > kMaxAuthzKeys) {
        return std::unexpected(AuthzError::invalid("quantidade de chaves fora do limite"));
    }
    AuthzKeyList list;
    list.entries.reserve(items->size());
    for (auto& item : *items) {
        ZEL_TRY_AS(entry, decode_entry(item), AuthzError);
        if (!list.lacks_kid(entry.kid)) {
            return std::unexpected(AuthzError::invalid("kid repetido na lista"));
        }
        list.entries.push_back(entry);
    }
    if (!(issued_at < not_after) || not_after - issued_at > kMaxKeyListSpanSecs) {
        return std::unexpected(AuthzError::invalid("validade da lista fora do limite"));
    }
    if (!(now < not_after) || issued_at > detail::saturating_add(now, kKeyListIssueSkewSecs)) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::KeyListExpired));
    }
    list.issued_at = issued_at;
    list.not_after = not_after;
    return list;
}

std::vector<std::uint8_t> sign_authz_key_list(const AuthzKeyList& list,
                                              const SigningKey& root_key) {
    detail::Array keys;
    keys.reserve(list.entries.size());
    for (const auto& e : list.entries) {
        keys.push_back(detail::map_value({
            {detail::uint_value(1), detail::bytes_value(e.kid)},
            {detail::uint_value(2), detail::bytes_value(e.pk)},
            {detail::uint_value(3), detail::text_value(kUsage)},
            {detail::uint_value(4),
             detail::text_value(e.state == KeyState::Active ? "active" : "retired")},
            {detail::uint_value(5), detail::uint_value(e.expires_at)},
        }));
    }
    const auto payload = detail::encode(detail::map_value({
        {detail::uint_value(1), detail::uint_value(1)},
        {detail::uint_value(2), detail::uint_value(list.issued_at)},
        {detail::uint_value(3), detail::uint_value(list.not_after)},
        {detail::uint_value(4), detail::array_value(std::move(keys))},
    }));
    return detail::write_envelope(detail::sign_envelope(payload, key_list_aad(), root_key));
}

}  // namespace zel::identity
