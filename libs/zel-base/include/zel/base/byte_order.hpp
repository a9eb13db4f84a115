#pragma once
// Integers read from and written to byte buffers: big-endian (network
// order), and little-endian where a format of our own uses it. The caller
// has checked the bounds: these index without checking.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel::base {

[[nodiscard]] constexpr std::uint16_t load_be16(std::span<const std::uint8_t> b,
                                                std::size_t at = 0) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

[[nodiscard]] constexpr std::uint32_t load_be24(std::span<const std::uint8_t> b,
                                                std::size_t at = 0) {
    return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}

[[nodiscard]] constexpr std::uint32_t load_be32(std::span<const std::uint8_t> b,
                                                std::size_t at = 0) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

[[nodiscard]] constexpr std::uint64_t load_be64(std::span<const std::uint8_t> b,
                                                std::size_t at = 0) {
    return (std::uint64_t{load_be32(b, at)} << 32) | load_be32(b, at + 4);
}

constexpr void store_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr void store_be24(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 16);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    b[at + 2] = static_cast<std::uint8_t>(v);
}

constexpr void store_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

constexpr void store_be64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    store_be32(b, at, static_cast<std::uint32_t>(v >> 32));
    store_be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// Appending writers, for buffers built front to back.
constexpr void append_be16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

constexpr void append_be24(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

constexpr void append_be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    append_be16(b, static_cast<std::uint16_t>(v >> 16));
    append_be16(b, static_cast<std::uint16_t>(v));
}

constexpr void append_be64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    append_be32(b, static_cast<std::uint32_t>(v >> 32));
    append_be32(b, static_cast<std::uint32_t>(v));
}

[[nodiscard]] constexpr std::uint32_t load_le32(std::span<const std::uint8_t> b,
                                                std::size_t at = 0) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

constexpr void store_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    b[at + 2] = static_cast<std::uint8_t>(v >> 16);
    b[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace zel::base
