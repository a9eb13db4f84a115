#include "zel/base/debug_text.hpp"

#include <fmt/format.h>

#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"


namespace zel::base {

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool ok = true;
        const char32_t cp = decode_utf8(text, pos, ok);
        if (cp == U'"')
            out += "\\\"";
        else if (cp == U'\\')
            out += "\\\\";
        else
            append_escaped_char(out, cp);
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

std::string debug_duration(std::chrono::nanoseconds duration) {
    const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    const std::uint64_t secs = total / 1'000'000'000;
    const std::uint64_t nanos = total % 1'000'000'000;
    std::uint64_t whole = 0;
    std::uint64_t frac = 0;
    std::uint64_t frac_unit = 0;  // value of the fraction's first digit
    const char* suffix = "";
    if (secs > 0) {
        whole = secs, frac = nanos, frac_unit = 100'000'000, suffix = "s";
    } else if (nanos >= 1'000'000) {
        whole = nanos / 1'000'000, frac = nanos % 1'000'000, frac_unit = 100'000, suffix = "ms";
    } else if (nanos >= 1'000) {
        whole = nanos / 1'000, frac = nanos % 1'000, frac_unit = 100, suffix = "µs";
    } else {
        whole = nanos, frac = 0, frac_unit = 0, suffix = "ns";
    }
    std::string out = fmt::format("{}", whole);
    if (frac > 0) {
        out.push_back('.');
        while (frac > 0 && frac_unit > 0) {
            out.push_back(static_cast<char>('0' + frac / frac_unit));
            frac %= frac_unit;
            frac_unit /= 10;
        }
    }
    out += suffix;
    return out;
}

}  // namespace zel::base
