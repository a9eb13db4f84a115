#include "zel/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "zel/base/debug_text.hpp"
#include "zel/base/hex.hpp"
#include "zel/base/utf8.hpp"
#include "zel/json/writer.hpp"

namespace zel::json {

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Length of the valid UTF-8 sequence at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
    if (c < 0xC2) {
        return 0;
    }
    if (c < 0xE0) {
        return avail >= 2 && cont(1) ? 2 : 0;
    }
    if (c < 0xF0) {
        if (avail < 3 || !cont(2)) {
            return 0;
        }
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 3 : 0;
    }
    if (c < 0xF5) {
        if (avail < 4 || !cont(2) || !cont(3)) {
            return 0;
        }
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 4 : 0;
    }
    return 0;
}

// Whether a word of eight bytes holds a byte below 0x20, '"', '\\' or a byte
// of 0x80 and above.
// The high bit of each byte that is a quote, a backslash, a control or
// not ASCII. Bytes above the first such byte may be flagged falsely (the
// borrow carries upward), so only the lowest flag is exact.
std::uint64_t special_bytes(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    const std::uint64_t t = ((w - ones * 0x20) | (q - ones) | (b - ones)) & ~w;
    return (t | w) & high;
}

std::string number_found(const Number& n) {
    switch (n.kind) {
        case NumberKind::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case NumberKind::Negative:
            return fmt::format("integer `{}`", n.i);
        case NumberKind::Float:
            break;
    }
    if (std::isnan(n.f)) {
        return "floating point `NaN`";
    }
    if (std::isinf(n.f)) {
        return n.f > 0 ? "floating point `inf`" : "floating point `-inf`";
    }
    return fmt::format("floating point `{}`", float_text(n.f));
}

std::string value_found(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Number:
            return number_found(*v.as_number());
        case Value::Kind::String:
            return "string " + base::debug_quoted(*v.as_string());
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return {};
}

// Rounds to the nearest 32-bit value; beyond its range, infinity.
float narrow(double d) {
    constexpr double kHalfUlpAboveMax = 0x1.ffffffp127;
    if (std::isnan(d)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (std::fabs(d) >= kHalfUlpAboveMax) {
        return std::copysign(std::numeric_limits<float>::infinity(),
                             static_cast<float>(d > 0 ? 1 : -1));
    }
    return static_cast<float>(d);
}

}  // namespace

namespace {

std::vector<std::string_view> field_names(std::span<const Field> fields) {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) {
        names.push_back(f.name);
    }
    return names;
}

}  // namespace

std::string declared_list(std::span<const Field> fields) {
    return declared_list(field_names(fields));
}

Reader::Reader(std::string_view text)
    : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

Reader::Reader(std::span<const std::byte> bytes)
    : s_(reinterpret_cast<const unsigned char*>(bytes.data())), n_(bytes.size()) {}

Reader::Reader(std::span<const std::uint8_t> bytes) : s_(bytes.data()), n_(bytes.size()) {}

void Reader::skip_ws_slow() {
    while (i_ < n_) {
        const unsigned char c = s_[i_];
        if (c == ' ' && n_ - i_ >= 8 && std::endian::native == std::endian::little) {
            // Indentation, eight spaces at a time.
            std::uint64_t w;
            std::memcpy(&w, s_ + i_, 8);
            const std::uint64_t other = w ^ 0x2020202020202020ULL;
            if (other == 0) {
                i_ += 8;
                continue;
            }
            i_ += static_cast<std::size_t>(__builtin_ctzll(other)) / 8;
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i_;
        } else {
            break;
        }
    }
}

Error Reader::error_at(std::size_t index, std::string message) const {
    if (buffered()) {
        return Error{std::move(message), std::nullopt};
    }
    index = std::min(index, n_);
    std::size_t line = 1;
    std::size_t start = 0;
    const unsigned char* p = s_;
    const unsigned char* end = s_ + index;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr) {
            break;
        }
        p = static_cast<const unsigned char*>(nl) + 1;
        ++line;
        start = static_cast<std::size_t>(p - s_);
    }
    return Error{std::move(message), Position{line, index - start}};
}

Error Reader::error(Syntax code) const {
    return error_at(i_, std::string(to_text(code)));
}

Error Reader::peek_error(Syntax code) const {
    return error_at(std::min(n_, i_ + 1), std::string(to_text(code)));
}

