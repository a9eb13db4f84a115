#pragma once
// Hex text to bytes for test vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/hex.hpp"

namespace zel::crypto::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto bytes = base::decode_hex(text);
    if (!bytes)
        throw std::invalid_argument(std::string(base::to_text(bytes.error())));
    return std::move(*bytes);
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (auto read = base::decode_hex_into(text, out); !read)
        throw std::invalid_argument(std::string(base::to_text(read.error())));
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    return base::hex_text(bytes);
}

}  // namespace zel::crypto::test
