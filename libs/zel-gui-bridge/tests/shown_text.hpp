#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `shown` is `whole`, or its beginning and an ellipsis: all that
// stands before the cut, and nothing from beyond it.
inline bool whole_or_cut(std::string_view shown, std::string_view whole) {
    if (shown == whole)
        return true;
    if (!shown.ends_with("…"))
        return false;
    const std::string_view kept = shown.substr(0, shown.size() - 3);
    return kept.size() < whole.size() && whole.starts_with(kept);
}

// Whether a consent row shows `whole`, or its beginning, an ellipsis and how
// many characters the cut left out (`note` is the count's text in the
// view's language, as "(+{count} caracteres)"). An e-mail may keep its
// domain after the ellipsis.
inline bool whole_or_counted_cut(std::string_view shown, std::string_view whole,
                                 std::string_view note_before, std::string_view note_after) {
    if (shown == whole)
        return true;
    const std::size_t at = shown.find("…");
    if (at == std::string_view::npos || !whole.starts_with(shown.substr(0, at)))
        return false;
    std::string_view rest = shown.substr(at + 3);
    const std::size_t note = rest.rfind(note_before);
    if (note == std::string_view::npos || note == 0 || rest[note - 1] != ' ' ||
        !rest.ends_with(note_after))
        return false;
    const std::string_view kept_end = rest.substr(0, note - 1);  // the domain, or nothing
    if (!whole.ends_with(kept_end))
        return false;
    const std::string_view digits = rest.substr(
        note + note_before.size(), rest.size() - note - note_before.size() - note_after.size());
    std::size_t omitted = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        omitted = omitted * 10 + static_cast<std::size_t>(c - '0');
    }
    // The count is of the characters between what shows and the domain.
    const std::string_view left_out = whole.substr(at, whole.size() - at - kept_end.size());
    return !digits.empty() && omitted == base::escaped_char_starts(left_out).size();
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