Error Reader::fail(std::string message) const {
    return error_at(i_, std::move(message));
}

std::optional<Position> Reader::position() const {
    return error_at(i_, {}).position;
}

Error Reader::member_error(std::string message) {
    if (buffered()) {
        return Error{std::move(message), std::nullopt};
    }
    // The place an object-level fault is reported: past the whitespace after
    // the name, and past the closing brace when one stands there.
    skip_ws();
    if (peek() == '}') {
        ++i_;
    }
    return error_at(i_, std::move(message));
}

Result<int> Reader::begin_value() {
    if (pending_colon_) {
        pending_colon_ = false;
        skip_ws();
        if (at_end()) {
            return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
        }
        if (s_[i_] != ':') {
            return std::unexpected(peek_error(Syntax::ExpectedColon));
        }
        ++i_;
    }
    skip_ws();
    if (at_end()) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    return s_[i_];
}

Status Reader::expect_ident(std::string_view rest) {
    for (char want : rest) {
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingValue));
        }
        if (s_[i_++] != static_cast<unsigned char>(want)) {
            return std::unexpected(error(Syntax::ExpectedIdent));
        }
    }
    return {};
}

Result<Number> Reader::parse_number(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) {
        return std::unexpected(error(Syntax::EofWhileParsingValue));
    }
    const unsigned char first = s_[i_++];
    std::uint64_t sig = 0;
    bool is_float = false;  // beyond 64 bits, a fraction or an exponent
    bool nonzero = false;
    std::int64_t int_digits = 0;
    std::int64_t lead_zeros = 0;  // fraction zeros before the first digit when the integer is 0
    if (first == '0') {
        if (is_digit(peek())) {
            return std::unexpected(peek_error(Syntax::InvalidNumber));
        }
    } else if (first >= '1' && first <= '9') {
        sig = first - '0';
        int_digits = 1;
        nonzero = true;
        while (i_ < n_ && is_digit(s_[i_])) {
            const unsigned d = s_[i_] - '0';
            if (!is_float && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                is_float = true;
            }
            if (!is_float) {
                sig = sig * 10 + d;
            }
            ++i_;
            ++int_digits;
        }
    } else {
        return std::unexpected(error(Syntax::InvalidNumber));
    }
    // Every digit, while they fit 64 bits: for the exact short cut below.
    bool all_digits = !is_float;
    std::int64_t frac_digits = 0;
    if (peek() == '.') {
        ++i_;
        is_float = true;
        std::size_t digits = 0;
        while (i_ < n_ && is_digit(s_[i_])) {
            const unsigned d = s_[i_] - '0';
            if (all_digits && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                all_digits = false;
            }
            if (all_digits) {
                sig = sig * 10 + d;
                ++frac_digits;
            }
            if (s_[i_] != '0') {
                nonzero = true;
            } else if (!nonzero) {
                ++lead_zeros;
            }
            ++digits;
            ++i_;
        }
        if (digits == 0) {
            return std::unexpected(
                peek_error(at_end() ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber));
        }
    }
    std::int64_t exp = 0;
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        is_float = true;
        bool positive_exp = true;
        if (peek() == '+') {
            ++i_;
        } else if (peek() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingValue));
        }
        const unsigned char c = s_[i_++];
        if (!is_digit(c)) {
            return std::unexpected(error(Syntax::InvalidNumber));
        }
        std::int32_t e = c - '0';
        bool overflow = false;
        while (i_ < n_ && is_digit(s_[i_])) {
            const int d = s_[i_++] - '0';
            if (!overflow && e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
                if (nonzero && positive_exp) {
                    return std::unexpected(error(Syntax::NumberOutOfRange));
                }
                overflow = true;
            }
            if (!overflow) {
                e = e * 10 + d;
            }
        }
        if (overflow) {
            return Number::of_float(positive ? 0.0 : -0.0);
        }
        exp = positive_exp ? e : -static_cast<std::int64_t>(e);
    }
    if (!is_float) {
        if (positive) {
            return Number::of_unsigned(sig);
        }
        if (sig == 0) {
            return Number::of_float(-0.0);
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (sig < kMinMagnitude) {
            return Number::of_negative(-static_cast<std::int64_t>(sig));
        }
        if (sig == kMinMagnitude) {
            return Number::of_negative(std::numeric_limits<std::int64_t>::min());
        }
    }
    // Digits and a power of ten that are both exact doubles: one correctly
    // rounded operation gives the correctly rounded value.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (all_digits && sig <= (std::uint64_t{1} << 53)) {
        const std::int64_t e10 = exp - frac_digits;
        if (e10 >= -22 && e10 <= 22) {
            double v = static_cast<double>(sig);
            v = e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
            return Number::of_float(positive ? v : -v);
        }
    }
    double d = 0.0;
    const auto* b = reinterpret_cast<const char*>(s_ + start);
    const auto* e = reinterpret_cast<const char*>(s_ + i_);
    auto res = std::from_chars(b, e, d);
    if (res.ec == std::errc::result_out_of_range) {
        const std::int64_t magnitude = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
        if (magnitude > 0) {
            return std::unexpected(error(Syntax::NumberOutOfRange));
        }
        d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{} || std::isinf(d)) {
        return std::unexpected(error(Syntax::NumberOutOfRange));
    }
    return Number::of_float(d);
}

