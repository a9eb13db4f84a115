#include "zel/identity/parvel.hpp"

#include <algorithm>

#include "payload_codec.hpp"

namespace zel::identity {

namespace {

constexpr std::string_view kAuthzDomain = "kesto/pv-pake-authz/v1";
constexpr std::string_view kResultDomain = "kesto/pv-pake-result/v1";
constexpr std::string_view kInstanceDomain = "kesto/pv-instance/v1";

using detail::Map;
using detail::Value;

std::unexpected<AuthzError> invalid(std::string_view text) {
    return std::unexpected(AuthzError::invalid(text));
}
std::unexpected<AuthzError> fail(AuthzErrorKind kind) {
    return std::unexpected(AuthzError::of(kind));
}

std::vector<std::uint8_t> authz_aad(std::string_view origin) {
    return detail::external_aad(kAuthzDomain, "control-plane", origin);
}

std::expected<void, AuthzError> take_format_version(Map& m) {
    ZEL_TRY_AS(fmt, detail::take_field(m, 1), authz_error_from);
    const auto* fmt_ver = detail::as_uint(fmt);
    if (fmt_ver == nullptr) {
        return fail(AuthzErrorKind::Malformed);
    }
    if (*fmt_ver != 1) {
        return fail(AuthzErrorKind::FormatVersion);
    }
    return {};
}

// Envelope, signature under `aad` with the given key, deterministic payload
// map: the shared opening of the result and instance verifiers.
std::expected<Value, AuthzError> open_signed_map(std::span<const std::uint8_t> bytes,
                                                 const Bytes32& public_key,
                                                 std::span<const std::uint8_t> aad) {
    const auto key = detail::decode_public_key(public_key);
    if (!key) {
        return fail(AuthzErrorKind::BadSignature);
    }
    ZEL_TRY_AS(cose, detail::parse_envelope(bytes), authz_error_from);
    ZEL_CHECK_AS(detail::verify_envelope(cose, aad, *key), authz_error_from);
    ZEL_TRY_AS(payload, detail::decode(cose.payload), authz_error_from);
    if (detail::as_map(payload) == nullptr) {
        return fail(AuthzErrorKind::Malformed);
    }
    return payload;
}

std::expected<void, AuthzError> check_authz_rules(const PvPakeAuthz& a) {
    if (!(a.iat < a.exp) || a.exp - a.iat > kMaxPvPakeAuthzSecs) {
        return invalid("validade fora do limite");
    }
    if (!is_valid_public_id(a.public_id)) {
        return invalid("public_id inválido");
    }
    return {};
}

}  // namespace

bool is_valid_public_id(std::string_view text) {
    if (text.size() < 9 || text.size() > 16) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_strong_ed25519_key(const Bytes32& key) {
    return detail::is_strong_public_key(key);
}

Bytes32 object_digest(std::span<const std::uint8_t> bytes) {
    return detail::sha256(bytes);
}

std::expected<VerifiedPvPakeAuthz, AuthzError> verify_pv_pake_authz(
    std::span<const std::uint8_t> bytes, const AuthzKeyList& key_list, std::string_view origin,
    std::uint64_t now) {
    ZEL_TRY_AS(cose, detail::parse_envelope(bytes), authz_error_from);
    const Bytes32 kid = detail::envelope_kid(cose);
    const auto key = key_list.signer_key(kid, now);
    if (!key) {
        return fail(AuthzErrorKind::UnknownKid);
    }
    ZEL_CHECK_AS(detail::verify_envelope(cose, authz_aad(origin), *key), authz_error_from);
    ZEL_TRY_AS(payload, detail::decode(cose.payload), authz_error_from);
    auto* m = detail::as_map(payload);
    if (m == nullptr) {
        return fail(AuthzErrorKind::Malformed);
    }
    ZEL_CHECK_AS(take_format_version(*m), AuthzError);
    ZEL_TRY_AS(purpose, detail::take_text(*m, 2), authz_error_from);
    if (purpose != "pv-pake-authz") {
        return invalid("purpose diferente da etapa");
    }
    PvPakeAuthz a;
    {
        ZEL_TRY_AS(op_value, detail::take_field(*m, 10), authz_error_from);
        auto* op = detail::as_map(op_value);
        if (op == nullptr) {
            return fail(AuthzErrorKind::Malformed);
        }
        ZEL_TRY_AS(operator_id, detail::take_bytes16(*op, 1), authz_error_from);
        ZEL_TRY_AS(operator_pk, detail::take_bytes32(*op, 2), authz_error_from);
        if (!op->empty()) {
            return invalid("campos desconhecidos em operator");
        }
        a.operator_id = operator_id;
        a.operator_pk = operator_pk;
    }
    {
        ZEL_TRY_AS(device_value, detail::take_field(*m, 12), authz_error_from);
        auto* device = detail::as_map(device_value);
        if (device == nullptr) {
            return fail(AuthzErrorKind::Malformed);
        }
        ZEL_TRY_AS(public_id, detail::take_text(*device, 4), authz_error_from);
        ZEL_TRY_AS(agent_pk, detail::take_bytes32(*device, 5), authz_error_from);
        if (!device->empty()) {
            return invalid("campos desconhecidos em device");
        }
        a.public_id = std::move(public_id);
        a.agent_pk = agent_pk;
    }
    ZEL_TRY_AS(authz_id, detail::take_bytes16(*m, 3), authz_error_from);
    ZEL_TRY_AS(session_id, detail::take_bytes16(*m, 4), authz_error_from);
    ZEL_TRY_AS(iat, detail::take_uint(*m, 7), authz_error_from);
    ZEL_TRY_AS(exp, detail::take_uint(*m, 8), authz_error_from);
    ZEL_TRY_AS(nonce_agent, detail::take_bytes16(*m, 9), authz_error_from);
    ZEL_TRY_AS(tenant_id, detail::take_bytes16(*m, 11), authz_error_from);
    if (!m->empty()) {
        return invalid("rótulo desconhecido");
    }
    a.authz_id = authz_id;
    a.session_id = session_id;
    a.iat = iat;
    a.exp = exp;
    a.nonce_agent = nonce_agent;
    a.tenant_id = tenant_id;
    ZEL_CHECK_AS(check_authz_rules(a), AuthzError);
    return VerifiedPvPakeAuthz{std::move(a), kid};
}

std::expected<std::vector<std::uint8_t>, AuthzError> encode_pv_pake_authz(const PvPakeAuthz& a) {
    ZEL_CHECK_AS(check_authz_rules(a), AuthzError);
    using detail::bytes_value;
    using detail::uint_value;
    return detail::encode(detail::map_value({
        {uint_value(1), uint_value(1)},
        {uint_value(2), detail::text_value("pv-pake-authz")},
        {uint_value(3), bytes_value(a.authz_id)},
        {uint_value(4), bytes_value(a.session_id)},
        {uint_value(7), uint_value(a.iat)},
        {uint_value(8), uint_value(a.exp)},
        {uint_value(9), bytes_value(a.nonce_agent)},
        {uint_value(10), detail::map_value({{uint_value(1), bytes_value(a.operator_id)},
                                            {uint_value(2), bytes_value(a.operator_pk)}})},
        {uint_value(11), bytes_value(a.tenant_id)},
        {uint_value(12), detail::map_value({{uint_value(4), detail::text_value(a.public_id)},
                                            {uint_value(5), bytes_value(a.agent_pk)}})},
    }));
}

std::expected<std::vector<std::uint8_t>, AuthzError> sign_pv_pake_authz(const PvPakeAuthz& authz,
                                                                        const SigningKey& key,
                                                                        std::string_view origin) {
    ZEL_TRY_AS(payload, encode_pv_pake_authz(authz), AuthzError);
    return detail::write_envelope(
        detail::sign_envelope(std::move(payload), authz_aad(origin), key));
}

std::vector<std::uint8_t> pv_pake_result_aad(std::string_view origin) {
    return detail::external_aad(kResultDomain, "agent", origin);
}

std::expected<std::vector<std::uint8_t>, AuthzError> encode_pv_pake_result(const PvPakeResult& r) {
    if (!is_valid_public_id(r.public_id)) {
        return invalid("public_id inválido");
    }
    using detail::bytes_value;
    using detail::uint_value;
    return detail::encode(detail::map_value({
        {uint_value(1), uint_value(1)},
        {uint_value(2), detail::text_value("pv-pake-result")},
        {uint_value(3), bytes_value(r.session_id)},
        {uint_value(4), detail::text_value(r.public_id)},
        {uint_value(5), bytes_value(r.nonce_agent)},
        {uint_value(6), bytes_value(r.pake_confirm)},
    }));
}

std::expected<std::vector<std::uint8_t>, AuthzError> sign_pv_pake_result(
    const PvPakeResult& result, const SigningKey& agent_key, std::string_view origin) {
    ZEL_TRY_AS(payload, encode_pv_pake_result(result), AuthzError);
    return detail::write_envelope(
        detail::sign_envelope(std::move(payload), pv_pake_result_aad(origin), agent_key));
}

std::expected<PvPakeResult, AuthzError> verify_pv_pake_result(std::span<const std::uint8_t> bytes,
                                                              const Bytes32& agent_public_key,
                                                              std::string_view origin) {
    ZEL_TRY_AS(payload, open_signed_map(bytes, agent_public_key, pv_pake_result_aad(origin)),
               AuthzError);
    auto& m = *detail::as_map(payload);
    ZEL_CHECK_AS(take_format_version(m), AuthzError);
    ZEL_TRY_AS(purpose, detail::take_text(m, 2), authz_error_from);
    if (purpose != "pv-pake-result") {
        return invalid("tipo diferente de pv-pake-result");
    }
    ZEL_TRY_AS(session_id, detail::take_bytes16(m, 3), authz_error_from);
    ZEL_TRY_AS(public_id, detail::take_text(m, 4), authz_error_from);
    ZEL_TRY_AS(nonce_agent, detail::take_bytes16(m, 5), authz_error_from);
    ZEL_TRY_AS(pake_confirm, detail::take_bytes32(m, 6), authz_error_from);
    if (!m.empty()) {
        return invalid("rótulo desconhecido");
    }
    if (!is_valid_public_id(public_id)) {
        return invalid("public_id inválido");
    }
    return PvPakeResult{session_id, std::move(public_id), nonce_agent, pake_confirm};
}

std::vector<std::uint8_t> pv_instance_aad(std::string_view origin) {
    return detail::external_aad(kInstanceDomain, "pv-instance", origin);
}

std::vector<std::uint8_t> sign_pv_instance(const PvInstance& instance, const SigningKey& key,
                                           std::string_view origin) {
    using detail::bytes_value;
    using detail::uint_value;
    auto payload = detail::encode(detail::map_value({
        {uint_value(1), uint_value(1)},
        {uint_value(2), detail::text_value("pv-instance")},
        {uint_value(3), bytes_value(instance.instance_id)},
        {uint_value(4), bytes_value(instance.value_a)},
        {uint_value(5), detail::text_value(origin)},
        {uint_value(6), bytes_value(instance.value_b)},
    }));
    return detail::write_envelope(
        detail::sign_envelope(std::move(payload), pv_instance_aad(origin), key));
}

std::expected<PvInstance, AuthzError> verify_pv_instance(std::span<const std::uint8_t> bytes,
                                                         const Bytes32& public_key,
                                                         std::string_view origin) {
    ZEL_TRY_AS(payload, open_signed_map(bytes, public_key, pv_instance_aad(origin)), AuthzError);
    auto& m = *detail::as_map(payload);
    ZEL_CHECK_AS(take_format_version(m), AuthzError);
    ZEL_TRY_AS(purpose, detail::take_text(m, 2), authz_error_from);
    if (purpose != "pv-instance") {
        return invalid("tipo diferente de pv-instance");
    }
    ZEL_TRY_AS(instance_id, detail::take_bytes16(m, 3), authz_error_from);
    ZEL_TRY_AS(value_a, detail::take_bytes32(m, 4), authz_error_from);
    ZEL_TRY_AS(audience, detail::take_text(m, 5), authz_error_from);
    if (audience != origin) {
        return invalid("audiência divergente");
    }
    ZEL_TRY_AS(value_b, detail::take_bytes32(m, 6), authz_error_from);
    if (!m.empty()) {
        return invalid("rótulo desconhecido");
    }
    return PvInstance{instance_id, value_a, value_b};
}

}  // namespace zel::identity
