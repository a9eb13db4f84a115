/*
 * Turns JSON values into text, either through single calls on a Writer or by walking a whole Value
 * tree. Output gathers in one string, and a stack with one flag per open container, together with
 * the after-key flag, lets before_value decide on commas and line breaks. Inside an object each
 * value must follow a key call, and every begin needs its matching end.
 */
#include "zel/json/writer.hpp"

#include <array>
#include <charconv>

#include "zel/base/hex.hpp"

namespace zel::json {

namespace {

// 0: written as it is; otherwise the letter of a short escape, or 'u'.
constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    // Bytes from 0x7F up keep 0, so UTF-8 text passes through unchanged. The short escapes must be
    // set after this loop, because five of them replace its 'u' entries.
    for (int c = 0; c < 0x20; ++c) {
        t[static_cast<std::size_t>(c)] = 'u';
    }
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t start = 0;
    // Copies unescaped runs in one piece. For a"b the quote at k = 1 flushes a, adds the escape
    // and sets start to 2; the append after the loop adds b.
    for (std::size_t k = 0; k < text.size(); ++k) {
        // Where char is signed, byte 0xC3 would index outside the table without the cast.
        const char e = kEscape[static_cast<unsigned char>(text[k])];
        if (e == 0) {
            continue;
        }
        out.append(text, start, k - start);
        out += '\\';
        out += e;
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(text[k]);
            out += "00";
            out += base::kHexLower[c >> 4];
            out += base::kHexLower[c & 0xF];
        }
        start = k + 1;
    }
    out.append(text, start, text.size() - start);
    out += '"';
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) {
    out_.reserve(reserve);
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(2 * has_item_.size(), ' ');
}

void Writer::before_value() {
    // The key call already wrote the comma and indentation, so its value stays on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_item_.empty()) {
        return;
    }
    if (has_item_.back()) {
        out_ += ',';
    }
    has_item_.back() = true;
    if (style_ == Style::Indented) {
        newline_indent();
    }
}

void Writer::begin_object() {
    // Has to run before the push, because the comma depends on the parent's flag.
    before_value();
    out_ += '{';
    has_item_.push_back(false);
}

// Needs an open container and does not compare the bracket with the opener. Popping before the
// line break puts the bracket at the parent's indentation; an empty container stays {} or [].
void Writer::close(char bracket) {
    const bool any = has_item_.back();
    has_item_.pop_back();
    if (any && style_ == Style::Indented) {
        newline_indent();
    }
    out_ += bracket;
}

void Writer::end_object() {
    close('}');
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_item_.push_back(false);
}

void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += style_ == Style::Indented ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    append_quoted(out_, text);
}

void Writer::u64(std::uint64_t v) {
    before_value();
    // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    before_value();
    append_float(out_, v);
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::number(const Number& n) {
    switch (n.kind) {
        case NumberKind::Unsigned:
            return u64(n.u);
        case NumberKind::Negative:
            return i64(n.i);
        case NumberKind::Float:
            return f64(n.f);
    }
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return null();
        case Value::Kind::Bool:
            return boolean(*v.as_bool());
        case Value::Kind::Number:
            return number(*v.as_number());
        case Value::Kind::String:
            return string(*v.as_string());
        case Value::Kind::Array:
            begin_array();
            for (const auto& item : *v.as_array()) {
                value(item);
            }
            return end_array();
        case Value::Kind::Object:
            begin_object();
            // Members go out in stored order, repeated names included.
            for (const auto& m : *v.as_object()) {
                key(m.name);
                value(m.value);
            }
            return end_object();
    }
}

std::string write_compact(const Value& v) {
    Writer w(Style::Compact);
    w.value(v);
    return w.take();
}

std::string write_indented(const Value& v) {
    Writer w(Style::Indented);
    w.value(v);
    return w.take();
}

}  // namespace zel::json
