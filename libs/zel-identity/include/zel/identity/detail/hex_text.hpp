#pragma once
// Lower-case hexadecimal, two digits a byte, for diagnostic and audit forms.

#include <cstdint>
#include <span>
#include <string>

namespace zel::identity::detail {

inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
}

inline std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    append_hex(out, bytes);
    return out;
}

// "\"...\"": the quoted form byte values take in record diagnostics.
inline std::string quoted_hex(std::span<const std::uint8_t> bytes) {
    return "\"" + hex_text(bytes) + "\"";
}

}  // namespace zel::identity::detail