Result<std::uint16_t> Reader::hex4() {
    if (n_ - i_ < 4) {
        i_ = n_;
        return std::unexpected(error(Syntax::EofWhileParsingString));
    }
    unsigned v = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = base::hex_digit_value(static_cast<char>(s_[i_ + k]));
        ok = ok && h >= 0;
        v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) {
        return std::unexpected(error(Syntax::InvalidEscape));
    }
    return static_cast<std::uint16_t>(v);
}

Status Reader::parse_escape(std::string& out) {
    if (at_end()) {
        return std::unexpected(error(Syntax::EofWhileParsingString));
    }
    switch (s_[i_++]) {
        case '"':
            out += '"';
            return {};
        case '\\':
            out += '\\';
            return {};
        case '/':
            out += '/';
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error(Syntax::InvalidEscape));
    }
    auto n1 = hex4();
    if (!n1) {
        return std::unexpected(std::move(n1.error()));
    }
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) {
        return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    }
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
        base::append_utf8(out, *n1);
        return {};
    }
    // A high surrogate: a \u escape of a low one must follow.
    for (char want : {'\\', 'u'}) {
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        if (s_[i_++] != static_cast<unsigned char>(want)) {
            return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
        }
    }
    auto n2 = hex4();
    if (!n2) {
        return std::unexpected(std::move(n2.error()));
    }
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
        return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    }
    const char32_t cp =
        ((static_cast<char32_t>(*n1) - 0xD800) << 10 | (static_cast<char32_t>(*n2) - 0xDC00)) +
        0x10000;
    base::append_utf8(out, cp);
    return {};
}

namespace {

// Strings may carry secrets (tokens, keys): when the scratch buffer must
// grow, the old block is wiped before it is released.
void reserve_wiping(std::string& s, std::size_t extra) {
    if (s.capacity() - s.size() >= extra) {
        return;
    }
    std::string bigger;
    bigger.reserve(std::max(s.capacity() * 2, s.size() + extra));
    bigger.assign(s);
    s.resize(s.capacity());
    explicit_bzero(s.data(), s.size());
    s.swap(bigger);
}

void wipe_scratch(std::string& s) {
    if (s.capacity() > 0) {
        s.resize(s.capacity());
        explicit_bzero(s.data(), s.size());
    }
}

}  // namespace

// The common string: plain ASCII up to its closing quote, within the text's
// whole words. Gives false, having moved nothing, for anything else.
inline bool Reader::quick_string(std::string_view& out) {
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    }
    std::size_t j = i_;
    while (n_ - j >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s_ + j, 8);
        if (const std::uint64_t m = special_bytes(w); m != 0) {
            j += static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
            if (s_[j] != '"') {
                return false;
            }
            out = std::string_view(reinterpret_cast<const char*>(s_ + i_), j - i_);
            i_ = j + 1;
            return true;
        }
        j += 8;
    }
    return false;
}

