#pragma once
// The session authorization: the control plane's signed answer to the
// agent's challenge, bound to the agent's origin.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/identity/authz_error.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/operator_display.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity {

inline constexpr std::uint64_t kMaxSessionAuthzSecs = 120;

enum class AuthzScope : std::uint8_t { Host, Parvel };
enum class AccessType : std::uint8_t { Supervised, Unattended, Parvel };

std::string_view to_text(AuthzScope scope);        // "host", "parvel"
std::string_view to_text(AccessType access_type);  // "supervised", "unattended", "parvel"

struct AuthzOperator {
    Bytes16 operator_id{};
    Bytes32 operator_pk{};
    OperatorDisplay display;
    bool operator==(const AuthzOperator&) const = default;
};

struct AuthzDeviceHost {
    Bytes16 device_id{};
    Bytes32 device_kid{};
    std::uint64_t device_epoch = 0;
    bool operator==(const AuthzDeviceHost&) const = default;
};

struct AuthzDeviceParvel {
    std::string public_id;
    Bytes32 agent_pk{};
    bool operator==(const AuthzDeviceParvel&) const = default;
};

using AuthzDevice = std::variant<AuthzDeviceHost, AuthzDeviceParvel>;

struct Reservation {
    Bytes16 id{};
    std::uint64_t expires_at = 0;
    bool operator==(const Reservation&) const = default;
};

struct SessionAuthz {
    Bytes16 authz_id{};
    Bytes16 session_id{};
    AuthzScope scope = AuthzScope::Host;
    AccessType access_type = AccessType::Supervised;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    Bytes16 nonce_agent{};
    AuthzOperator operator_;  // label 10 `operator`
    Bytes16 tenant_id{};
    AuthzDevice device;
    std::vector<std::string> permissions_max;
    std::vector<std::string> offered_methods;
    std::string min_auth_method;
    std::uint64_t proto_ver_min = 0;
    std::uint64_t authz_epoch = 0;
    std::uint64_t operator_authz_epoch = 0;
    Reservation reservation;
    std::optional<Bytes32> pake_result_ref;
    std::optional<Bytes16> prev_authz_id;
    std::uint64_t renew_by = 0;
    Bytes16 opaque_id{};
    std::uint64_t tenant_epoch = 0;
    bool operator==(const SessionAuthz&) const = default;
};

struct VerifiedSessionAuthz {
    SessionAuthz authz;
    Bytes32 authz_ref{};  // SHA-256 of the whole envelope as received
    Bytes32 kid{};        // the control-plane key that signed it
};

// A permission name: 1 to 32 bytes, a-z first, then a-z, 0-9 or "_".
bool is_valid_permission(std::string_view name);

[[nodiscard]] std::expected<VerifiedSessionAuthz, AuthzError> verify_session_authz(
    std::span<const std::uint8_t> bytes, const AuthzKeyList& key_list, std::string_view origin,
    std::uint64_t now);

[[nodiscard]] std::expected<void, AuthzError> validate_session_authz(const SessionAuthz& authz);

// Issuer side.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthzError> encode_session_authz(
    const SessionAuthz& authz);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthzError> sign_session_authz(
    const SessionAuthz& authz, const SigningKey& key, std::string_view origin);

// The `authz_id`s a session has accepted (session and Parvel authorizations):
// a second presentation of one is refused.
class AuthzReplayGuard {
  public:
    // False, and nothing recorded, when `authz_id` was seen before.
    [[nodiscard]] bool check_and_record(const Bytes16& authz_id);
    bool seen(const Bytes16& authz_id) const;

  private:
    std::vector<Bytes16> seen_;
};

}  // namespace zel::identity
