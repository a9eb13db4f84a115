#pragma once
// The statements the device signs with its Ed25519 key to prove it holds
// it: device authentication, pairing, local acceptance and key rotation.
// Each travels as a COSE_Sign1 whose external_aad is the CBOR array
// [domain label, signer text, audience].

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/crypto/ed25519.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

using ChallengeNonce = std::array<std::uint8_t, 32>;
using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// The statement type (payload label 2); also the purpose number of the
// challenge the statement answers.
enum class DevicePurpose : std::uint8_t {
    DeviceAuth = 0,
    DevicePairing = 1,
    DevicePairingAccept = 2,
    DeviceRotation = 3,
};

std::string_view purpose_text(DevicePurpose purpose) noexcept;  // "device-auth", ...
std::string_view debug_name(DevicePurpose purpose) noexcept;    // DeviceAuth, ...
std::ostream& operator<<(std::ostream& out, DevicePurpose purpose);

// Selects the external_aad; a rotation is signed under both rotation kinds.
enum class DeviceMessageKind : std::uint8_t {
    DeviceAuth,
    DevicePairing,
    DevicePairingAccept,
    RotationCurrentKey,
    RotationNewKey,
};

std::string_view domain_label(DeviceMessageKind kind) noexcept;
std::string_view signer_text(DeviceMessageKind kind) noexcept;

// Each record's nonce is wiped when the record goes.
struct DeviceAuthProof {
    Id16 challenge_id{};
    ChallengeNonce nonce{};
    Kid kid{};

    ~DeviceAuthProof() { crypto::secure_zero(nonce); }
};

struct PairingProof {
    Id16 challenge_id{};
    ChallengeNonce nonce{};
    PairingCode code;
    PublicKeyBytes device_public_key{};

    ~PairingProof() { crypto::secure_zero(nonce); }
};

struct PairingAcceptance {
    Id16 challenge_id{};
    ChallengeNonce nonce{};
    Kid kid{};
    Id16 device_id{};
    Id16 tenant_id{};

    ~PairingAcceptance() { crypto::secure_zero(nonce); }
};

struct RotationStatement {
    Id16 challenge_id{};
    ChallengeNonce nonce{};
    Id16 device_id{};
    Kid current_kid{};
    PublicKeyBytes new_public_key{};  // the key itself, not its kid
    std::uint64_t key_seq = 0;

    ~RotationStatement() { crypto::secure_zero(nonce); }
};

// The COSE_Sign1 held in parts; to_bytes() writes the envelope.
struct SignedDeviceMessage {
    ProtectedHeader protected_header{};
    std::vector<std::uint8_t> payload;
    crypto::Ed25519Signature signature{};

    [[nodiscard]] static std::expected<SignedDeviceMessage, PairingError> from_bytes(
        std::span<const std::uint8_t> bytes);

    Kid kid() const;
    CoseSign1 to_cose() const {
        return {protected_header, PayloadBytes(payload.begin(), payload.end()), signature};
    }
    std::vector<std::uint8_t> to_bytes() const { return to_cose().to_bytes(); }

    friend bool operator==(const SignedDeviceMessage&, const SignedDeviceMessage&) = default;
};

// Diagnostic forms: the type name, the public fields, then "..";
// challenge ids, nonces and codes never appear.
std::ostream& operator<<(std::ostream& out, const DeviceAuthProof& proof);
std::ostream& operator<<(std::ostream& out, const PairingProof& proof);
std::ostream& operator<<(std::ostream& out, const PairingAcceptance& acceptance);
std::ostream& operator<<(std::ostream& out, const RotationStatement& statement);
std::ostream& operator<<(std::ostream& out, const SignedDeviceMessage& message);
std::string debug_text(const DeviceAuthProof& proof);
std::string debug_text(const PairingProof& proof);
std::string debug_text(const PairingAcceptance& acceptance);
std::string debug_text(const RotationStatement& statement);
std::string debug_text(const SignedDeviceMessage& message);

// 0x83 then the domain label, the signer text and the audience, unchanged.
std::vector<std::uint8_t> build_device_aad(DeviceMessageKind kind, std::string_view audience);

SignedDeviceMessage sign_device_message(std::vector<std::uint8_t> payload, DeviceMessageKind kind,
                                        const crypto::Ed25519SigningKey& key,
                                        std::string_view audience);

// WeakKey for a key that does not decode or has small order; then the
// signature (BadSignature) and the header against the key (KidMismatch).
[[nodiscard]] std::expected<void, PairingError> verify_device_message(
    const SignedDeviceMessage& message, DeviceMessageKind kind, std::string_view audience,
    std::span<const std::uint8_t, 32> public_key);

std::vector<std::uint8_t> encode_device_auth_proof(const DeviceAuthProof& proof);
std::vector<std::uint8_t> encode_pairing_proof(const PairingProof& proof);
std::vector<std::uint8_t> encode_pairing_acceptance(const PairingAcceptance& acceptance);
std::vector<std::uint8_t> encode_rotation_statement(const RotationStatement& statement);

[[nodiscard]] std::expected<DeviceAuthProof, PairingError> decode_device_auth_proof(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<PairingProof, PairingError> decode_pairing_proof(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<PairingAcceptance, PairingError> decode_pairing_acceptance(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<RotationStatement, PairingError> decode_rotation_statement(
    std::span<const std::uint8_t> payload);

// Each checks the key against the record first (KidMismatch, nothing
// signed), then encodes and signs.
[[nodiscard]] std::expected<SignedDeviceMessage, PairingError> sign_device_auth_proof(
    const DeviceAuthProof& proof, const crypto::Ed25519SigningKey& key, std::string_view audience);
[[nodiscard]] std::expected<SignedDeviceMessage, PairingError> sign_pairing_proof(
    const PairingProof& proof, const crypto::Ed25519SigningKey& key, std::string_view audience);
[[nodiscard]] std::expected<SignedDeviceMessage, PairingError> sign_pairing_acceptance(
    const PairingAcceptance& acceptance, const crypto::Ed25519SigningKey& key,
    std::string_view audience);
[[nodiscard]] std::expected<SignedDeviceMessage, PairingError> sign_rotation_by_current_key(
    const RotationStatement& statement, const crypto::Ed25519SigningKey& key,
    std::string_view audience);
[[nodiscard]] std::expected<SignedDeviceMessage, PairingError> sign_rotation_by_new_key(
    const RotationStatement& statement, const crypto::Ed25519SigningKey& key,
    std::string_view audience);

}  // namespace zel::identity
