#pragma once

#include <optional>
#include <string_view>

#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"

namespace zel::gui_bridge {

// The first code point of a text that would not show as itself.
inline std::optional<char32_t> raw_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        bool ok = true;
        const char32_t cp = base::decode_utf8(text, pos, ok);
        if (cp != U' ' && base::needs_escape(cp))
            return cp;
    }
    return std::nullopt;
}

}  // namespace zel::gui_bridge
