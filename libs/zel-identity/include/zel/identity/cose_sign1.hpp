#pragma once
// The one COSE_Sign1 form (RFC 9052) the system writes and accepts: tag 18
// as the byte 0xD2, the fixed 38-byte protected header {1: -8, 4: kid}, an
// empty unprotected map, a byte-string payload and a 64-byte Ed25519
// signature over the Sig_structure.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel/crypto/ed25519.hpp"
#include "zel/identity/context_error.hpp"
#include "zel/proto/secret.hpp"

namespace zel::identity {

// SHA-256 of the signer's 32-byte public key: the system's name for an
// Ed25519 key wherever keys are named or compared.
using Kid = std::array<std::uint8_t, 32>;
using ProtectedHeader = std::array<std::uint8_t, 38>;

// {1: -8, 4: h'...'} up to the 32 kid bytes.
inline constexpr std::array<std::uint8_t, 6> kProtectedHeaderPrefix = {0xa2, 0x01, 0x27,
                                                                       0x04, 0x58, 0x20};
inline constexpr std::uint8_t kCoseSign1Tag = 0xd2;
inline constexpr std::string_view kUnexpectedCoseHeader = "cabeçalho COSE inesperado";

Kid kid_of_public_key(std::span<const std::uint8_t, 32> public_key);
Kid kid_of_public_key(const crypto::Ed25519PublicKey& key);

ProtectedHeader protected_header_for_key(const crypto::Ed25519PublicKey& key);
ProtectedHeader protected_header_for_key(const crypto::Ed25519SigningKey& key);

// The CBOR array [label, role] or [label, role, third] of texts. Never
// sent: the verifier rebuilds it from what it expects.
std::vector<std::uint8_t> build_external_aad(std::string_view domain_label, std::string_view role,
                                             std::optional<std::string_view> third = std::nullopt);

// ["Signature1", protected, external_aad, payload]: the bytes signed.
std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> external_aad,
                                        std::span<const std::uint8_t> payload);

struct CoseSignature {
    ProtectedHeader protected_header;
    crypto::Ed25519Signature signature;
};

// Deterministic: the same key and input give the same bytes.
CoseSignature cose_sign1_sign(std::span<const std::uint8_t> payload,
                              std::span<const std::uint8_t> external_aad,
                              const crypto::Ed25519SigningKey& key);

// 0xD2 then [protected, {}, payload, signature]; the protected bytes are
// written as given.
std::vector<std::uint8_t> encode_cose_sign1(std::span<const std::uint8_t> protected_header,
                                            std::span<const std::uint8_t> payload,
                                            std::span<const std::uint8_t, 64> signature);

// A payload's bytes: zeroed before their memory is released, since a parsed
// object may be a secret (a session authorization).
using PayloadBytes = std::vector<std::uint8_t, proto::ZeroingAllocator<std::uint8_t>>;

// A parsed or freshly signed object. Its kid is bytes 6 to 37 of the
// protected header, not a field of its own.
struct CoseSign1 {
    ProtectedHeader protected_header;
    PayloadBytes payload;
    crypto::Ed25519Signature signature;

    [[nodiscard]] static std::expected<CoseSign1, ContextError> parse(
        std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> to_bytes() const;
    Kid kid() const;

    friend bool operator==(const CoseSign1&, const CoseSign1&) = default;
};

[[nodiscard]] std::expected<CoseSign1, ContextError> parse_cose_sign1(
    std::span<const std::uint8_t> bytes);

// The kid of an envelope that parses, whatever key it names; none otherwise.
[[nodiscard]] std::optional<Kid> cose_sign1_kid(std::span<const std::uint8_t> bytes);

// Strict Ed25519 over the rebuilt Sig_structure first (BadSignature), then
// the whole protected header against the one built from the key
// (KeyMismatch).
[[nodiscard]] std::expected<void, ContextError> cose_sign1_verify(
    std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> payload,
    std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> external_aad,
    const crypto::Ed25519PublicKey& key);

}  // namespace zel::identity
