#include "console/prompt.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/text_tables.hpp"

namespace kesto::host {
std::string normalize_console_answer(const std::string& line) {
    if (!zel::base::is_valid_utf8(line))
        return {};
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t prev = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(prev)))
            break;
        end = prev;
    }
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

std::string console_prompt_line(std::string_view prompt, std::istream& in, std::ostream& out) {
    out << prompt;
    out.flush();
    std::string line;
    if (!std::getline(in, line)) {
        in.clear();
        return {};
    }
    return normalize_console_answer(line);
}

std::string console_prompt_line(std::string_view prompt) {
    return console_prompt_line(prompt, std::cin, std::cout);
}

namespace {

// The terminal columns a shown text takes: two for a wide character, one
// for any other (every character that takes none is shown as its escape).
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        bool ok = true;
        const auto cp = static_cast<UChar32>(zel::base::decode_utf8(text, pos, ok));
        const auto width = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
        n += width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
    }
    return n;
}

// The first row takes what follows its label; the others start under the
// value's column.
constexpr std::size_t kRowRoom = kConsoleColumns - kConsoleLabelColumns;
const std::string kRowIndent(kConsoleLabelColumns, ' ');

// A shown text in rows of the terminal, the first `first_room` columns wide
// and the others `kRowRoom`, never breaking inside an escape.
std::string in_rows(std::string_view shown, std::size_t first_room) {
    const std::vector<std::size_t> starts = zel::base::escaped_char_starts(shown);
    std::string out;
    std::size_t room = first_room;
    std::size_t used = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : shown.size();
        const std::string_view piece = shown.substr(starts[i], end - starts[i]);
        const std::size_t w = columns(piece);
        if (used > 0 && used + w > room) {
            out += "\n" + kRowIndent;
            room = kRowRoom;
            used = 0;
        }
        out += piece;
        used += w;
    }
    return out;
}

// A list joined with ", " in rows as `in_rows` lays a text out, a row
// ending after a comma where the next name does not fit in what is left of
// it; only a name longer than a row is broken.
std::string list_in_rows(std::string_view list, std::size_t first_room) {
    std::string out;
    std::size_t room = first_room;
    std::size_t used = 0;
    for (std::size_t from = 0; from < list.size();) {
        const std::size_t comma = list.find(", ", from);
        const std::size_t to = comma == std::string_view::npos ? list.size() : comma + 2;
        std::string_view item = list.substr(from, to - from);
        from = to;
        const std::string_view name = item.ends_with(", ") ? item.substr(0, item.size() - 1) : item;
        if (used > 0 && used + columns(name) > room) {
            if (out.ends_with(", "))
                out.pop_back();  // no space at a row's end
            out += "\n" + kRowIndent;
            room = kRowRoom;
            used = 0;
        }
        if (used + columns(name) <= room) {
            // The space after the comma is left out at a row's end.
            if (used + columns(item) > room)
                item = name;
            out += item;
            used += columns(item);
            continue;
        }
        const std::string laid = in_rows(item, room - used);
        out += laid;
        const std::size_t last = laid.rfind('\n');
        if (last != std::string::npos)
            room = kRowRoom;
        used = last == std::string::npos ? used + columns(laid) : columns(laid.substr(last + 1));
    }
    return out;
}

std::size_t rows_of(std::string_view shown) {
    const std::string laid = in_rows(shown, kRowRoom);
    return static_cast<std::size_t>(std::count(laid.begin(), laid.end(), '\n')) + 1;
}

}  // namespace

