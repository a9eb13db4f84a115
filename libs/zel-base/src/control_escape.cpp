#include "zel/base/control_escape.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <iterator>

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
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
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

}  // namespace zel::base
