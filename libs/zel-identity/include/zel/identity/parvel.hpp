#pragma once
// The signed objects of a Parvel session: the control plane's authorization
// of the key exchange, the agent's signed result of it, and the instance
// statement.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/identity/authz_error.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity {

inline constexpr std::uint64_t kMaxPvPakeAuthzSecs = 90;

struct PvPakeAuthz {
    Bytes16 authz_id{};
    Bytes16 session_id{};
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    Bytes16 nonce_agent{};
    Bytes16 operator_id{};
    Bytes32 operator_pk{};
    Bytes16 tenant_id{};
    std::string public_id;
    Bytes32 agent_pk{};
    bool operator==(const PvPakeAuthz&) const = default;
};

struct VerifiedPvPakeAuthz {
    PvPakeAuthz authz;
    Bytes32 kid{};  // the control-plane key that signed it
};

struct PvPakeResult {
    Bytes16 session_id{};
    std::string public_id;
    Bytes16 nonce_agent{};
    Bytes32 pake_confirm{};
    bool operator==(const PvPakeResult&) const = default;
};

struct PvInstance {
    Bytes16 instance_id{};
    Bytes32 value_a{};
    Bytes32 value_b{};
    bool operator==(const PvInstance&) const = default;
};

// 9 to 16 ASCII digits.
bool is_valid_public_id(std::string_view text);

// Decodes as a curve point and is not of small order.
bool is_strong_ed25519_key(const Bytes32& key);

// SHA-256 of the bytes: the reference of a signed result is the digest of
// its whole envelope.
Bytes32 object_digest(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<VerifiedPvPakeAuthz, AuthzError> verify_pv_pake_authz(
    std::span<const std::uint8_t> bytes, const AuthzKeyList& key_list, std::string_view origin,
    std::uint64_t now);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthzError> encode_pv_pake_authz(
    const PvPakeAuthz& authz);
std::expected<std::vector<std::uint8_t>, AuthzError> sign_pv_pake_authz(const PvPakeAuthz& authz,
                                                                        const SigningKey& key,
                                                                        std::string_view origin);

std::vector<std::uint8_t> pv_pake_result_aad(std::string_view origin);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthzError> encode_pv_pake_result(
    const PvPakeResult& result);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthzError> sign_pv_pake_result(
    const PvPakeResult& result, const SigningKey& agent_key, std::string_view origin);
[[nodiscard]] std::expected<PvPakeResult, AuthzError> verify_pv_pake_result(
    std::span<const std::uint8_t> bytes, const Bytes32& agent_public_key, std::string_view origin);

std::vector<std::uint8_t> pv_instance_aad(std::string_view origin);
std::vector<std::uint8_t> sign_pv_instance(const PvInstance& instance, const SigningKey& key,
                                           std::string_view origin);
[[nodiscard]] std::expected<PvInstance, AuthzError> verify_pv_instance(
    std::span<const std::uint8_t> bytes, const Bytes32& public_key, std::string_view origin);

}  // namespace zel::identity