Result<std::string_view> Reader::parse_string(std::string& scratch) {
    bool copied = false;
    bool bad_utf8 = false;
    std::size_t start = i_;
    for (;;) {
        // Plain bytes, eight at a time while they are ASCII.
        for (;;) {
            while (n_ - i_ >= 8) {
                std::uint64_t w;
                std::memcpy(&w, s_ + i_, 8);
                if (const std::uint64_t m = special_bytes(w); m != 0) {
                    // Straight to the first byte that needs a look.
                    if constexpr (std::endian::native == std::endian::little) {
                        i_ += static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
                    }
                    break;
                }
                i_ += 8;
            }
            if (i_ >= n_) {
                break;
            }
            const unsigned char c = s_[i_];
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence(s_ + i_, n_ - i_);
                if (len == 0) {
                    bad_utf8 = true;
                    ++i_;
                } else {
                    i_ += len;
                }
            } else if (c >= 0x20 && c != '"' && c != '\\') {
                ++i_;
            } else {
                break;
            }
        }
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        const unsigned char c = s_[i_];
        if (c == '"') {
            std::string_view out;
            if (copied) {
                reserve_wiping(scratch, i_ - start);
                scratch.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
                out = scratch;
            } else {
                out = std::string_view(reinterpret_cast<const char*>(s_ + start), i_ - start);
            }
            ++i_;
            if (bad_utf8) {
                // Checked once the string is complete, as its faults of
                // escape and end come first.
                return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
            }
            return out;
        }
        if (c == '\\') {
            if (!copied) {
                scratch.clear();
                copied = true;
            }
            // Room for the plain bytes and the longest escape (4 bytes).
            reserve_wiping(scratch, i_ - start + 4);
            scratch.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
            ++i_;
            if (auto s = parse_escape(scratch); !s) {
                return std::unexpected(std::move(s.error()));
            }
            start = i_;
            continue;
        }
        ++i_;
        return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    }
}

Status Reader::ignore_string() {
    for (;;) {
        while (i_ < n_) {
            const unsigned char c = s_[i_];
            if (c < 0x20 || c == '"' || c == '\\') {
                break;
            }
            ++i_;
        }
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        const unsigned char c = s_[i_];
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c != '\\') {
            return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
        }
        ++i_;
        if (at_end()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        switch (s_[i_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                if (auto h = hex4(); !h) {
                    return std::unexpected(std::move(h.error()));
                }
                break;
            default:
                return std::unexpected(error(Syntax::InvalidEscape));
        }
    }
}

Status Reader::ignore_number() {
    const int first = at_end() ? 0 : s_[i_++];
    if (first == '0') {
        if (is_digit(peek())) {
            return std::unexpected(peek_error(Syntax::InvalidNumber));
        }
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) {
            ++i_;
        }
    } else {
        return std::unexpected(error(Syntax::InvalidNumber));
    }
    if (peek() == '.') {
        ++i_;
        bool any = false;
        while (is_digit(peek())) {
            ++i_;
            any = true;
        }
        if (!any) {
            return std::unexpected(peek_error(Syntax::InvalidNumber));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') {
            ++i_;
        }
        const int c = at_end() ? 0 : s_[i_++];
        if (!is_digit(c)) {
            return std::unexpected(error(Syntax::InvalidNumber));
        }
        while (is_digit(peek())) {
            ++i_;
        }
    }
    return {};
}

Status Reader::skip_value() {
    if (buffered()) {
        return {};
    }
    if (auto b = begin_value(); !b) {
        return std::unexpected(std::move(b.error()));
    }
    std::string stack;  // the open containers outside `enclosing`
    char enclosing = 0;
    for (;;) {
        skip_ws();
        if (at_end()) {
            return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
        }
        char frame = 0;
        Status s;
        switch (s_[i_]) {
            case 'n':
                ++i_;
                s = expect_ident("ull");
                break;
            case 't':
                ++i_;
                s = expect_ident("rue");
                break;
            case 'f':
                ++i_;
                s = expect_ident("alse");
                break;
            case '-':
                ++i_;
                s = ignore_number();
                break;
            case '"':
                ++i_;
                s = ignore_string();
                break;
            case '[':
            case '{':
                if (enclosing != 0) {
                    stack.push_back(enclosing);
                    enclosing = 0;
                }
                frame = static_cast<char>(s_[i_++]);
                break;
            default:
                if (is_digit(s_[i_])) {
                    s = ignore_number();
                } else {
                    return std::unexpected(peek_error(Syntax::ExpectedValue));
                }
        }
        if (!s) {
            return s;
        }
        bool accept_comma = false;
        if (frame == 0) {
            if (enclosing != 0) {
                frame = enclosing;
                enclosing = 0;
            } else if (!stack.empty()) {
                frame = stack.back();
                stack.pop_back();
            } else {
                return {};
            }
            accept_comma = true;
        }
        for (;;) {
            skip_ws();
            if (at_end()) {
                return std::unexpected(peek_error(frame == '[' ? Syntax::EofWhileParsingList
                                                               : Syntax::EofWhileParsingObject));
            }
            const unsigned char c = s_[i_];
            if (c == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++i_;
                if (stack.empty()) {
                    return {};
                }
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd
                                                               : Syntax::ExpectedObjectCommaOrEnd));
            }
            break;
        }
        if (frame == '{') {
            skip_ws();
            if (at_end()) {
                return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
            }
            if (s_[i_] != '"') {
                return std::unexpected(peek_error(Syntax::KeyMustBeAString));
            }
            ++i_;
            if (auto k = ignore_string(); !k) {
                return k;
            }
            skip_ws();
            if (at_end()) {
                return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
            }
            if (s_[i_] != ':') {
                return std::unexpected(peek_error(Syntax::ExpectedColon));
            }
            ++i_;
        }
        enclosing = frame;
    }
}

