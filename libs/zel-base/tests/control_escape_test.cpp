#include "zel/base/control_escape.hpp"

#include <gtest/gtest.h>

namespace {

using zel::base::escape_controls;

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
    }
}

}  // namespace
