#include "zel/identity/session_authz.hpp"

#include "payload_codec.hpp"

namespace zel::identity {

namespace {

constexpr std::string_view kDomain = "kesto/session-authz/v1";
constexpr std::string_view kRole = "control-plane";
constexpr std::string_view kPurpose = "session-authz";

using detail::Map;
using detail::Value;

std::unexpected<AuthzError> invalid(std::string_view text) {
    return std::unexpected(AuthzError::invalid(text));
}
std::unexpected<AuthzError> malformed() {
    return std::unexpected(AuthzError::of(AuthzErrorKind::Malformed));
}

std::expected<AuthzOperator, AuthzError> take_operator(Map& top) {
    ZEL_TRY_AS(op_value, detail::take_field(top, 10), authz_error_from);
    auto* op = detail::as_map(op_value);
    if (op == nullptr) {
        return malformed();
    }
    ZEL_TRY_AS(display_value, detail::take_field(*op, 3), authz_error_from);
    auto* display = detail::as_map(display_value);
    if (display == nullptr) {
        return malformed();
    }
    AuthzOperator out;
    ZEL_TRY_AS(name, detail::take_text(*display, 1), authz_error_from);
    ZEL_TRY_AS(email, detail::take_text(*display, 2), authz_error_from);
    ZEL_TRY_AS(company, detail::take_text(*display, 3), authz_error_from);
    if (!display->empty()) {
        return invalid("campos desconhecidos em operator.display");
    }
    ZEL_TRY_AS(operator_id, detail::take_bytes16(*op, 1), authz_error_from);
    ZEL_TRY_AS(operator_pk, detail::take_bytes32(*op, 2), authz_error_from);
    if (!op->empty()) {
        return invalid("campos desconhecidos em operator");
    }
    out.operator_id = operator_id;
    out.operator_pk = operator_pk;
    out.display = OperatorDisplay{std::move(name), std::move(email), std::move(company)};
    return out;
}

std::expected<AuthzDevice, AuthzError> take_device(Map& top, AuthzScope scope) {
    ZEL_TRY_AS(device_value, detail::take_field(top, 12), authz_error_from);
    auto* device = detail::as_map(device_value);
    if (device == nullptr) {
        return malformed();
    }
    AuthzDevice out;
    if (scope == AuthzScope::Host) {
        ZEL_TRY_AS(device_id, detail::take_bytes16(*device, 1), authz_error_from);
        ZEL_TRY_AS(device_kid, detail::take_bytes32(*device, 2), authz_error_from);
        ZEL_TRY_AS(device_epoch, detail::take_uint(*device, 3), authz_error_from);
        out = AuthzDeviceHost{device_id, device_kid, device_epoch};
    } else {
        ZEL_TRY_AS(public_id, detail::take_text(*device, 4), authz_error_from);
        ZEL_TRY_AS(agent_pk, detail::take_bytes32(*device, 5), authz_error_from);
        out = AuthzDeviceParvel{std::move(public_id), agent_pk};
    }
    if (!device->empty()) {
        return invalid("campos desconhecidos em device");
    }
    return out;
}

std::expected<Reservation, AuthzError> take_reservation(Map& top) {
    ZEL_TRY_AS(value, detail::take_field(top, 19), authz_error_from);
    auto* m = detail::as_map(value);
    if (m == nullptr) {
        return malformed();
    }
    ZEL_TRY_AS(id, detail::take_bytes16(*m, 1), authz_error_from);
    ZEL_TRY_AS(expires_at, detail::take_uint(*m, 2), authz_error_from);
    if (!m->empty()) {
        return invalid("campos desconhecidos em reservation");
    }
    return Reservation{id, expires_at};
}

template <std::size_t N>
std::expected<std::optional<std::array<std::uint8_t, N>>, AuthzError> take_optional_fixed(
    Map& top, std::uint64_t label) {
    auto value = detail::take_optional(top, label);
    if (!value) {
        return std::nullopt;
    }
    const auto* b = detail::as_bytes(*value);
    if (b == nullptr || b->size() != N) {
        return malformed();
    }
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

std::expected<SessionAuthz, AuthzError> decode_payload(Map& m) {
    SessionAuthz a;
    ZEL_TRY_AS(fmt, detail::take_field(m, 1), authz_error_from);
    const auto* fmt_ver = detail::as_uint(fmt);
    if (fmt_ver == nullptr) {
        return malformed();
    }
    if (*fmt_ver != 1) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::FormatVersion));
    }
    ZEL_TRY_AS(purpose, detail::take_text(m, 2), authz_error_from);
    if (purpose != kPurpose) {
        return invalid("purpose diferente da etapa");
    }
    ZEL_TRY_AS(scope, detail::take_text(m, 5), authz_error_from);
    if (scope == "host") {
        a.scope = AuthzScope::Host;
    } else if (scope == "parvel") {
        a.scope = AuthzScope::Parvel;
    } else {
        return invalid("escopo desconhecido");
    }
    ZEL_TRY_AS(access, detail::take_text(m, 6), authz_error_from);
    if (access == "supervised") {
        a.access_type = AccessType::Supervised;
    } else if (access == "unattended") {
        a.access_type = AccessType::Unattended;
    } else if (access == "parvel") {
        a.access_type = AccessType::Parvel;
    } else {
        return invalid("access_type desconhecido");
    }
    ZEL_TRY_AS(op, take_operator(m), AuthzError);
    a.operator_ = std::move(op);
    ZEL_TRY_AS(device, take_device(m, a.scope), AuthzError);
    a.device = std::move(device);
    ZEL_TRY_AS(reservation, take_reservation(m), AuthzError);
    a.reservation = reservation;
    ZEL_TRY_AS(pake_result_ref, take_optional_fixed<32>(m, 20), AuthzError);
    a.pake_result_ref = pake_result_ref;
    ZEL_TRY_AS(prev_authz_id, take_optional_fixed<16>(m, 21), AuthzError);
    a.prev_authz_id = prev_authz_id;