std::string console_consent_value(std::string_view text, bool keep_domain) {
    const zel::base::DisplayText shown = zel::base::display_form(text);
    const auto fits = [](std::string_view t) { return rows_of(t) <= kConsentValueRows; };
    // Every character takes a column at least.
    if (shown.starts.size() <= kConsentValueChars && fits(shown.text))
        return shown.text;
    // Cut at the end, never inside an escape, and say how many characters
    // of the text are left out; an e-mail keeps its domain where the domain
    // is short enough to.
    const std::vector<std::size_t>& starts = shown.starts;
    std::size_t end = starts.size();
    std::string domain;
    if (keep_domain) {
        const std::size_t sign = shown.text.rfind('@');
        if (sign != std::string::npos && sign > 0 &&
            columns(std::string_view(shown.text).substr(sign)) <= kConsentValueChars / 2) {
            // "@" shows only as itself, and never inside an escape.
            end = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), sign) -
                                           starts.begin());
            domain = shown.text.substr(sign);
        }
    }
    const auto cut = [&](std::size_t kept, std::size_t count) {
        return shown.text.substr(0, starts[kept]) + "…" + domain + " (+" + std::to_string(count) +
               " caracteres)";
    };
    // Measured with the whole text's count, whose digits no count outgrows.
    std::size_t lo = 0;
    std::size_t hi = std::min(end - 1, kConsentValueChars);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(cut(mid, shown.source_chars)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return cut(lo, shown.source_between(lo, end));
}

std::string console_permissions(std::span<const std::string> permissions) {
    // Each name once, those the host acts on first, then the others in the
    // operator's order as far as they fit in the rows, the rest counted.
    std::vector<std::string> acting;
    std::vector<std::string> others;
    std::set<std::string_view> seen;
    for (const std::string& name : permissions) {
        if (!seen.insert(name).second)
            continue;
        (zel::gui_bridge::is_acting_permission(name) ? acting : others)
            .push_back(zel::base::escape_for_display(name));
    }
    const auto joined = [&](std::size_t shown_others) {
        std::string list;
        for (std::size_t i = 0; i < acting.size() + shown_others; ++i) {
            if (i > 0)
                list += ", ";
            list += i < acting.size() ? acting[i] : others[i - acting.size()];
        }
        if (shown_others < others.size())
            list += (list.empty() ? "+" : ", +") + std::to_string(others.size() - shown_others);
        return list;
    };
    const auto fits = [&](const std::string& list) {
        const std::string laid =
            list_in_rows(list, kConsoleColumns - columns(kConsentPermissionsLabel));
        return static_cast<std::size_t>(std::count(laid.begin(), laid.end(), '\n')) <
               kConsentPermissionRows;
    };
    if (fits(joined(others.size())))
        return joined(others.size());
    std::size_t shown_others = 0;
    while (shown_others + 1 < others.size() && fits(joined(shown_others + 1)))
        ++shown_others;
    return joined(shown_others);
}

void print_consent_request(const ConsentQuestion& request, std::ostream& out) {
    // Every field is the operator's or the server's: shown as the windows
    // show it, escaped and each run of blanks once, so that no control
    // sequence can rewrite the question and no run of spaces can push a
    // qualifier past the terminal's edge; whole up to a bound, so that no
    // text pushes the rest of the question out of sight; and in rows of the
    // terminal's width whose continuations start under the value, so that
    // no row of a value reads as a row of its own.
    const auto value = [](std::string_view text, bool keep_domain) {
        return in_rows(console_consent_value(text, keep_domain), kRowRoom);
    };
    out << "\n"
        << "=== Pedido de acesso remoto a este computador ===\n"
        << "Operador : " << value(request.name, false) << "\n"
        << "E-mail   : " << value(request.email, true) << "\n"
        << "Empresa  : " << value(request.company, false) << "\n"
        << kConsentPermissionsLabel
        << list_in_rows(console_permissions(request.permissions),
                        kConsoleColumns - columns(kConsentPermissionsLabel))
        << "\n";
    if (request.unattended_requested) {
        out << "(acesso não supervisionado pedido; a política deste computador exige o seu "
               "aceite)\n";
    }
}

std::optional<std::vector<std::string>> consent_from_answer(const ConsentQuestion& request,
                                                            std::string_view answer) {
    if (answer == "s" || answer == "sim")
        return request.permissions;
    if (answer == "v")
        return std::vector<std::string>{"view"};
    return std::nullopt;
}

std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request,
                                                               std::istream& in,
                                                               std::ostream& out) {
    print_consent_request(request, out);
    return consent_from_answer(request, console_prompt_line(kConsentQuestion, in, out));
}

std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request) {
    return console_consent_prompt(request, std::cin, std::cout);
}

}  // namespace kesto::host
