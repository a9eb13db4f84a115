#pragma once
// The quoted lower-case hexadecimal that byte values take in record
// diagnostics and audit forms.

#include <cstdint>
#include <span>
#include <string>

#include "zel/base/hex.hpp"

namespace zel::identity::detail {

// "\"...\"": the quoted form byte values take in record diagnostics.
inline std::string quoted_hex(std::span<const std::uint8_t> bytes) {
    std::string out = "\"";
    base::append_hex(out, bytes);
    out += '"';
    return out;
}

}  // namespace zel::identity::detail
