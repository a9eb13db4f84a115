/*
 * Pins down what the JSON reader accepts and the exact wording and position of its errors. A table
 * of small texts goes through parse_value, and further tests cover number kinds, string escapes,
 * member order, skipping without building a value, and truncated or malformed bytes. The last test
 * follows one document through copy, move, comparison and wiping on both sides of the inline text
 * limit. Since errors are compared as whole strings, changing a message or the way columns are
 * counted breaks many cases at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zel/json/reader.hpp"
#include "zel/json/writer.hpp"

namespace zel::json {
namespace {

// Reduces a parse to one string, so a single comparison checks both the error's wording and its
// position.
std::string outcome(std::string_view text) {
    auto v = parse_value(text);
    return v ? "ok" : to_text(v.error());
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SyntaxTable : public ::testing::TestWithParam<Case> {};

TEST_P(SyntaxTable, GivesTextAndPosition) {
    EXPECT_EQ(outcome(GetParam().input), GetParam().expected) << GetParam().input;
}

// The argument is the deepest nesting level: nested(2) gives [[]].
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxTable,
    ::testing::Values(
        Case{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"only_whitespace", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        Case{"open_list", "[", "EOF while parsing a list at line 1 column 1"},
        Case{"list_after_item", "[1", "EOF while parsing a list at line 1 column 2"},
        Case{"list_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"open_object", "{", "EOF while parsing an object at line 1 column 1"},
        Case{"object_after_name", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"object_after_colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"object_after_comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"hex_escape_cut", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        Case{"escape_cut", "\"\\", "EOF while parsing a string at line 1 column 2"},
        Case{"bad_start", "x", "expected value at line 1 column 1"},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"bare_close", "]", "expected value at line 1 column 1"},
        Case{"list_leading_comma", "[,1]", "expected value at line 1 column 2"},
        Case{"ident_cut", "nul", "EOF while parsing a value at line 1 column 3"},
        Case{"ident_misspelt", "nulx", "expected ident at line 1 column 4"},
        Case{"true_misspelt", "[trve]", "expected ident at line 1 column 4"},
        Case{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        Case{"key_after_comma", "{\"a\":1,2}", "key must be a string at line 1 column 8"},
        Case{"no_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"no_object_comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"no_list_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        Case{"object_trailing_comma", "{\"a\":1 , }", "trailing comma at line 1 column 10"},
        Case{"minus_alone", "-", "EOF while parsing a value at line 1 column 1"},
        Case{"minus_letter", "-a", "invalid number at line 1 column 2"},
        Case{"leading_zero", "01", "invalid number at line 1 column 2"},
        Case{"fraction_cut", "1.", "EOF while parsing a value at line 1 column 2"},
        Case{"fraction_empty", "[1.]", "invalid number at line 1 column 4"},
        Case{"exponent_cut", "1e+", "EOF while parsing a value at line 1 column 3"},
        Case{"exponent_letter", "1ex", "invalid number at line 1 column 3"},
        Case{"out_of_range", "[1e400]", "number out of range at line 1 column 6"},
        Case{"negative_out_of_range", "-1.5e308 ", "ok"},
        Case{"long_out_of_range", "-" + std::string(400, '9'),
             "number out of range at line 1 column 401"},
        Case{"invalid_escape", "\"\\q\"", "invalid escape at line 1 column 3"},
        Case{"bad_hex_digit", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
        Case{"low_surrogate_first", "\"\\uDC00\"",
             "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"high_then_not_low", "\"\\uD800\\u0041\"",
             "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"high_then_quote", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"high_then_other_escape", "\"\\uD800\\n\"",
             "unexpected end of hex escape at line 1 column 9"},
        Case{"high_then_end", "\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        Case{"surrogate_pair", "\"\\uD83D\\uDE00\"", "ok"},
        Case{"control_character", "\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 3"},
        Case{"raw_line_feed", "\"a\nb\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
             "column 0"},
        Case{"invalid_utf8", "[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
        Case{"invalid_utf8_after_escape_fault", "\"\xFF\\q\"", "invalid escape at line 1 column 4"},
        Case{"encoded_surrogate", "\"\xED\xA0\x80\"",
             "invalid unicode code point at line 1 column 5"},
        Case{"trailing_value", "1 2", "trailing characters at line 1 column 3"},
        Case{"trailing_object", "{} {}", "trailing characters at line 1 column 4"},
        Case{"trailing_comma_after_value", "[] ,", "trailing characters at line 1 column 4"},
        Case{"trailing_whitespace", "{} \r\n\t", "ok"},
        Case{"position_on_later_line", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        Case{"depth_127", nested(127), "ok"},
        Case{"depth_128", nested(128), "recursion limit exceeded at line 1 column 128"},
        Case{"depth_128_objects", std::string(127, '[') + "{}" + std::string(127, ']'),
             "recursion limit exceeded at line 1 column 128"}),
    [](const auto& info) { return std::string(info.param.name); });

struct KindCase {
    const char* text;
    NumberKind kind;
    double value;  // the value as a double, for every kind
};

TEST(Numbers, KindsStayApartAndSurviveBuffering) {
    // A fraction or exponent makes the kind Float even for whole values such as 60.0 and 6e1, and
    // so does an integer one step outside the 64-bit ranges. As doubles, 18446744073709551615 and
    // 18446744073709551616 are both 2 to the 64th, so only the kind tells those two rows apart. -0
    // is Float because an integer cannot hold a negative zero. Underflow is not an error: 1e-400
    // becomes 0.
    const KindCase cases[] = {
        {"0", NumberKind::Unsigned, 0},
        {"18446744073709551615", NumberKind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", NumberKind::Float, 18446744073709551616.0},
        {"-1", NumberKind::Negative, -1},
        {"-9223372036854775808", NumberKind::Negative, -9223372036854775808.0},
        {"-9223372036854775809", NumberKind::Float, -9223372036854775809.0},
        {"-0", NumberKind::Float, -0.0},
        {"60.0", NumberKind::Float, 60},
        {"6e1", NumberKind::Float, 60},
        {"1E-2", NumberKind::Float, 0.01},
        {"1e-400", NumberKind::Float, 0},
        {"0e99999999999", NumberKind::Float, 0},
        {"1.7976931348623157e308", NumberKind::Float, 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        auto v = parse_value(c.text);
        // Must stop the test on failure, because the next lines dereference v.
        ASSERT_TRUE(v) << c.text << ": " << to_text(v.error());
        const auto n = v->as_number();
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
        // Reads only the member that matches the kind, as Number's own comparison does.
        const double got = n->kind == NumberKind::Unsigned   ? static_cast<double>(n->u)
                           : n->kind == NumberKind::Negative ? static_cast<double>(n->i)
                                                             : n->f;
        EXPECT_EQ(got, c.value) << c.text;
        // -0.0 == 0.0 holds, so the comparison above would accept a lost minus sign; the sign bit
        // does not.
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
    }
    // The doubles compared in the loop cannot show the last digits of such large integers, so the
    // two extremes are checked here as exact integers, this time as items of an array.
    auto big = parse_value("[18446744073709551615,-9223372036854775808]");
    ASSERT_TRUE(big);
    const auto items = *big->as_array();
    EXPECT_EQ(items[0].as_number()->u, 18446744073709551615ULL);
    EXPECT_EQ(items[1].as_number()->i, INT64_MIN);
}

TEST(Strings, EscapesResolve) {
    // The raw literal hands the backslashes to the parser instead of the compiler. The hex digits
    // come in both cases, and the surrogate pair combines as 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, a single code point.
    auto v = parse_value(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC\uD83D\uDE00", "plain é"])");
    ASSERT_TRUE(v) << to_text(v.error());
    const auto items = *v->as_array();
    EXPECT_EQ(*items[0].as_string(), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(*items[1].as_string(), "é€😀");
    EXPECT_EQ(*items[2].as_string(), "plain é");
}

TEST(Buffering, KeepsMembersInOrderWithRepeats) {
    // The name b appears twice with different values. Both members must survive in input order, so
    // the second neither replaces the first nor is merged with it.
    auto v = parse_value(R"({"b":1,"a":[true,null],"b":{"c":"d"}})");
    ASSERT_TRUE(v) << to_text(v.error());
    const auto m = *v->as_object();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].name, "b");
    EXPECT_EQ(m[1].name, "a");
    EXPECT_EQ(m[2].name, "b");
    EXPECT_EQ(m[2].value, Value(Value::Object{{"c", "d"}}));
}

TEST(Skipping, IgnoresDepthButNotSyntax) {
    struct SkipCase {
        std::string text;
        std::string expected;
    };
    // The 5000 levels pass here, although parse_value stops at 128. Trailing commas are still
    // refused but worded differently: [1,] gives "expected value" where parse_value says "trailing
    // comma", and {"a":1,} complains about the key. Number syntax is still checked, so [-] and
    // [1.] fail.
    const SkipCase cases[] = {
        {std::string(5000, '[') + std::string(5000, ']'), "ok"},
        {R"({"a":[1,{"b":null}],"c":"\u0000\"x"})", "ok"},
        // Skipped values are not converted: no range or surrogate checks.
        {"[1e999, \"\\uDC00\"]", "ok"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"[\"a\x01\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{\"a\":[", "EOF while parsing a list at line 1 column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        auto s = r.skip_value();
        // Runs finish only after a successful skip, so the first error is the one compared. An
        // "ok" therefore means that the value was well formed and that finish accepted what
        // followed it.
        if (s) {
            s = r.finish();
        }
        EXPECT_EQ(s ? "ok" : to_text(s.error()), c.expected) << c.text;
    }
}

TEST(Bytes, InvalidUtf8InsideStringIsRefused) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The error comes at
    // the closing quote, which is byte 9. A byte array, unlike a string literal, has no
    // terminating zero after the last brace.
    const std::uint8_t bytes[] = {'{', '"', 'a', '"', ':', '"', 0xC3, 0x28, '"', '}'};
    Reader r{std::span<const std::uint8_t>(bytes)};
    Value v;
    auto s = r.read(v);
    ASSERT_FALSE(s);
    EXPECT_EQ(to_text(s.error()), "invalid unicode code point at line 1 column 9");
}

TEST(Bytes, NeverReadsPastTheInput) {
    // Every prefix of a valid text must fail cleanly (ASan watches the reads).
    const std::string text =
        R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\uD83D\uDE00\n"],"b":{"c":18446744073709551616}})";
    // Stops one byte short of the whole text. The outer object closes with the very last byte, so
    // each shorter prefix is incomplete, including the empty one.
    for (std::size_t len = 0; len < text.size(); ++len) {
        // Each prefix gets its own heap copy, so a read past the cut leaves the allocation and
        // ASan can report it. A view into text would hide such a read, because the following bytes
        // are valid memory there.
        std::vector<std::uint8_t> cut(text.begin(), text.begin() + static_cast<long>(len));
        Reader r{std::span<const std::uint8_t>(cut)};
        Value v;
        auto s = r.read(v);
        if (s) {
            s = r.finish();
        }
        EXPECT_FALSE(s) << len;
    }
    // Shows that the failures above came from the cut and not from a fault in the text itself.
    EXPECT_TRUE(parse_value(text));
}

// Texts of 15 bytes stay in the value, longer ones get their own block; both
// copy, compare, move and wipe alike.
TEST(Buffering, ShortAndLongTextsCopyMoveAndWipe) {
    // The two lengths sit on either side of the inline limit: 15 bytes still fit in the cell, 16
    // need a block.
    const std::string short_text(15, 'a');
    const std::string long_text(16, 'b');
    // Both lengths appear as a member name and as an array item, and the long text also as a value
    // one object deeper, so copying has to handle each form of storage at more than one level.
    auto v = parse_value("{\"" + short_text + "\":[\"" + short_text + "\",\"" + long_text +
                         "\"],\"" + long_text + "\":{\"k\":\"" + long_text + "\"}}");
    ASSERT_TRUE(v) << to_text(v.error());
    const Value copy = *v;
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(copy.as_object()->size(), 2u);
    EXPECT_EQ((*copy.as_object())[0].name, short_text);
    EXPECT_EQ((*copy.as_object())[1].name, long_text);
    EXPECT_EQ(*(*(*copy.as_object())[0].value.as_array())[1].as_string(), long_text);
    // Comparing the written text as well checks the copy by a route that does not depend on
    // operator==.
    EXPECT_EQ(write_compact(copy), write_compact(*v));

    // Moves the contents out but leaves v itself holding a value, so v may still be dereferenced
    // to see that it became null.
    Value moved = std::move(*v);
    EXPECT_TRUE(v->is_null());
    // The copy was made before the move, so equality here shows that it does not depend on the
    // source's blocks.
    EXPECT_EQ(moved, copy);

    wipe_strings(moved);
    const auto items = *(*moved.as_object())[0].value.as_array();
    // Wiping keeps the length, so the expected text is 15 zero bytes and not an empty string. The
    // count constructor is needed because a literal would end at its first zero.
    EXPECT_EQ(*items[0].as_string(), std::string(15, '\0'));
    EXPECT_EQ(*items[1].as_string(), std::string(16, '\0'));
    EXPECT_EQ(*(*(*moved.as_object())[1].value.as_object())[0].value.as_string(),
              std::string(16, '\0'));
    EXPECT_EQ((*moved.as_object())[1].name, long_text);  // names are not secrets
}

}  // namespace
}  // namespace zel::json
