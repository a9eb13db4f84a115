#pragma once

#include <optional>
#include <string>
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

// Whether `shown` is `whole`, or its beginning and its end around one
// ellipsis.
inline bool whole_or_cut(std::string_view shown, std::string_view whole) {
    if (shown == whole)
        return true;
    const std::size_t at = shown.find("…");
    return at != std::string_view::npos && whole.starts_with(shown.substr(0, at)) &&
           whole.ends_with(shown.substr(at + 3));
}

// Whether a "{name} · {company}" line shows each part whole or cut: the
// company's share is its own, whatever the name's length.
inline bool requester_line_shows(std::string_view shown, std::string_view name,
                                 std::string_view company) {
    const std::size_t dot = shown.find(" · ");
    if (dot == std::string_view::npos)
        return false;
    return whole_or_cut(shown.substr(0, dot), name) && whole_or_cut(shown.substr(dot + 4), company);
}

}  // namespace zel::gui_bridge
