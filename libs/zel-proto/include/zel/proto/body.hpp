#pragma once
// Request and answer bodies of the device API. Writers give compact JSON
// and never fail; readers are strict and give one text on a refusal.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/proto/read_error.hpp"
#include "zel/proto/secret.hpp"
#include "zel/proto/text.hpp"

namespace zel::proto {

using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Requests.

struct DeviceAuthChallengeBody {
    Bytes32 kid{};  // SHA-256 of the device's Ed25519 public key
};
struct EmptyBody {};

// {"purpose":"device-auth","kid":...} or {"purpose":"device-pairing"}.
struct DeviceChallengeRequest {
    std::variant<DeviceAuthChallengeBody, EmptyBody> body;

    static DeviceChallengeRequest device_auth(const Bytes32& kid) {
        return {DeviceAuthChallengeBody{kid}};
    }
    static DeviceChallengeRequest device_pairing() { return {EmptyBody{}}; }
};

enum class TokenChallengePurpose { DevicePairingAccept, DeviceRotation };
std::string_view wire_name(TokenChallengePurpose purpose);

struct TokenChallengeRequest {
    TokenChallengePurpose purpose = TokenChallengePurpose::DevicePairingAccept;
};
struct TokenRequest {
    std::vector<std::uint8_t> cose_sign1;
};
struct PairingRequest {
    std::vector<std::uint8_t> pairing_proof;
};
struct AcceptanceRequest {
    std::vector<std::uint8_t> acceptance;
};

std::string to_json(const DeviceChallengeRequest& request);
std::string to_json(const TokenChallengeRequest& request);
std::string to_json(const TokenRequest& request);
std::string to_json(const PairingRequest& request);
std::string to_json(const AcceptanceRequest& request);
std::string to_json(const EmptyBody& body);  // "{}"

// Answers.

struct ChallengeResponse {
    Id16 challenge_id{};
    Secret32 nonce;  // zeroed on release
    DateTime expires_at;
};

enum class TokenType { Bearer };
std::string_view wire_name(TokenType type);

struct DeviceTokenRaw {
    SecretText access_token;  // zeroed on release, prints "[REDIGIDO]"
    TokenType token_type = TokenType::Bearer;
    DateTime expires_at;
    Id16 device_id{};
    Id16 tenant_id{};
    bool restricted = false;
    std::optional<TenantDisplay> tenant_display;
};

struct PairingAccepted {
    Id16 pairing_id{};
};

enum class PairingState { Pending, Confirmed };
std::string_view wire_name(PairingState state);

struct PairingStatusResponse {
    PairingState status = PairingState::Pending;
};

struct UpdateManifestResponse {
    bool current_version_revoked = false;
    std::vector<std::uint8_t> manifest;  // the signed release manifest
};

[[nodiscard]] std::expected<ChallengeResponse, ReadError> parse_challenge_response(std::string_view body);
std::expected<DeviceTokenRaw, ReadError> parse_device_token(std::string_view body);
[[nodiscard]] std::expected<PairingAccepted, ReadError> parse_pairing_accepted(std::string_view body);
std::expected<PairingStatusResponse, ReadError> parse_pairing_status(std::string_view body);
[[nodiscard]] std::expected<UpdateManifestResponse, ReadError> parse_update_manifest_response(
    std::string_view body);

// Diagnostic forms; secrets show as "[REDIGIDO]".
std::string debug_form(const ChallengeResponse& response);
std::string debug_form(const DeviceTokenRaw& token);

}  // namespace zel::proto
