#include "operator_objects.hpp"

#include "zel/base/try.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/identity/cbor.hpp"
#include "zel/identity/device/https_origin.hpp"
#include "zel/identity/payload_fields.hpp"

namespace zel::identity {
namespace {

constexpr std::string_view kPurposeUnexpected = "purpose inesperado";
constexpr std::string_view kUnknownLabel = "rótulo desconhecido";
constexpr std::string_view kBadScope = "scope inválido";
constexpr std::string_view kBadAccessMode = "access_mode inválido";
constexpr std::string_view kBadAudience = "audiência inválida";
constexpr std::string_view kAudienceNotCanonical = "audiência fora da forma canônica";
constexpr std::string_view kIncoherent = "escopo, alvo e access_mode incoerentes";
constexpr std::string_view kBadPublicId = "public_id inválido";
constexpr std::string_view kUnsortedPermissions =
    "requested_permissions tem de ser ordenado e sem repetição";
constexpr std::string_view kUnexpectedRole = "papel inesperado";
constexpr std::string_view kPayloadAudience = "audiência do payload";

using Entries = CborValue::Map;

void put(Entries& m, std::uint64_t label, CborValue value) {
    m.emplace_back(CborValue::integer(label), std::move(value));
}

Entries header(std::string_view type) {
    Entries m;
    put(m, 1, CborValue::integer(1));
    put(m, 2, CborValue::text(std::string(type)));
    return m;
}

std::vector<std::uint8_t> finish(Entries m) {
    return cbor_to_bytes(CborValue::map(std::move(m)));
}

std::string_view scope_text(OperatorKeyScope scope) {
    return scope == OperatorKeyScope::Parvel ? "parvel" : "host";
}

std::string_view access_text(OperatorAccessMode mode) {
    return mode == OperatorAccessMode::Unattended ? "unattended" : "supervised";
}

std::expected<void, ContextError> check_operator_key_rules(const OperatorKeyPayload& p) {
    const bool is_public_id = std::holds_alternative<std::string>(p.target);
    const bool coherent = p.scope == OperatorKeyScope::Parvel
                              ? (is_public_id && !p.access_mode.has_value())
                              : (!is_public_id && p.access_mode.has_value());
    if (!coherent)
        return std::unexpected(ContextError::invalid(kIncoherent));
    if (p.scope == OperatorKeyScope::Parvel) {
        const auto& id = std::get<std::string>(p.target);
        bool digits = id.size() >= 9 && id.size() <= 16;
        for (char c : id)
            digits = digits && c >= '0' && c <= '9';
        if (!digits)
            return std::unexpected(ContextError::invalid(kBadPublicId));
    }
    if (!is_strictly_ascending(p.requested_permissions))
        return std::unexpected(ContextError::invalid(kUnsortedPermissions));
    return {};
}

// Reads the map, then checks the version and the type text.
std::expected<CborValue, ContextError> open_payload(std::span<const std::uint8_t> bytes,
                                                    std::string_view type) {
    auto value = decode_cbor_deterministic(bytes);
    if (!value)
        return std::unexpected(value.error());
    auto* map = value->if_map();
    if (map == nullptr)
        return std::unexpected(ContextError::malformed());
    std::uint64_t version = 0;
    ZEL_TRY(version, take_uint(*map, 1));
    if (version != 1)
        return std::unexpected(ContextError::of(ContextErrorKind::VersionOutOfRange));
    std::string text;
    ZEL_TRY(text, take_text(*map, 2));
    if (text != type)
        return std::unexpected(ContextError::invalid(kPurposeUnexpected));
    return value;
}

std::expected<std::string, ContextError> take_audience(Entries& map, std::uint64_t label) {
    std::string audience;
    ZEL_TRY(audience, take_text(map, label));
    const auto canonical = canonical_https_origin(audience);
    if (!canonical)
        return std::unexpected(ContextError::invalid(kBadAudience));
    if (*canonical != audience)
        return std::unexpected(ContextError::invalid(kAudienceNotCanonical));
    return audience;
}

std::expected<void, ContextError> require_empty(const Entries& map) {
    if (!map.empty())
        return std::unexpected(ContextError::invalid(kUnknownLabel));
    return {};
}

std::vector<std::uint8_t> sign_payload(std::span<const std::uint8_t> payload,
                                       std::string_view domain, std::string_view audience,
                                       const crypto::Ed25519SigningKey& key) {
    const auto aad = build_external_aad(domain, kOperatorSigner, audience);
    const auto signature = cose_sign1_sign(payload, aad, key);
    return encode_cose_sign1(signature.protected_header, payload, signature.signature);
}

// Steps 1 to 3 of every verifier; gives the payload bytes.
std::expected<std::vector<std::uint8_t>, ContextError> open_signed(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view domain, std::string_view audience) {
    CoseSign1 envelope;
    ZEL_TRY(envelope, parse_cose_sign1(cose_bytes));
    const auto key = crypto::Ed25519PublicKey::from_bytes(public_key);
    if (!key || key->is_small_order())
        return std::unexpected(ContextError::of(ContextErrorKind::KeyMismatch));
    const auto aad = build_external_aad(domain, kOperatorSigner, audience);
    ZEL_TRY_VOID(cose_sign1_verify(envelope.protected_header, envelope.payload, envelope.signature,
                                   aad, *key));
    return std::vector<std::uint8_t>(envelope.payload.begin(), envelope.payload.end());
}

template <typename T>
std::expected<T, ContextError> same_audience(T payload, std::string_view expected) {
    if (payload.audience != expected)
        return std::unexpected(ContextError::identity_mismatch(kPayloadAudience));
    return payload;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ContextError> encode_operator_key(
    const OperatorKeyPayload& p) {
    ZEL_TRY_VOID(check_operator_key_rules(p));
    Entries m = header("operator-key");
    put(m, 3, CborValue::bytes(p.key_id));
    put(m, 4, CborValue::bytes(p.operator_id));
    put(m, 5, CborValue::text(p.audience));
    put(m, 6, CborValue::integer(p.expires_at));
    put(m, 7, CborValue::text(std::string(scope_text(p.scope))));
    put(m, 8, CborValue::bytes(p.tenant_id));
    if (const auto* device = std::get_if<std::array<std::uint8_t, 16>>(&p.target))
        put(m, 9, CborValue::bytes(*device));
    else
        put(m, 9, CborValue::text(std::get<std::string>(p.target)));
    if (p.access_mode)
        put(m, 10, CborValue::text(std::string(access_text(*p.access_mode))));
    CborValue::Array permissions;
    for (const auto& permission : p.requested_permissions)
        permissions.push_back(CborValue::text(permission));
    put(m, 11, CborValue::array(std::move(permissions)));
    return finish(std::move(m));
}

std::expected<OperatorKeyPayload, ContextError> decode_operator_key(
    std::span<const std::uint8_t> bytes) {
    CborValue value;
    ZEL_TRY(value, open_payload(bytes, "operator-key"));
    auto& m = *value.if_map();
    OperatorKeyPayload p;
    ZEL_TRY(p.key_id, take_bytes16(m, 3));
    ZEL_TRY(p.operator_id, take_bytes16(m, 4));
    ZEL_TRY(p.audience, take_audience(m, 5));
    ZEL_TRY(p.expires_at, take_uint(m, 6));
    std::string scope;
    ZEL_TRY(scope, take_text(m, 7));
    if (scope == "host")
        p.scope = OperatorKeyScope::Host;
    else if (scope == "parvel")
        p.scope = OperatorKeyScope::Parvel;
    else
        return std::unexpected(ContextError::invalid(kBadScope));
    ZEL_TRY(p.tenant_id, take_bytes16(m, 8));
    CborValue target;
    ZEL_TRY(target, take_field(m, 9));
    if (const auto* b = target.if_bytes(); b != nullptr && b->size() == 16) {
        std::array<std::uint8_t, 16> device{};
        std::copy(b->begin(), b->end(), device.begin());
        p.target = device;
    } else if (auto* t = target.if_text()) {
        p.target = std::string(*t);
    } else {
        return std::unexpected(ContextError::malformed());
    }
    if (auto mode = take_optional(m, 10)) {
        const auto* t = mode->if_text();
        if (t == nullptr)
            return std::unexpected(ContextError::malformed());
        if (*t == "supervised")
            p.access_mode = OperatorAccessMode::Supervised;
        else if (*t == "unattended")
            p.access_mode = OperatorAccessMode::Unattended;
        else
            return std::unexpected(ContextError::invalid(kBadAccessMode));
    }
    ZEL_TRY(p.requested_permissions, take_text_list(m, 11));
    ZEL_TRY_VOID(require_empty(m));
    ZEL_TRY_VOID(check_operator_key_rules(p));
    return p;
}

std::expected<std::vector<std::uint8_t>, ContextError> sign_operator_key(
    const OperatorKeyPayload& payload, const crypto::Ed25519SigningKey& key) {
    std::vector<std::uint8_t> bytes;
    ZEL_TRY(bytes, encode_operator_key(payload));
    return sign_payload(bytes, kOperatorKeyLabel, payload.audience, key);
}

std::expected<OperatorKeyPayload, ContextError> verify_operator_key(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience) {
    std::vector<std::uint8_t> payload;
    ZEL_TRY(payload, open_signed(cose_bytes, public_key, kOperatorKeyLabel, audience));
    OperatorKeyPayload decoded;
    ZEL_TRY(decoded, decode_operator_key(payload));
    return same_audience(std::move(decoded), audience);
}

std::vector<std::uint8_t> encode_signaling_token(const SignalingTokenPayload& p) {
    Entries m = header("f5-signaling-token");
    put(m, 3, CborValue::bytes(p.token_id));
    put(m, 4, CborValue::bytes(p.operator_id));
    put(m, 5, CborValue::text(p.audience));
    put(m, 6, CborValue::integer(p.expires_at));
    put(m, 7, CborValue::bytes(p.tenant_id));
    put(m, 8, CborValue::bytes(p.session_id));
    return finish(std::move(m));
}

std::expected<SignalingTokenPayload, ContextError> decode_signaling_token(
    std::span<const std::uint8_t> bytes) {
    CborValue value;
    ZEL_TRY(value, open_payload(bytes, "f5-signaling-token"));
    auto& m = *value.if_map();
    SignalingTokenPayload p;
    ZEL_TRY(p.token_id, take_bytes16(m, 3));
    ZEL_TRY(p.operator_id, take_bytes16(m, 4));
    ZEL_TRY(p.audience, take_audience(m, 5));
    ZEL_TRY(p.expires_at, take_uint(m, 6));
    ZEL_TRY(p.tenant_id, take_bytes16(m, 7));
    ZEL_TRY(p.session_id, take_bytes16(m, 8));
    ZEL_TRY_VOID(require_empty(m));
    return p;
}

std::vector<std::uint8_t> sign_signaling_token(const SignalingTokenPayload& payload,
                                               const crypto::Ed25519SigningKey& key) {
    return sign_payload(encode_signaling_token(payload), kSignalingTokenLabel, payload.audience,
                        key);
}

std::expected<SignalingTokenPayload, ContextError> verify_signaling_token(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience) {
    std::vector<std::uint8_t> payload;
    ZEL_TRY(payload, open_signed(cose_bytes, public_key, kSignalingTokenLabel, audience));
    SignalingTokenPayload decoded;
    ZEL_TRY(decoded, decode_signaling_token(payload));
    return same_audience(std::move(decoded), audience);
}

std::vector<std::uint8_t> encode_operator_auth(const OperatorAuthPayload& p) {
    Entries m = header("f5-operator-auth");
    put(m, 3, CborValue::bytes(p.session_id));
    put(m, 4, CborValue::bytes(p.nonce));
    put(m, 5, CborValue::bytes(p.key_kid));
    put(m, 6, CborValue::text(p.audience));
    put(m, 7, CborValue::integer(p.issued_at));
    put(m, 8, CborValue::text(p.role));
    put(m, 9, CborValue::bytes(p.operator_id));
    put(m, 10, CborValue::integer(p.expires_at));
    return finish(std::move(m));
}

std::expected<OperatorAuthPayload, ContextError> decode_operator_auth(
    std::span<const std::uint8_t> bytes) {
    CborValue value;
    ZEL_TRY(value, open_payload(bytes, "f5-operator-auth"));
    auto& m = *value.if_map();
    OperatorAuthPayload p;
    ZEL_TRY(p.session_id, take_bytes16(m, 3));
    ZEL_TRY(p.nonce, take_bytes32(m, 4));
    ZEL_TRY(p.key_kid, take_bytes32(m, 5));
    ZEL_TRY(p.audience, take_audience(m, 6));
    ZEL_TRY(p.issued_at, take_uint(m, 7));
    ZEL_TRY(p.role, take_text(m, 8));
    if (p.role != "operator")
        return std::unexpected(ContextError::invalid(kUnexpectedRole));
    ZEL_TRY(p.operator_id, take_bytes16(m, 9));
    ZEL_TRY(p.expires_at, take_uint(m, 10));
    ZEL_TRY_VOID(require_empty(m));
    return p;
}

std::vector<std::uint8_t> sign_operator_auth(const OperatorAuthPayload& payload,
                                             const crypto::Ed25519SigningKey& key) {
    return sign_payload(encode_operator_auth(payload), kOperatorAuthLabel, payload.audience, key);
}

std::expected<OperatorAuthPayload, ContextError> verify_operator_auth(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience) {
    std::vector<std::uint8_t> payload;
    ZEL_TRY(payload, open_signed(cose_bytes, public_key, kOperatorAuthLabel, audience));
    OperatorAuthPayload decoded;
    ZEL_TRY(decoded, decode_operator_auth(payload));
    return same_audience(std::move(decoded), audience);
}

std::optional<Kid> signed_object_kid(std::span<const std::uint8_t> cose_bytes) {
    return cose_sign1_kid(cose_bytes);
}

std::array<std::uint8_t, 32> sha256_of_32(std::span<const std::uint8_t, 32> bytes) {
    return crypto::sha256(bytes);
}

}  // namespace zel::identity
