#pragma once
// Three signed objects of the operator side: the operator key object, the
// signalling token and the operator authentication. Each is a COSE_Sign1
// over a deterministic CBOR map signed by an operator-side key, with the
// external_aad [domain label, "operator", audience]. Errors are the core's
// ContextError, passed on unchanged.
//
// The library checks only the CBOR type and length of the identifiers and
// values; what they stand for is the issuer's business.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/crypto/ed25519.hpp"
#include "zel/identity/context_error.hpp"
#include "zel/identity/cose_sign1.hpp"

namespace zel::identity {

inline constexpr std::string_view kOperatorKeyLabel = "kesto/operator-key/v1";
inline constexpr std::string_view kSignalingTokenLabel = "kesto/f5-signaling-token/v1";
inline constexpr std::string_view kOperatorAuthLabel = "kesto/f5-operator-auth/v1";
inline constexpr std::string_view kOperatorSigner = "operator";

enum class OperatorKeyScope : std::uint8_t { Host, Parvel };
enum class OperatorAccessMode : std::uint8_t { Supervised, Unattended };

// Scope "host" targets a device identifier, scope "parvel" a public id of
// 9 to 16 digits.
using OperatorKeyTarget = std::variant<std::array<std::uint8_t, 16>, std::string>;

struct OperatorKeyPayload {
    std::array<std::uint8_t, 16> key_id{};       // label 3
    std::array<std::uint8_t, 16> operator_id{};  // label 4
    std::string audience;                        // label 5, a canonical https origin
    std::uint64_t expires_at = 0;                // label 6
    OperatorKeyScope scope = OperatorKeyScope::Host;
    std::array<std::uint8_t, 16> tenant_id{};  // label 8
    OperatorKeyTarget target;                  // label 9
    std::optional<OperatorAccessMode> access_mode;
    std::vector<std::string> requested_permissions;  // strictly ascending

    friend bool operator==(const OperatorKeyPayload&, const OperatorKeyPayload&) = default;
};

struct SignalingTokenPayload {
    std::array<std::uint8_t, 16> token_id{};     // label 3
    std::array<std::uint8_t, 16> operator_id{};  // label 4
    std::string audience;                        // label 5
    std::uint64_t expires_at = 0;                // label 6
    std::array<std::uint8_t, 16> tenant_id{};    // label 7
    std::array<std::uint8_t, 16> session_id{};   // label 8

    friend bool operator==(const SignalingTokenPayload&, const SignalingTokenPayload&) = default;
};

struct OperatorAuthPayload {
    std::array<std::uint8_t, 16> session_id{};   // label 3
    std::array<std::uint8_t, 32> nonce{};        // label 4
    std::array<std::uint8_t, 32> key_kid{};      // label 5
    std::string audience;                        // label 6
    std::uint64_t issued_at = 0;                 // label 7
    std::string role = "operator";               // label 8, must be "operator"
    std::array<std::uint8_t, 16> operator_id{};  // label 9
    std::uint64_t expires_at = 0;                // label 10

    friend bool operator==(const OperatorAuthPayload&, const OperatorAuthPayload&) = default;
};

// The encoder checks the scope, target and permission rules first.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ContextError> encode_operator_key(
    const OperatorKeyPayload& payload);
[[nodiscard]] std::expected<OperatorKeyPayload, ContextError> decode_operator_key(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ContextError> sign_operator_key(
    const OperatorKeyPayload& payload, const crypto::Ed25519SigningKey& key);
[[nodiscard]] std::expected<OperatorKeyPayload, ContextError> verify_operator_key(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience);

std::vector<std::uint8_t> encode_signaling_token(const SignalingTokenPayload& payload);
[[nodiscard]] std::expected<SignalingTokenPayload, ContextError> decode_signaling_token(
    std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> sign_signaling_token(const SignalingTokenPayload& payload,
                                               const crypto::Ed25519SigningKey& key);
[[nodiscard]] std::expected<SignalingTokenPayload, ContextError> verify_signaling_token(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience);

std::vector<std::uint8_t> encode_operator_auth(const OperatorAuthPayload& payload);
[[nodiscard]] std::expected<OperatorAuthPayload, ContextError> decode_operator_auth(
    std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> sign_operator_auth(const OperatorAuthPayload& payload,
                                             const crypto::Ed25519SigningKey& key);
[[nodiscard]] std::expected<OperatorAuthPayload, ContextError> verify_operator_auth(
    std::span<const std::uint8_t> cose_bytes, std::span<const std::uint8_t, 32> public_key,
    std::string_view audience);

// The kid in the protected header of COSE_Sign1 bytes that parse.
std::optional<Kid> signed_object_kid(std::span<const std::uint8_t> cose_bytes);

std::array<std::uint8_t, 32> sha256_of_32(std::span<const std::uint8_t, 32> bytes);

}  // namespace zel::identity
