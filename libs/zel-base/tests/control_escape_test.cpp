#include "zel/base/control_escape.hpp"

#include <gtest/gtest.h>

namespace {

using zel::base::escape_controls;
using zel::base::escape_for_display;

TEST(EscapeControls, ShowsEveryControlAsAnEscapeAndLeavesTheRest) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"Ana Souza", "Ana Souza"},
        {R"(aspas "e" \barras\)", R"(aspas "e" \barras\)"},  // not quoted, so left alone
        {"sessão Ñandú 日本", "sessão Ñandú 日本"},
        {"l1\nl2\r\t", R"(l1\nl2\r\t)"},
        {std::string_view("a\0b", 3), R"(a\0b)"},
        {"\x1b[2K\x1b[1A\x07", R"(\u{1b}[2K\u{1b}[1A\u{7})"},   // ESC, BEL
        {"\x7f|\xc2\x85|\xc2\x9b", R"(\u{7f}|\u{85}|\u{9b})"},  // DEL, C1 NEL and CSI
        {"\u202Eevil", R"(\u{202e}evil)"},                      // a bidirectional override
        {"\xe2\x80\xa8|\xc2\xa0", R"(\u{2028}|\u{a0})"},        // separators
        {"e\xcc\x81", R"(e\u{301})"},                           // extends a grapheme
        {"\xff\xc3", "\xef\xbf\xbd\xef\xbf\xbd"},               // malformed: U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
        // What it gives is already safe: escaping again changes nothing.
        EXPECT_EQ(escape_controls(c.out), c.out) << c.out;
        // Without a run of blanks, the screen shows the same.
        EXPECT_EQ(escape_for_display(c.in), c.out) << c.in;
    }
}

// A run of blanks shows once, so that what follows it stays in sight; the
// log's form keeps the run whole.
TEST(EscapeForDisplay, ShowsEachRunOfBlanksOnce) {
    const std::string spaces(60, ' ');
    const auto times = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Banco Oficial S.A." + spaces + "(revenda não oficial)",
         "Banco Oficial S.A. (revenda não oficial)"},
        {"Ana Souza" + spaces + "(terceirizada)", "Ana Souza (terceirizada)"},
        {spaces, " "},
        {" Ana  Souza ", " Ana Souza "},
        {"a\xc2\xa0"
         "b",
         R"(a\u{a0}b)"},                                          // one no-break space, as before
        {"a" + times("\xc2\xa0", 60) + "b", R"(a\u{a0}b)"},       // sixty of them
        {"a" + times(" \xc2\xa0", 30) + "b", R"(a \u{a0}b)"},     // mixed with spaces
        {"a" + times("\xe3\x80\x80", 9) + "b", R"(a\u{3000}b)"},  // ideographic space
        {"a\n\n\n\nb", R"(a\nb)"},
        {"Ana\n Bia", R"(Ana\n Bia)"},
        {"a\t\t \tb", R"(a\t b)"},
        {"a" + times("\xe3\x85\xa4", 40) + "b", "a b"},  // Hangul fillers draw as a gap
        {"a\xe2\xa0\x80 \xe2\xa0\x80"
         "b",
         "a b"},                                                   // blank braille pattern
        {"a\xff b", "a\xef\xbf\xbd b"},                            // malformed stays U+FFFD
        {"a" + times("\xe2\x80\x8b", 60) + "b", R"(a\u{200b}b)"},  // zero-width spaces
        {"a" + times("\xe2\x80\xae\xe2\x81\xa6", 20) + " b",
         R"(a\u{202e}\u{2066} b)"},  // bidirectional controls
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_for_display(c.in), c.out) << escape_controls(c.in);
        EXPECT_EQ(escape_for_display(c.out), c.out) << c.out;
    }
    EXPECT_EQ(escape_controls(spaces), spaces);
}

}  // namespace
