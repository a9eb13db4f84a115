#pragma once
// The signed session context: what each side of a session pins for the
// other (keys, nonces, DTLS fingerprints, identities, permissions), signed
// for its role.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/identity/operator_display.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity {

inline constexpr std::uint64_t kMaxSessionContextSecs = 300;
inline constexpr std::uint64_t kSessionContextSkewSecs = 60;

enum class Role : std::uint8_t { Agent, Operator };

std::string_view to_text(Role role);  // "agent", "operator"

struct DtlsFingerprint {
    std::string alg;  // "sha-256", "sha-384" or "sha-512"
    std::vector<std::uint8_t> value;
    bool operator==(const DtlsFingerprint&) const = default;
};

// One of the three valid pairs: sha-256/32, sha-384/48, sha-512/64 bytes.
bool is_valid_fingerprint(const DtlsFingerprint& fingerprint);

DtlsFingerprint dtls_fingerprint_sha256(const Bytes32& digest);

struct HostContextScope {
    Bytes16 tenant_id{};
    Bytes16 device_id{};
    Bytes16 operator_id{};
    std::uint64_t authz_epoch = 0;
    bool unattended = false;
    bool operator==(const HostContextScope&) const = default;
};

struct ParvelContextScope {
    OperatorDisplay operator_display;
    std::vector<std::string> accepted_permissions;
    Bytes16 responsible_tenant_id{};
    Bytes16 operator_id{};
    Bytes32 attendance_id{};
    Bytes32 pake_confirm{};
    bool operator==(const ParvelContextScope&) const = default;
};

using ContextScope = std::variant<HostContextScope, ParvelContextScope>;

struct SessionContextBody {
    std::uint64_t proto_ver = 1;
    Bytes16 session_id{};
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    Bytes16 nonce_agent{};
    Bytes16 nonce_operator{};
    Bytes32 agent_pk{};
    Bytes32 operator_pk{};
    DtlsFingerprint fingerprint_agent;
    DtlsFingerprint fingerprint_operator;
    std::vector<std::string> permissions;
    std::string auth_method;
    std::vector<std::string> offered_methods;
    Bytes32 authz_ref{};
    Bytes32 transcript{};
    ContextScope scope;
    bool operator==(const SessionContextBody&) const = default;
};

struct VerifiedSessionContext {
    SessionContextBody body;
    std::uint64_t fmt_ver = 1;
};

std::vector<std::uint8_t> session_ctx_aad(Role role);

[[nodiscard]] std::expected<void, ContextError> validate_session_context(
    const SessionContextBody& body);
std::expected<std::vector<std::uint8_t>, ContextError> encode_session_context(
    const SessionContextBody& body);
[[nodiscard]] std::expected<SessionContextBody, ContextError> decode_session_context(
    std::span<const std::uint8_t> payload);

// KeyMismatch, before anything is encoded, when `key` is not the body's key
// for `role`.
[[nodiscard]] std::expected<CoseSign1, ContextError> sign_session_context(
    const SessionContextBody& body, Role role, const SigningKey& key);

// The operator's answer to an agent's context: the agent's payload bytes,
// unchanged, signed as "operator". The payload must decode and name `key` as
// its operator key.
[[nodiscard]] std::expected<CoseSign1, ContextError> countersign_session_context(
    std::span<const std::uint8_t> agent_payload, const SigningKey& key);

[[nodiscard]] std::expected<VerifiedSessionContext, ContextError> verify_session_context(
    const CoseSign1& cose, Role role, const VerifyingKey& key, std::uint64_t now);

// The fingerprint a DTLS handshake produced for `role` must be the signed one.
[[nodiscard]] std::expected<void, ContextError> check_negotiated_fingerprint(
    const SessionContextBody& body, Role role, std::string_view alg,
    std::span<const std::uint8_t> value);

}  // namespace zel::identity