    ZEL_TRY_AS(authz_id, detail::take_bytes16(m, 3), authz_error_from);
    ZEL_TRY_AS(session_id, detail::take_bytes16(m, 4), authz_error_from);
    ZEL_TRY_AS(iat, detail::take_uint(m, 7), authz_error_from);
    ZEL_TRY_AS(exp, detail::take_uint(m, 8), authz_error_from);
    ZEL_TRY_AS(nonce_agent, detail::take_bytes16(m, 9), authz_error_from);
    ZEL_TRY_AS(tenant_id, detail::take_bytes16(m, 11), authz_error_from);
    ZEL_TRY_AS(permissions_max, detail::take_text_list(m, 13), authz_error_from);
    ZEL_TRY_AS(offered_methods, detail::take_text_list(m, 14), authz_error_from);
    ZEL_TRY_AS(min_auth_method, detail::take_text(m, 15), authz_error_from);
    ZEL_TRY_AS(proto_ver_min, detail::take_uint(m, 16), authz_error_from);
    ZEL_TRY_AS(authz_epoch, detail::take_uint(m, 17), authz_error_from);
    ZEL_TRY_AS(operator_authz_epoch, detail::take_uint(m, 18), authz_error_from);
    ZEL_TRY_AS(renew_by, detail::take_uint(m, 22), authz_error_from);
    ZEL_TRY_AS(opaque_id, detail::take_bytes16(m, 23), authz_error_from);
    ZEL_TRY_AS(tenant_epoch, detail::take_uint(m, 24), authz_error_from);
    a.authz_id = authz_id;
    a.session_id = session_id;
    a.iat = iat;
    a.exp = exp;
    a.nonce_agent = nonce_agent;
    a.tenant_id = tenant_id;
    a.permissions_max = std::move(permissions_max);
    a.offered_methods = std::move(offered_methods);
    a.min_auth_method = std::move(min_auth_method);
    a.proto_ver_min = proto_ver_min;
    a.authz_epoch = authz_epoch;
    a.operator_authz_epoch = operator_authz_epoch;
    a.renew_by = renew_by;
    a.opaque_id = opaque_id;
    a.tenant_epoch = tenant_epoch;
    if (!m.empty()) {
        return invalid("rótulo desconhecido");
    }
    return a;
}

}  // namespace

std::string_view to_text(AuthzScope scope) {
    return scope == AuthzScope::Host ? "host" : "parvel";
}

std::string_view to_text(AccessType access_type) {
    switch (access_type) {
        case AccessType::Supervised:
            return "supervised";
        case AccessType::Unattended:
            return "unattended";
        case AccessType::Parvel:
            return "parvel";
    }
    return {};
}

