#pragma once
// Hex text (spaces ignored) to bytes for test vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/hex.hpp"

namespace zel::identity::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    auto bytes = base::decode_hex(digits);
    if (!bytes)
        throw std::invalid_argument(std::string(base::to_text(bytes.error())));
    return std::move(*bytes);
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    const auto bytes = hex(text);
    if (bytes.size() != N)
        throw std::invalid_argument("bad hex length");
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = bytes[i];
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    return base::hex_text(bytes);
}

}  // namespace zel::identity::test
