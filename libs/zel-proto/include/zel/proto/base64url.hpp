#pragma once
// Base64url text (URL-safe alphabet, no padding) with strict decoding: a
// text is accepted only when it is the canonical encoding of its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/proto/secret.hpp"

namespace zel::proto {

enum class [[nodiscard]] Base64Error{
    UnexpectedLength,  // exact reading: not the text length of N bytes
    Invalid,           // outside the alphabet, length 1 mod 4, spare bits set
    OutOfBounds,       // bounded reading or size check: character count
};
std::string_view to_text(Base64Error error);

// floor((4n + 2) / 3): the text length of n bytes.
constexpr std::size_t base64url_length(std::size_t n) {
    return (4 * n + 2) / 3;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes);
// Appends the encoding to `out`, growing it once.
void append_base64url(std::string& out, std::span<const std::uint8_t> bytes);
void append_base64url(WipedString& out, std::span<const std::uint8_t> bytes);

// The text of a secret, held so that it is zeroed on release.
SecretText encode_base64url_secret(const Secret32& secret);

// The text must stand for exactly `n` bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url_exact(
    std::string_view text, std::size_t n);
// The same into a fixed array; `out` is left zeroed on a refusal.
[[nodiscard]] std::expected<void, Base64Error> decode_base64url_into(std::string_view text,
                                                                     std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, Base64Error> decode_base64url_array(
    std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (auto r = decode_base64url_into(text, out); !r)
        return std::unexpected(r.error());
    return out;
}

// A 32-byte secret; the scratch bytes are zeroed on a refusal.
[[nodiscard]] std::expected<Secret32, Base64Error> decode_base64url_secret32(std::string_view text);

// The character count (code points) must lie in [min, max]; any decoded
// length is returned.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url_bounded(
    std::string_view text, std::size_t min, std::size_t max);

// A signed object to be sent as a bounded text of 2 to 8192 characters
// (1 to 6144 bytes); the refused bytes are released.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> check_signed_object_size(
    std::vector<std::uint8_t> bytes);

}  // namespace zel::proto