bool is_valid_permission(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::expected<void, AuthzError> validate_session_authz(const SessionAuthz& a) {
    if (!(a.iat < a.exp) || a.exp - a.iat > kMaxSessionAuthzSecs) {
        return invalid("validade fora do limite");
    }
    if (!(a.iat < a.renew_by)) {
        return invalid("renew_by anterior ao iat");
    }
    if (a.reservation.expires_at < a.exp) {
        return invalid("reserva expira antes da autorização");
    }
    if (!detail::strictly_ascending(a.permissions_max)) {
        return invalid("permissions_max inválido");
    }
    for (const auto& p : a.permissions_max) {
        if (!is_valid_permission(p)) {
            return invalid("permissions_max inválido");
        }
    }
    if (a.offered_methods.empty()) {
        return invalid("offered_methods vazio");
    }
    const bool host_device = std::holds_alternative<AuthzDeviceHost>(a.device);
    const bool combination_ok =
        a.scope == AuthzScope::Host
            ? a.access_type != AccessType::Parvel && host_device && !a.pake_result_ref
            : a.access_type == AccessType::Parvel && !host_device && a.pake_result_ref;
    if (!combination_ok) {
        return invalid("combinação de escopo/acesso/dispositivo inválida");
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, AuthzError> encode_session_authz(const SessionAuthz& a) {
    ZEL_CHECK_AS(validate_session_authz(a), AuthzError);
    using detail::bytes_value;
    using detail::text_value;
    using detail::uint_value;
    const auto& op = a.operator_;
    Value device;
    if (const auto* host = std::get_if<AuthzDeviceHost>(&a.device)) {
        device = detail::map_value({{uint_value(1), bytes_value(host->device_id)},
                                    {uint_value(2), bytes_value(host->device_kid)},
                                    {uint_value(3), uint_value(host->device_epoch)}});
    } else {
        const auto& parvel = std::get<AuthzDeviceParvel>(a.device);
        device = detail::map_value({{uint_value(4), text_value(parvel.public_id)},
                                    {uint_value(5), bytes_value(parvel.agent_pk)}});
    }
    Map m{
        {uint_value(1), uint_value(1)},
        {uint_value(2), text_value(kPurpose)},
        {uint_value(3), bytes_value(a.authz_id)},
        {uint_value(4), bytes_value(a.session_id)},
        {uint_value(5), text_value(to_text(a.scope))},
        {uint_value(6), text_value(to_text(a.access_type))},
        {uint_value(7), uint_value(a.iat)},
        {uint_value(8), uint_value(a.exp)},
        {uint_value(9), bytes_value(a.nonce_agent)},
        {uint_value(10),
         detail::map_value(
             {{uint_value(1), bytes_value(op.operator_id)},
              {uint_value(2), bytes_value(op.operator_pk)},
              {uint_value(3),
               detail::map_value({{uint_value(1), text_value(op.display.name)},
                                  {uint_value(2), text_value(op.display.email)},
                                  {uint_value(3), text_value(op.display.company)}})}})},
        {uint_value(11), bytes_value(a.tenant_id)},
        {uint_value(12), std::move(device)},
        {uint_value(13), detail::text_list_value(a.permissions_max)},
        {uint_value(14), detail::text_list_value(a.offered_methods)},
        {uint_value(15), text_value(a.min_auth_method)},
        {uint_value(16), uint_value(a.proto_ver_min)},
        {uint_value(17), uint_value(a.authz_epoch)},
        {uint_value(18), uint_value(a.operator_authz_epoch)},
        {uint_value(19),
         detail::map_value({{uint_value(1), bytes_value(a.reservation.id)},
                            {uint_value(2), uint_value(a.reservation.expires_at)}})},
        {uint_value(22), uint_value(a.renew_by)},
        {uint_value(23), bytes_value(a.opaque_id)},
        {uint_value(24), uint_value(a.tenant_epoch)},
    };
    if (a.pake_result_ref) {
        m.emplace_back(uint_value(20), bytes_value(*a.pake_result_ref));
    }
    if (a.prev_authz_id) {
        m.emplace_back(uint_value(21), bytes_value(*a.prev_authz_id));
    }
    return detail::encode(detail::map_value(std::move(m)));
}

std::expected<std::vector<std::uint8_t>, AuthzError> sign_session_authz(const SessionAuthz& authz,
                                                                        const SigningKey& key,
                                                                        std::string_view origin) {
    ZEL_TRY_AS(payload, encode_session_authz(authz), AuthzError);
    const auto aad = detail::external_aad(kDomain, kRole, origin);
    return detail::write_envelope(detail::sign_envelope(std::move(payload), aad, key));
}

std::expected<VerifiedSessionAuthz, AuthzError> verify_session_authz(
    std::span<const std::uint8_t> bytes, const AuthzKeyList& key_list, std::string_view origin,
    std::uint64_t now) {
    ZEL_TRY_AS(cose, detail::parse_envelope(bytes), authz_error_from);
    const Bytes32 kid = detail::envelope_kid(cose);
    const auto key = key_list.signer_key(kid, now);
    if (!key) {
        return std::unexpected(AuthzError::of(AuthzErrorKind::UnknownKid));
    }
    const auto aad = detail::external_aad(kDomain, kRole, origin);
    ZEL_CHECK_AS(detail::verify_envelope(cose, aad, *key), authz_error_from);
    ZEL_TRY_AS(payload, detail::decode(cose.payload), authz_error_from);
    auto* m = detail::as_map(payload);
    if (m == nullptr) {
        return malformed();
    }
    ZEL_TRY_AS(authz, decode_payload(*m), AuthzError);
    ZEL_CHECK_AS(validate_session_authz(authz), AuthzError);
    return VerifiedSessionAuthz{std::move(authz), detail::sha256(bytes), kid};
}

bool AuthzReplayGuard::check_and_record(const Bytes16& authz_id) {
    if (seen(authz_id)) {
        return false;
    }
    seen_.push_back(authz_id);
    return true;
}

bool AuthzReplayGuard::seen(const Bytes16& authz_id) const {
    for (const auto& id : seen_) {
        if (detail::equal_ct(id, authz_id)) {
            return true;
        }
    }
    return false;
}

}  // namespace zel::identity