Error Reader::invalid_type_here(std::string_view expected) {
    std::string found;
    switch (s_[i_]) {
        case 'n':
            ++i_;
            if (auto s = expect_ident("ull"); !s) {
                return std::move(s.error());
            }
            found = "null";
            break;
        case 't':
            ++i_;
            if (auto s = expect_ident("rue"); !s) {
                return std::move(s.error());
            }
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (auto s = expect_ident("alse"); !s) {
                return std::move(s.error());
            }
            found = "boolean `false`";
            break;
        case '"': {
            ++i_;
            std::string scratch;
            auto v = parse_string(scratch);
            if (!v) {
                return std::move(v.error());
            }
            found = "string " + base::debug_quoted(*v);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            const bool negative = s_[i_] == '-';
            if (!negative && !is_digit(s_[i_])) {
                return peek_error(Syntax::ExpectedValue);
            }
            if (negative) {
                ++i_;
            }
            auto n = parse_number(!negative);
            if (!n) {
                return std::move(n.error());
            }
            found = number_found(*n);
        }
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error Reader::invalid_type_of(const Value& v, std::string_view expected) const {
    return Error{fmt::format("invalid type: {}, expected {}", value_found(v), expected),
                 std::nullopt};
}

Error Reader::invalid_value(const Number& n, std::string_view expected) const {
    return fail(fmt::format("invalid value: {}, expected {}", number_found(n), expected));
}

Error Reader::invalid_type(const Number& n, std::string_view expected) const {
    return fail(fmt::format("invalid type: {}, expected {}", number_found(n), expected));
}

Result<Number> Reader::number_value(std::string_view expected) {
    if (buffered()) {
        if (auto n = value_->as_number()) {
            return *n;
        }
        return std::unexpected(invalid_type_of(*value_, expected));
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b == '-') {
        ++i_;
        return parse_number(false);
    }
    if (is_digit(*b)) {
        return parse_number(true);
    }
    return std::unexpected(invalid_type_here(expected));
}

Status Reader::read_u64(std::uint64_t& out, std::string_view expected, std::uint64_t max) {
    auto n = number_value(expected);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    switch (n->kind) {
        case NumberKind::Unsigned:
            if (n->u > max) {
                return std::unexpected(invalid_value(*n, expected));
            }
            out = n->u;
            return {};
        case NumberKind::Negative:
            return std::unexpected(invalid_value(*n, expected));
        case NumberKind::Float:
            break;
    }
    return std::unexpected(invalid_type(*n, expected));
}

Status Reader::read(std::uint64_t& out) {
    return read_u64(out, "u64", std::numeric_limits<std::uint64_t>::max());
}

Status Reader::read(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (auto s = read_u64(v, "u32", std::numeric_limits<std::uint32_t>::max()); !s) {
        return s;
    }
    out = static_cast<std::uint32_t>(v);
    return {};
}

Status Reader::read(std::int64_t& out) {
    auto n = number_value("i64");
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    switch (n->kind) {
        case NumberKind::Unsigned:
            if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(invalid_value(*n, "i64"));
            }
            out = static_cast<std::int64_t>(n->u);
            return {};
        case NumberKind::Negative:
            out = n->i;
            return {};
        case NumberKind::Float:
            break;
    }
    return std::unexpected(invalid_type(*n, "i64"));
}

Status Reader::read(double& out) {
    auto n = number_value("f64");
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    switch (n->kind) {
        case NumberKind::Unsigned:
            out = static_cast<double>(n->u);
            break;
        case NumberKind::Negative:
            out = static_cast<double>(n->i);
            break;
        case NumberKind::Float:
            out = n->f;
            break;
    }
    return {};
}

Status Reader::read(float& out) {
    auto n = number_value("f32");
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    // Integers convert to 32 bits directly, not through 64-bit floating point,
    // so they are rounded once.
    switch (n->kind) {
        case NumberKind::Unsigned:
            out = static_cast<float>(n->u);
            break;
        case NumberKind::Negative:
            out = static_cast<float>(n->i);
            break;
        case NumberKind::Float:
            out = narrow(n->f);
            break;
    }
    return {};
}

Status Reader::read(bool& out) {
    if (buffered()) {
        if (auto b = value_->as_bool()) {
            out = *b;
            return {};
        }
        return std::unexpected(invalid_type_of(*value_, "a boolean"));
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b == 't' || *b == 'f') {
        ++i_;
        out = *b == 't';
        return expect_ident(out ? "rue" : "alse");
    }
    return std::unexpected(invalid_type_here("a boolean"));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
    if (buffered()) {
        if (auto s = value_->as_string()) {
            out.assign(*s);
            return {};
        }
        return std::unexpected(invalid_type_of(*value_, expected));
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b != '"') {
        return std::unexpected(invalid_type_here(expected));
    }
    ++i_;
    auto v = parse_string(out);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    if (v->data() != out.data()) {
        out.assign(*v);
    }
    return {};
}

Result<bool> Reader::take_null() {
    if (buffered()) {
        return value_->is_null();
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b != 'n') {
        return false;
    }
    ++i_;
    if (auto s = expect_ident("ull"); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return true;
}

Status Reader::enter() {
    if (depth_ >= kMaxDepth) {
        return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
    }
    ++depth_;
    ++i_;
    return {};
}

Status Reader::read_array(ItemFn item, std::string_view expected) {
    if (buffered()) {
        const auto items = value_->as_array();
        if (!items) {
            return std::unexpected(invalid_type_of(*value_, expected));
        }
        const Value* outer = value_;
        for (const Value& v : *items) {
            value_ = &v;
            auto s = item(*this);
            value_ = outer;
            if (!s) {
                return s;
            }
        }
        return {};
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b != '[') {
        return std::unexpected(invalid_type_here(expected));
    }
    if (auto s = enter(); !s) {
        return s;
    }
    bool first = true;
    for (;;) {
        skip_ws();
        if (at_end()) {
            return std::unexpected(peek_error(Syntax::EofWhileParsingList));
        }
        const unsigned char c = s_[i_];
        if (c == ']') {
            break;
        }
        if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (at_end()) {
                return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
            }
            if (s_[i_] == ']') {
                return std::unexpected(peek_error(Syntax::TrailingComma));
            }
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
        }
        const std::size_t before = i_;
        auto s = item(*this);
        if (!s) {
            if (!s.error().position) {
                s.error().position = position();
            }
            return s;
        }
        if (i_ == before) {
            // The item was left unread: drop it.
            if (auto k = skip_value(); !k) {
                return k;
            }
        }
    }
    ++i_;
    --depth_;
    return {};
}

Status Reader::read_object(std::string_view expected, MemberFn member) {
    if (buffered()) {
        const auto members = value_->as_object();
        if (!members) {
            return std::unexpected(invalid_type_of(*value_, expected));
        }
        const Value* outer = value_;
        for (const Member& m : *members) {
            value_ = &m.value;
            auto s = member(m.name, *this);
            value_ = outer;
            if (!s) {
                return s;
            }
        }
        return {};
    }
    auto b = begin_value();
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    if (*b != '{') {
        return std::unexpected(invalid_type_here(expected));
    }
    if (auto s = enter(); !s) {
        return s;
    }
    std::string scratch;
    bool first = true;
    for (;;) {
        skip_ws();
        if (at_end()) {
            return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
        }
        unsigned char c = s_[i_];
        if (c == '}') {
            break;
        }
        if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (at_end()) {
                return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
            }
            c = s_[i_];
            if (c == '}') {
                return std::unexpected(peek_error(Syntax::TrailingComma));
            }
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
        }
        if (c != '"') {
            return std::unexpected(peek_error(Syntax::KeyMustBeAString));
        }
        ++i_;
        auto name = parse_string(scratch);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        pending_colon_ = true;
        auto s = member(*name, *this);
        if (!s) {
            if (!s.error().position) {
                pending_colon_ = false;
                s.error().position = member_error({}).position;
            }
            pending_colon_ = false;
            return s;
        }
        if (pending_colon_) {
            if (auto k = skip_value(); !k) {
                return k;
            }
        }
    }
    ++i_;
    --depth_;
    return {};
}

