#pragma once
// Thin wrappers over libsodium's ristretto255 group (RFC 9496), as the
// access-code key exchange uses it: element from 64 uniform bytes, scalar
// reduction, scalar multiplication and the validity of an encoding.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zel/crypto/secure_bytes.hpp"

namespace zel::crypto {

using RistrettoElement = std::array<std::uint8_t, 32>;
using RistrettoScalar = SecureArray<32>;

enum class [[nodiscard]] RistrettoError {
    InvalidElement,  // not a canonical ristretto255 encoding
    IdentityResult,  // the product is the neutral element
};

std::string_view to_text(RistrettoError error) noexcept;

// The element derivation of RFC 9496: each 32-byte half mapped, then added.
RistrettoElement ristretto255_from_hash(std::span<const std::uint8_t, 64> uniform) noexcept;

bool ristretto255_is_valid(std::span<const std::uint8_t, 32> encoded) noexcept;

// The encoding of the neutral element is 32 zero bytes.
bool ristretto255_is_identity(std::span<const std::uint8_t, 32> encoded) noexcept;

// 64 bytes read little-endian, reduced modulo the group order.
RistrettoScalar ristretto255_scalar_reduce(std::span<const std::uint8_t, 64> wide) noexcept;

// scalar * element; an invalid element and a neutral result are told apart.
[[nodiscard]] std::expected<RistrettoElement, RistrettoError> ristretto255_scalar_mult(
    const RistrettoScalar& scalar, std::span<const std::uint8_t, 32> element) noexcept;

}  // namespace zel::crypto
