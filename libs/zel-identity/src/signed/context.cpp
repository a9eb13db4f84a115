#include "zel/identity/context.hpp"

#include "payload_codec.hpp"

namespace zel::identity {

namespace {

constexpr std::string_view kDomain = "kesto/session-ctx/v1";

using detail::Map;
using detail::Value;

ContextError same(const ContextError& e) {
    return e;
}

std::unexpected<ContextError> fail(ContextErrorKind kind) {
    return std::unexpected(detail::context_error(kind));
}
std::unexpected<ContextError> invalid(std::string_view text) {
    return std::unexpected(detail::context_invalid(text));
}

const Bytes32& key_for(const SessionContextBody& body, Role role) {
    return role == Role::Agent ? body.agent_pk : body.operator_pk;
}

Value fingerprint_value(const DtlsFingerprint& f) {
    return detail::array_value({detail::text_value(f.alg), detail::bytes_value(f.value)});
}

std::expected<DtlsFingerprint, ContextError> take_fingerprint(Map& m, std::uint64_t label) {
    ZEL_TRY_AS(value, detail::take_field(m, label), same);
    auto* items = detail::as_array(value);
    if (items == nullptr || items->size() != 2) {
        return fail(ContextErrorKind::Malformed);
    }
    const auto* alg = detail::as_text((*items)[0]);
    const auto* bytes = detail::as_bytes((*items)[1]);
    if (alg == nullptr || bytes == nullptr) {
        return fail(ContextErrorKind::Malformed);
    }
    return DtlsFingerprint{std::string(*alg),
                           std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

bool roles_are_canonical(const Value& roles) {
    const Value expected = detail::map_value({
        {detail::uint_value(1), detail::text_value("controlled")},
        {detail::uint_value(2), detail::text_value("controller")},
    });
    return roles == expected;
}

std::expected<ParvelContextScope, ContextError> take_parvel_scope(Map& m) {
    ParvelContextScope p;
    ZEL_TRY_AS(responsible, detail::take_bytes16(m, 40), same);
    ZEL_TRY_AS(display_value, detail::take_field(m, 42), same);
    auto* display = detail::as_map(display_value);
    if (display == nullptr) {
        return fail(ContextErrorKind::Malformed);
    }
    ZEL_TRY_AS(name, detail::take_text(*display, 1), same);
    ZEL_TRY_AS(email, detail::take_text(*display, 2), same);
    ZEL_TRY_AS(company, detail::take_text(*display, 3), same);
    if (!display->empty()) {
        return invalid("campos desconhecidos em operator_display");
    }
    ZEL_TRY_AS(operator_id, detail::take_bytes16(m, 41), same);
    ZEL_TRY_AS(accepted, detail::take_text_list(m, 43), same);
    ZEL_TRY_AS(attendance_id, detail::take_bytes32(m, 44), same);
    ZEL_TRY_AS(pake_confirm, detail::take_bytes32(m, 45), same);
    ZEL_TRY_AS(unattended, detail::take_bool(m, 46), same);
    if (unattended) {
        return invalid("Parvel não pode ser não supervisionado");
    }
    p.responsible_tenant_id = responsible;
    p.operator_display = OperatorDisplay{std::move(name), std::move(email), std::move(company)};
    p.operator_id = operator_id;
    p.accepted_permissions = std::move(accepted);
    p.attendance_id = attendance_id;
    p.pake_confirm = pake_confirm;
    return p;
}

std::expected<HostContextScope, ContextError> take_host_scope(Map& m) {
    ZEL_TRY_AS(tenant_id, detail::take_bytes16(m, 30), same);
    ZEL_TRY_AS(device_id, detail::take_bytes16(m, 31), same);
    ZEL_TRY_AS(operator_id, detail::take_bytes16(m, 32), same);
    ZEL_TRY_AS(unattended, detail::take_bool(m, 33), same);
    ZEL_TRY_AS(authz_epoch, detail::take_uint(m, 34), same);
    return HostContextScope{tenant_id, device_id, operator_id, authz_epoch, unattended};
}

}  // namespace

std::string_view to_text(Role role) {
    return role == Role::Agent ? "agent" : "operator";
}

bool is_valid_fingerprint(const DtlsFingerprint& f) {
    return (f.alg == "sha-256" && f.value.size() == 32) ||
           (f.alg == "sha-384" && f.value.size() == 48) ||
           (f.alg == "sha-512" && f.value.size() == 64);
}

DtlsFingerprint dtls_fingerprint_sha256(const Bytes32& digest) {
    return DtlsFingerprint{"sha-256", std::vector<std::uint8_t>(digest.begin(), digest.end())};
}

std::vector<std::uint8_t> session_ctx_aad(Role role) {
    return detail::external_aad(kDomain, to_text(role));
}

std::expected<void, ContextError> validate_session_context(const SessionContextBody& b) {
    if (!(b.iat < b.exp)) {
        return invalid("exp deve ser maior que iat");
    }
    if (b.exp - b.iat > kMaxSessionContextSecs) {
        return invalid("validade acima do máximo");
    }
    if (!is_valid_fingerprint(b.fingerprint_agent) ||
        !is_valid_fingerprint(b.fingerprint_operator)) {
        return invalid("fingerprint DTLS com algoritmo ou tamanho inválido");
    }
    if (!detail::strictly_ascending(b.permissions)) {
        return invalid("permissões devem ser ordenadas e únicas");
    }
    bool offered = false;
    for (const auto& m : b.offered_methods) {
        offered = offered || m == b.auth_method;
    }
    if (!offered) {
        return invalid("método escolhido não foi oferecido");
    }
    if (const auto* p = std::get_if<ParvelContextScope>(&b.scope)) {
        if (!detail::strictly_ascending(p->accepted_permissions)) {
            return invalid("permissões aceitas devem ser ordenadas e únicas");
        }
        for (const auto& accepted : p->accepted_permissions) {
            bool requested = false;
            for (const auto& perm : b.permissions) {
                requested = requested || perm == accepted;
            }
            if (!requested) {
                return invalid("permissão aceita não foi solicitada");
            }
        }
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, ContextError> encode_session_context(
    const SessionContextBody& b) {
    ZEL_CHECK_AS(validate_session_context(b), same);
    using detail::bytes_value;
    using detail::text_value;
    using detail::uint_value;
    const bool host = std::holds_alternative<HostContextScope>(b.scope);
    Map m{
        {uint_value(1), uint_value(1)},
        {uint_value(2), uint_value(b.proto_ver)},
        {uint_value(3), text_value(host ? "host" : "parvel")},
        {uint_value(4), bytes_value(b.session_id)},
        {uint_value(5), uint_value(b.iat)},
        {uint_value(6), uint_value(b.exp)},
        {uint_value(7), bytes_value(b.nonce_agent)},
        {uint_value(8), bytes_value(b.nonce_operator)},
        {uint_value(9), bytes_value(b.agent_pk)},
        {uint_value(10), bytes_value(b.operator_pk)},
        {uint_value(11), detail::map_value({{uint_value(1), text_value("controlled")},
                                            {uint_value(2), text_value("controller")}})},
        {uint_value(12), fingerprint_value(b.fingerprint_agent)},
        {uint_value(13), fingerprint_value(b.fingerprint_operator)},
        {uint_value(14), detail::text_list_value(b.permissions)},
        {uint_value(15), text_value(b.auth_method)},
        {uint_value(16), detail::text_list_value(b.offered_methods)},
        {uint_value(17), bytes_value(b.authz_ref)},
        {uint_value(18), bytes_value(b.transcript)},
    };
    if (host) {
        const auto& h = std::get<HostContextScope>(b.scope);
        m.emplace_back(uint_value(30), bytes_value(h.tenant_id));
        m.emplace_back(uint_value(31), bytes_value(h.device_id));
        m.emplace_back(uint_value(32), bytes_value(h.operator_id));
        m.emplace_back(uint_value(33), detail::bool_value(h.unattended));
        m.emplace_back(uint_value(34), uint_value(h.authz_epoch));
    } else {
        const auto& p = std::get<ParvelContextScope>(b.scope);
        m.emplace_back(uint_value(40), bytes_value(p.responsible_tenant_id));
        m.emplace_back(uint_value(41), bytes_value(p.operator_id));
        m.emplace_back(
            uint_value(42),
            detail::map_value({{uint_value(1), text_value(p.operator_display.name)},
                               {uint_value(2), text_value(p.operator_display.email)},
                               {uint_value(3), text_value(p.operator_display.company)}}));
        m.emplace_back(uint_value(43), detail::text_list_value(p.accepted_permissions));
        m.emplace_back(uint_value(44), bytes_value(p.attendance_id));
        m.emplace_back(uint_value(45), bytes_value(p.pake_confirm));
        m.emplace_back(uint_value(46), detail::bool_value(false));
    }
    return detail::encode(detail::map_value(std::move(m)));
}

std::expected<SessionContextBody, ContextError> decode_session_context(
    std::span<const std::uint8_t> payload) {
    ZEL_TRY_AS(value, detail::decode(payload), same);
    auto* m = detail::as_map(value);
    if (m == nullptr) {
        return fail(ContextErrorKind::Malformed);
    }
    ZEL_TRY_AS(fmt_ver, detail::take_uint(*m, 1), same);
    if (fmt_ver != 1) {
        return fail(ContextErrorKind::VersionOutOfRange);
    }
    ZEL_TRY_AS(scope, detail::take_text(*m, 3), same);
    ZEL_TRY_AS(roles, detail::take_field(*m, 11), same);
    if (!roles_are_canonical(roles)) {
        return invalid("papéis inválidos");
    }
    SessionContextBody b;
    if (scope == "parvel") {
        ZEL_TRY_AS(p, take_parvel_scope(*m), same);
        b.scope = std::move(p);
    } else if (scope == "host") {
        ZEL_TRY_AS(h, take_host_scope(*m), same);
        b.scope = h;
    } else {
        return invalid("escopo desconhecido");
    }
    ZEL_TRY_AS(proto_ver, detail::take_uint(*m, 2), same);
    ZEL_TRY_AS(session_id, detail::take_bytes16(*m, 4), same);
    ZEL_TRY_AS(iat, detail::take_uint(*m, 5), same);
    ZEL_TRY_AS(exp, detail::take_uint(*m, 6), same);
    ZEL_TRY_AS(nonce_agent, detail::take_bytes16(*m, 7), same);
    ZEL_TRY_AS(nonce_operator, detail::take_bytes16(*m, 8), same);
    ZEL_TRY_AS(agent_pk, detail::take_bytes32(*m, 9), same);
    ZEL_TRY_AS(operator_pk, detail::take_bytes32(*m, 10), same);
    ZEL_TRY_AS(fingerprint_agent, take_fingerprint(*m, 12), same);
    ZEL_TRY_AS(fingerprint_operator, take_fingerprint(*m, 13), same);
    ZEL_TRY_AS(permissions, detail::take_text_list(*m, 14), same);
    ZEL_TRY_AS(auth_method, detail::take_text(*m, 15), same);
    ZEL_TRY_AS(offered_methods, detail::take_text_list(*m, 16), same);
    ZEL_TRY_AS(authz_ref, detail::take_bytes32(*m, 17), same);
    ZEL_TRY_AS(transcript, detail::take_bytes32(*m, 18), same);
    if (!m->empty()) {
        return invalid("campos desconhecidos");
    }
    b.proto_ver = proto_ver;
    b.session_id = session_id;
    b.iat = iat;
    b.exp = exp;
    b.nonce_agent = nonce_agent;
    b.nonce_operator = nonce_operator;
    b.agent_pk = agent_pk;
    b.operator_pk = operator_pk;
    b.fingerprint_agent = std::move(fingerprint_agent);
    b.fingerprint_operator = std::move(fingerprint_operator);
    b.permissions = std::move(permissions);
    b.auth_method = std::move(auth_method);
    b.offered_methods = std::move(offered_methods);
    b.authz_ref = authz_ref;
    b.transcript = transcript;
    ZEL_CHECK_AS(validate_session_context(b), same);
    return b;
}

std::expected<CoseSign1, ContextError> sign_session_context(const SessionContextBody& body,
                                                            Role role, const SigningKey& key) {
    if (detail::public_key_of(key) != key_for(body, role)) {
        return fail(ContextErrorKind::KeyMismatch);
    }
    ZEL_TRY_AS(payload, encode_session_context(body), same);
    return detail::sign_envelope(std::move(payload), session_ctx_aad(role), key);
}

std::expected<CoseSign1, ContextError> countersign_session_context(
    std::span<const std::uint8_t> agent_payload, const SigningKey& key) {
    ZEL_TRY_AS(body, decode_session_context(agent_payload), same);
    if (detail::public_key_of(key) != body.operator_pk) {
        return fail(ContextErrorKind::KeyMismatch);
    }
    return detail::sign_envelope(detail::ByteVec(agent_payload.begin(), agent_payload.end()),
                                 session_ctx_aad(Role::Operator), key);
}

std::expected<VerifiedSessionContext, ContextError> verify_session_context(const CoseSign1& cose,
                                                                           Role role,
                                                                           const VerifyingKey& key,
                                                                           std::uint64_t now) {
    ZEL_CHECK_AS(detail::verify_envelope(cose, session_ctx_aad(role), key), same);
    ZEL_TRY_AS(body, decode_session_context(cose.payload), same);
    if (!detail::equal_ct(key_for(body, role), detail::public_key_of(key))) {
        return fail(ContextErrorKind::KeyMismatch);
    }
    if (detail::saturating_add(now, kSessionContextSkewSecs) < body.iat) {
        return fail(ContextErrorKind::NotYetValid);
    }
    if (!(now < detail::saturating_add(body.exp, kSessionContextSkewSecs))) {
        return fail(ContextErrorKind::Expired);
    }
    return VerifiedSessionContext{std::move(body), 1};
}

std::expected<void, ContextError> check_negotiated_fingerprint(
    const SessionContextBody& body, Role role, std::string_view alg,
    std::span<const std::uint8_t> value) {
    const DtlsFingerprint given{std::string(alg), {value.begin(), value.end()}};
    const auto& signed_fp =
        role == Role::Agent ? body.fingerprint_agent : body.fingerprint_operator;
    if (!is_valid_fingerprint(given) || !is_valid_fingerprint(signed_fp) ||
        given.alg != signed_fp.alg || !detail::equal_ct(given.value, signed_fp.value)) {
        return fail(ContextErrorKind::FingerprintMismatch);
    }
    return {};
}

}  // namespace zel::identity
