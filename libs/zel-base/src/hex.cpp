#include "zel/base/hex.hpp"

#include <algorithm>

namespace zel::base {
namespace {

bool decode_pairs(std::string_view text, std::span<std::uint8_t> out, HexDigits digits) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i], digits);
        const int lo = hex_digit_value(text[2 * i + 1], digits);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters) {
    const std::string_view table = letters == HexCase::Upper ? kHexUpper : kHexLower;
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(table[b >> 4]);
        out.push_back(table[b & 0x0F]);
    }
}

std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string out;
    append_hex(out, bytes, letters);
    return out;
}

std::string_view to_text(HexError error) {
    switch (error) {
        case HexError::OddLength:
            return "hexadecimal de tamanho ímpar";
        case HexError::InvalidDigit:
            return "dígito hexadecimal inválido";
        case HexError::UnexpectedLength:
            return "tamanho hexadecimal inesperado";
    }
    return "dígito hexadecimal inválido";
}

std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text,
                                                              HexDigits digits) {
    if (text.size() % 2 != 0)
        return std::unexpected(HexError::OddLength);
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!decode_pairs(text, out, digits))
        return std::unexpected(HexError::InvalidDigit);
    return out;
}

std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out,
                                              HexDigits digits) {
    if (text.size() != out.size() * 2)
        return std::unexpected(HexError::UnexpectedLength);
    if (!decode_pairs(text, out, digits)) {
        std::ranges::fill(out, std::uint8_t{0});
        return std::unexpected(HexError::InvalidDigit);
    }
    return {};
}

}  // namespace zel::base
