#pragma once

#include <algorithm>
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

// Whether a consent row shows the text from outside `raw` whole, or the
// beginning of what the screen shows of it, an ellipsis and how many of its
// characters the cut left out (`note` is the count's text in the view's
// language, as "(+{count} caracteres)"). An e-mail may keep its domain
// after the ellipsis. No cut falls inside an escape.
inline bool whole_or_counted_cut(std::string_view shown, std::string_view raw,
                                 std::string_view note_before, std::string_view note_after) {
    const base::DisplayText whole = base::display_form(raw);
    if (shown == whole.text)
        return true;
    const auto char_at = [&](std::size_t byte) -> std::optional<std::size_t> {
        if (byte == whole.text.size())
            return whole.starts.size();
        const auto it = std::lower_bound(whole.starts.begin(), whole.starts.end(), byte);
        if (it == whole.starts.end() || *it != byte)
            return std::nullopt;
        return static_cast<std::size_t>(it - whole.starts.begin());
    };
    const std::size_t at = shown.find("…");
    if (at == std::string_view::npos || !whole.text.starts_with(shown.substr(0, at)))
        return false;
    std::string_view rest = shown.substr(at + 3);
    const std::size_t note = rest.rfind(note_before);
    if (note == std::string_view::npos || note == 0 || rest[note - 1] != ' ' ||
        !rest.ends_with(note_after))
        return false;
    const std::string_view kept_end = rest.substr(0, note - 1);  // the domain, or nothing
    if (!whole.text.ends_with(kept_end))
        return false;
    const auto kept = char_at(at);
    const auto end = char_at(whole.text.size() - kept_end.size());
    if (!kept || !end || *kept >= *end)
        return false;
    const std::string_view digits = rest.substr(
        note + note_before.size(), rest.size() - note - note_before.size() - note_after.size());
    std::size_t omitted = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        omitted = omitted * 10 + static_cast<std::size_t>(c - '0');
    }
    // The count is of the text's characters between what shows and the
    // domain.
    return !digits.empty() && omitted == whole.source_between(*kept, *end);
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