Status Reader::read_record(const Record& record, FieldFn field) {
    // One bit per declared member; a record of more than 64 members keeps
    // the rest in a list.
    std::uint64_t seen = 0;
    std::vector<bool> seen_more(record.fields.size() > 64 ? record.fields.size() - 64 : 0);
    auto mark = [&](std::size_t k) {
        if (k < 64) {
            const bool was = ((seen >> k) & 1) != 0;
            seen |= std::uint64_t{1} << k;
            return was;
        }
        const bool was = seen_more[k - 64];
        seen_more[k - 64] = true;
        return was;
    };
    auto is_seen = [&](std::size_t k) {
        return k < 64 ? ((seen >> k) & 1) != 0 : static_cast<bool>(seen_more[k - 64]);
    };
    auto s = read_object(record.expected, [&](std::string_view name, Reader& r) -> Status {
        std::size_t index = record.fields.size();
        for (std::size_t k = 0; k < record.fields.size(); ++k) {
            if (record.fields[k].name == name) {
                index = k;
                break;
            }
        }
        if (index == record.fields.size()) {
            if (record.undeclared == Undeclared::Skip) {
                return {};
            }
            return std::unexpected(r.member_error(unknown_field(name, field_names(record.fields))));
        }
        if (mark(index)) {
            return std::unexpected(r.member_error(duplicate_field(name)));
        }
        return field(index, r);
    });
    if (!s) {
        return s;
    }
    for (std::size_t k = 0; k < record.fields.size(); ++k) {
        if (record.fields[k].required && !is_seen(k)) {
            return std::unexpected(fail(missing_field(record.fields[k].name)));
        }
    }
    return {};
}

