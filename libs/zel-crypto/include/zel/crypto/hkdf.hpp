#pragma once
// HKDF (RFC 5869) over HMAC-SHA-512.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zel/crypto/bytes.hpp"
#include "zel/crypto/secure_bytes.hpp"

namespace zel::crypto {

inline constexpr std::size_t kHkdfSha512MaxOutput = 255 * 64;

enum class [[nodiscard]] HkdfError {
    OutputTooLong,  // more than 255 blocks of 64 bytes
};

std::string_view to_text(HkdfError error) noexcept;

// PRK = HMAC-SHA-512(salt, ikm); an empty salt stands for 64 zero bytes.
SecureArray<64> hkdf_sha512_extract(ByteView salt, ByteView ikm) noexcept;

// Fills `out` with the first out.size() bytes of T(1) | T(2) | ...
[[nodiscard]] std::expected<void, HkdfError> hkdf_sha512_expand(ByteView prk, ByteView info,
                                                  std::span<std::uint8_t> out) noexcept;

[[nodiscard]] std::expected<SecureBytes, HkdfError> hkdf_sha512_expand(ByteView prk, ByteView info,
                                                         std::size_t length);

// Extract then expand.
[[nodiscard]] std::expected<SecureBytes, HkdfError> hkdf_sha512(ByteView salt, ByteView ikm, ByteView info,
                                                  std::size_t length);

}  // namespace zel::crypto
