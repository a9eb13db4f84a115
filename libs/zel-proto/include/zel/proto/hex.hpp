#pragma once
// Lower-case hexadecimal text of bytes (digests, pipe names, bootstrap keys).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::proto {

enum class [[nodiscard]] HexError {
    OddLength,
    InvalidDigit,
    UnexpectedLength,
};
std::string_view to_text(HexError error);

std::string encode_hex(std::span<const std::uint8_t> bytes);

// Reads lower- or upper-case digits when `lower_only` is false; the
// contract's texts (bootstrap secret, staging names) are lower case.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text,
                                                              bool lower_only = true);
// Exactly out.size() bytes; `out` is zeroed on a refusal.
[[nodiscard]] std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out,
                                              bool lower_only = true);

}  // namespace zel::proto