Status Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
    std::string text;
    if (buffered()) {
        const auto s = value_->as_string();
        if (!s) {
            return std::unexpected(invalid_type_of(*value_, "string or map"));
        }
        text.assign(*s);
    } else {
        auto b = begin_value();
        if (!b) {
            return std::unexpected(std::move(b.error()));
        }
        if (*b == '{') {
            return std::unexpected(invalid_type_here("a string"));
        }
        if (*b != '"') {
            return std::unexpected(peek_error(Syntax::ExpectedValue));
        }
        if (auto s = read_string(text, "a string"); !s) {
            return s;
        }
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == text) {
            index = k;
            return {};
        }
    }
    return std::unexpected(fail(unknown_variant(text, names)));
}

bool Reader::scalar_next() {
    // Consumes only what begin_value would; any fault is left in place for
    // read_value_text to report.
    skip_ws();
    if (pending_colon_) {
        if (at_end() || s_[i_] != ':') {
            return false;
        }
        ++i_;
        pending_colon_ = false;
        skip_ws();
    }
    return !at_end() && s_[i_] != '[' && s_[i_] != '{';
}

void Reader::reserve_stacks() {
    // Enough for most messages in one go.
    constexpr std::size_t kFirst = 32;
    if (items_.capacity() == 0) {
        items_.reserve(kFirst);
        members_.reserve(kFirst);
    }
}

Status Reader::read_value_text(Value& out) {
    int c;
    if (!pending_colon_ && i_ < n_ && s_[i_] > ' ') {
        c = s_[i_];  // the usual case: the item's first byte is next
    } else {
        auto b = begin_value();
        if (!b) {
            return std::unexpected(std::move(b.error()));
        }
        c = *b;
    }
    switch (c) {
        case 'n':
            out = Value();
            return ident("null");
        case 't':
            out = Value(true);
            return ident("true");
        case 'f':
            out = Value(false);
            return ident("false");
        case '"': {
            ++i_;
            std::string_view quick;
            if (quick_string(quick)) {
                out = Value(quick);
                return {};
            }
            // The scratch holds a copy of an escaped text: wiped on every way out.
            std::string s;
            auto v = parse_string(s);
            if (v) {
                out = Value(*v);
            }
            wipe_scratch(s);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            return {};
        }
        case '[':
            return read_array_value(out);
        case '{':
            return read_object_value(out);
        default:
            break;
    }
    const bool negative = c == '-';
    if (!negative && !is_digit(c)) {
        return std::unexpected(peek_error(Syntax::ExpectedValue));
    }
    if (negative) {
        ++i_;
    }
    auto n = parse_number(!negative);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    out = Value(*n);
    return {};
}

