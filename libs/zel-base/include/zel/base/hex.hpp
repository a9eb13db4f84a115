#pragma once
// Hexadecimal text of bytes, two digits a byte: digests, pipe names, secrets,
// fingerprints and percent-escapes all write and read it through here.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::base {

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

enum class HexCase : std::uint8_t { Lower, Upper };

// The digits a reader takes. The contract's own texts (bootstrap secret,
// staging names) are lower case; texts from elsewhere may use either.
enum class HexDigits : std::uint8_t { LowerOnly, AnyCase };

// The value of one digit, or -1.
constexpr int hex_digit_value(char c, HexDigits digits = HexDigits::AnyCase) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (digits == HexDigits::AnyCase && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes,
                HexCase letters = HexCase::Lower);
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes,
                                   HexCase letters = HexCase::Lower);

enum class HexError : std::uint8_t {
    OddLength,
    InvalidDigit,
    UnexpectedLength,
};
std::string_view to_text(HexError error);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex(
    std::string_view text, HexDigits digits = HexDigits::LowerOnly);

// Exactly out.size() bytes; `out` is zeroed on a refusal (a caller reading
// a secret still wipes its own copy the way secrets are wiped).
[[nodiscard]] std::expected<void, HexError> decode_hex_into(
    std::string_view text, std::span<std::uint8_t> out, HexDigits digits = HexDigits::LowerOnly);

}  // namespace zel::base
