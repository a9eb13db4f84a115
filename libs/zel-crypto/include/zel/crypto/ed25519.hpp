#pragma once
// Ed25519 (RFC 8032): keys from a 32-byte seed, deterministic signing, and
// the strict verification (canonical S, no small-order R or key,
// cofactorless equation). Verification goes through libsodium only:
// OpenSSL 3.0 accepts signatures that the strict form refuses.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string_view>

#include "zel/crypto/bytes.hpp"
#include "zel/crypto/random.hpp"
#include "zel/crypto/secure_bytes.hpp"

namespace zel::crypto {

using Ed25519PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

enum class [[nodiscard]] Ed25519Error {
    InvalidPublicKey,  // not a curve point in the RFC 8032 decoding
    BadSignature,
};

std::string_view to_text(Ed25519Error error) noexcept;

// The point decoding of RFC 8032 section 5.1.3: y below p, x recovered from
// the curve equation, and no "negative zero" (x = 0 with the sign bit set).
// Small-order points decode; they are refused later, by verification.
bool decodes_as_ed25519_point(std::span<const std::uint8_t, 32> encoded) noexcept;

// Whether [8]P is the neutral element, for an encoding that decodes.
// False for bytes that do not decode.
bool is_small_order_ed25519_point(std::span<const std::uint8_t, 32> encoded) noexcept;

// A verifying key: 32 bytes that passed the point decoding.
class Ed25519PublicKey {
  public:
    [[nodiscard]] static std::expected<Ed25519PublicKey, Ed25519Error> from_bytes(
        std::span<const std::uint8_t, 32> encoded) noexcept;

    const Ed25519PublicKeyBytes& bytes() const noexcept { return bytes_; }
    bool is_small_order() const noexcept;

    // The strict check; a small-order key never verifies anything.
    [[nodiscard]] std::expected<void, Ed25519Error> verify(
        ByteView message, std::span<const std::uint8_t, 64> signature) const noexcept;

    friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

  private:
    explicit Ed25519PublicKey(const Ed25519PublicKeyBytes& bytes) noexcept : bytes_(bytes) {}
    Ed25519PublicKeyBytes bytes_;
    friend class Ed25519SigningKey;
};

// A key pair: the secret seed with its public key. Prints redacted.
class Ed25519SigningKey {
  public:
    static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
    [[nodiscard]] static std::expected<Ed25519SigningKey, RandomError> generate() noexcept;

    const Ed25519PublicKey& public_key() const noexcept { return public_; }
    SecureArray<32> seed() const noexcept;

    // Pure Ed25519, deterministic: same key and message, same signature.
    Ed25519Signature sign(ByteView message) const noexcept;

    friend std::ostream& operator<<(std::ostream& out, const Ed25519SigningKey&) {
        return write_redacted(out);
    }

  private:
    Ed25519SigningKey(const SecureArray<64>& secret, const Ed25519PublicKey& pub) noexcept
        : secret_(secret), public_(pub) {}
    SecureArray<64> secret_;  // libsodium's form: seed then public key
    Ed25519PublicKey public_;
};

}  // namespace zel::crypto

template <>
struct fmt::formatter<zel::crypto::Ed25519SigningKey> : fmt::formatter<std::string_view> {
    auto format(const zel::crypto::Ed25519SigningKey&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::crypto::kRedacted, ctx);
    }
};