// true, false or null from its first byte; the byte loop when it is cut
// short or misspelt, for its exact fault.
inline Status Reader::ident(std::string_view word) {
    if (n_ - i_ >= word.size() && std::memcmp(s_ + i_, word.data(), word.size()) == 0) {
        i_ += word.size();
        return {};
    }
    ++i_;
    return expect_ident(word.substr(1));
}

// The loops of read_array and read_object, without a callback per item: a
// buffered value is read item by item into the shared stacks.
Status Reader::read_array_value(Value& out) {
    if (auto s = enter(); !s) {
        return s;
    }
    reserve_stacks();
    const std::size_t mark = items_.size();
    auto fault = [&](Error e) -> Status {
        items_.resize(mark);
        return std::unexpected(std::move(e));
    };
    bool first = true;
    for (;;) {
        skip_ws();
        if (at_end()) {
            return fault(peek_error(Syntax::EofWhileParsingList));
        }
        const unsigned char c = s_[i_];
        if (c == ']') {
            break;
        }
        if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (at_end()) {
                return fault(peek_error(Syntax::EofWhileParsingValue));
            }
            if (s_[i_] == ']') {
                return fault(peek_error(Syntax::TrailingComma));
            }
        } else if (first) {
            first = false;
        } else {
            return fault(peek_error(Syntax::ExpectedListCommaOrEnd));
        }
        Status k;
        if (scalar_next()) {
            // Nothing is pushed while a scalar is read: read it in place.
            k = read_value_text(items_.emplace_back());
        } else {
            Value v;
            k = read_value_text(v);
            items_.push_back(std::move(v));
        }
        if (!k) {
            return fault(std::move(k.error()));
        }
    }
    ++i_;
    --depth_;
    out = Value::array_of(std::span(items_).subspan(mark));
    items_.resize(mark);
    return {};
}

Status Reader::read_object_value(Value& out) {
    if (auto s = enter(); !s) {
        return s;
    }
    reserve_stacks();
    const std::size_t mark = members_.size();
    auto fault = [&](Error e) -> Status {
        pending_colon_ = false;
        members_.resize(mark);
        return std::unexpected(std::move(e));
    };
    std::string scratch;
    bool first = true;
    for (;;) {
        skip_ws();
        if (at_end()) {
            return fault(peek_error(Syntax::EofWhileParsingObject));
        }
        unsigned char c = s_[i_];
        if (c == '}') {
            break;
        }
        if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (at_end()) {
                return fault(peek_error(Syntax::EofWhileParsingValue));
            }
            c = s_[i_];
            if (c == '}') {
                return fault(peek_error(Syntax::TrailingComma));
            }
        } else if (first) {
            first = false;
        } else {
            return fault(peek_error(Syntax::ExpectedObjectCommaOrEnd));
        }
        if (c != '"') {
            return fault(peek_error(Syntax::KeyMustBeAString));
        }
        ++i_;
        std::string_view name;
        if (!quick_string(name)) {
            auto slow = parse_string(scratch);
            if (!slow) {
                return fault(std::move(slow.error()));
            }
            name = *slow;
        }
        pending_colon_ = true;
        Status k;
        if (scalar_next()) {
            k = read_value_text(members_.emplace_back(name, Value()).value);
        } else {
            Value v;
            k = read_value_text(v);
            members_.emplace_back(name, std::move(v));
        }
        if (!k) {
            return fault(std::move(k.error()));
        }
    }
    ++i_;
    --depth_;
    out = Value::object_of(std::span(members_).subspan(mark));
    members_.resize(mark);
    return {};
}

Status Reader::read(Value& out) {
    if (buffered()) {
        out = *value_;
        return {};
    }
    return read_value_text(out);
}

Status Reader::finish() {
    if (buffered()) {
        return {};
    }
    skip_ws();
    if (!at_end()) {
        return std::unexpected(peek_error(Syntax::TrailingCharacters));
    }
    return {};
}

Result<Value> parse_value(std::string_view text) {
    return parse<Value>(text, [](Reader& r, Value& v) { return r.read(v); });
}

}  // namespace zel::json
