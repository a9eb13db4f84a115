#include "zel/base/control_escape.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "zel/base/utf8.hpp"

namespace zel::base {

bool needs_escape(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F)
        return false;
    if (cp < 0x20 || cp == 0x7F)
        return true;
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            break;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0)
        return true;
    // A blank other than the plain space reads as a space or as nothing, so
    // "Banco\u{3164}Oficial" would pass for "Banco Oficial": the Hangul
    // fillers and the blank braille pattern are letters and symbols to the
    // categories above, yet draw no ink.
    return is_blank(cp);
}

void append_escaped_char(std::string& out, char32_t cp) {
    switch (cp) {
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\0':
            out += "\\0";
            return;
        default:
            break;
    }
    if (cp >= 0x20 && cp < 0x7F)
        out.push_back(static_cast<char>(cp));
    else if (needs_escape(cp))
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else
        append_utf8(out, cp);
}

void append_escaped_controls(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain ASCII runs go across whole.
        const std::size_t from = pos;
        while (pos < text.size() && text[pos] >= 0x20 && text[pos] < 0x7F)
            ++pos;
        out.append(text, from, pos - from);
        if (pos == text.size())
            break;
        bool ok = true;
        append_escaped_char(out, decode_utf8(text, pos, ok));
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_controls(out, text);
    return out;
}

bool is_blank(char32_t cp) {
    if (cp < 0x80)
        return cp == U' ' || (cp >= 0x09 && cp <= 0x0D);
    // The blank braille pattern, and the object replacement character, which
    // the code face draws as an empty cell.
    if (cp == 0x2800 || cp == 0xFFFC)
        return true;
    const auto c = static_cast<UChar32>(cp);
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0 ||
           u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

DisplayText display_form(std::string_view text) {
    DisplayText shown;
    shown.text.reserve(text.size());
    const auto put = [&](std::string_view form, std::size_t source) {
        shown.starts.push_back(shown.text.size());
        shown.sources.push_back(source);
        shown.text += form;
    };
    // The distinct forms of the run being read, with where each was met.
    std::vector<std::pair<std::string, std::size_t>> run;
    const auto end_run = [&] {
        for (const auto& [form, source] : run)
            put(form, source);
        run.clear();
    };
    std::string form;
    std::size_t pos = 0;
    std::size_t index = 0;
    for (; pos < text.size(); ++index) {
        bool ok = true;
        const char32_t cp = decode_utf8(text, pos, ok);
        form.clear();
        // A typed backslash is doubled: every other one on the screen
        // starts an escape the host made.
        if (cp == U'\\')
            form = "\\\\";
        else
            append_escaped_char(form, cp);  // malformed bytes came as U+FFFD
        if (!is_blank(cp)) {
            end_run();
            put(form, index);
            continue;
        }
        // Only the plain space is left as it is; every other blank shows as
        // its escape.
        if (std::none_of(run.begin(), run.end(), [&](const auto& f) { return f.first == form; }))
            run.emplace_back(form, index);
    }
    end_run();
    shown.source_chars = index;
    return shown;
}

std::size_t DisplayText::source_between(std::size_t from, std::size_t to) const {
    const auto at = [&](std::size_t i) { return i < sources.size() ? sources[i] : source_chars; };
    return from >= to ? 0 : at(to) - at(from);
}

std::string escape_for_display(std::string_view text) {
    return display_form(text).text;
}

std::vector<std::size_t> escaped_char_starts(std::string_view escaped) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < escaped.size()) {
        starts.push_back(i);
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
            const char kind = escaped[i + 1];
            if (kind == 'n' || kind == 'r' || kind == 't' || kind == '0' || kind == '\\') {
                i += 2;
                continue;
            }
            // "\u{" and at most six hex digits, then "}".
            if (kind == 'u' && i + 2 < escaped.size() && escaped[i + 2] == '{') {
                const std::size_t close = escaped.find('}', i + 3);
                if (close != std::string_view::npos && close - (i + 3) <= 6) {
                    i = close + 1;
                    continue;
                }
            }
        }
        ++i;
        while (i < escaped.size() && (static_cast<unsigned char>(escaped[i]) & 0xC0) == 0x80)
            ++i;
    }
    return starts;
}

}  // namespace zel::base
