#include "zel/base/control_escape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
        // Without a run of blanks or a backslash, the screen shows the same.
        if (c.in.find('\\') == std::string_view::npos) {
            EXPECT_EQ(escape_for_display(c.in), c.out) << c.in;
        }
    }
    EXPECT_EQ(escape_for_display(R"(aspas "e" \barras\)"), R"(aspas "e" \\barras\\)");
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
        {"a" + times("\xe3\x85\xa4", 40) + "b", R"(a\u{3164}b)"},  // Hangul fillers
        {"a\xe2\xa0\x80 \xe2\xa0\x80"
         "b",
         R"(a\u{2800} b)"},                                        // blank braille pattern
        {"a\xff b", "a\xef\xbf\xbd b"},                            // malformed stays U+FFFD
        {"a" + times("\xe2\x80\x8b", 60) + "b", R"(a\u{200b}b)"},  // zero-width spaces
        {"a" + times("\xe2\x80\xae\xe2\x81\xa6", 20) + " b",
         R"(a\u{202e}\u{2066} b)"},  // bidirectional controls
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_for_display(c.in), c.out) << escape_controls(c.in);
        // What the screen shows is as safe for a log line.
        EXPECT_EQ(escape_controls(c.out), c.out) << c.out;
    }
    EXPECT_EQ(escape_controls(spaces), spaces);
}

// Every blank but the plain space reads as a space or as nothing, so none
// is left raw: "Banco" and "Oficial" around any of them never read as
// "Banco Oficial", nor as "BancoOficial".
TEST(EscapeForDisplay, NoBlankButThePlainSpaceIsLeftRaw) {
    struct Case {
        std::string_view what;
        std::string_view blank;
        std::string_view shown;
    };
    const Case cases[] = {
        {"Hangul choseong filler", "\u115F", R"(Banco\u{115f}Oficial)"},
        {"Hangul jungseong filler", "\u1160", R"(Banco\u{1160}Oficial)"},
        {"Hangul filler", "\u3164", R"(Banco\u{3164}Oficial)"},
        {"halfwidth Hangul filler", "\uFFA0", R"(Banco\u{ffa0}Oficial)"},
        {"blank braille pattern", "\u2800", R"(Banco\u{2800}Oficial)"},
        {"object replacement", "\uFFFC", R"(Banco\u{fffc}Oficial)"},
        {"no-break space", "\u00A0", R"(Banco\u{a0}Oficial)"},
        {"ideographic space", "\u3000", R"(Banco\u{3000}Oficial)"},
        {"zero-width space", "\u200B", R"(Banco\u{200b}Oficial)"},
        {"combining grapheme joiner", "\u034F", R"(Banco\u{34f}Oficial)"},
        {"Khmer inherent vowel", "\u17B4", R"(Banco\u{17b4}Oficial)"},
        {"variation selector", "\uFE0F", R"(Banco\u{fe0f}Oficial)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "Banco" + std::string(c.blank) + "Oficial";
        EXPECT_EQ(escape_controls(text), c.shown);
        EXPECT_EQ(escape_for_display(text), c.shown);
        // A run of them beside spaces still shows the blank.
        const std::string run =
            "Banco  " + std::string(c.blank) + std::string(c.blank) + " Oficial";
        EXPECT_NE(escape_for_display(run), "Banco Oficial");
        EXPECT_NE(escape_for_display(run).find(c.shown.substr(5, c.shown.size() - 12)),
                  std::string::npos);
    }
    EXPECT_EQ(escape_for_display("Banco" + std::string(40, ' ') + "Oficial"), "Banco Oficial");

    // Over every code point: a blank is escaped unless it is the space.
    std::size_t blanks = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (!zel::base::is_blank(cp))
            continue;
        ++blanks;
        EXPECT_EQ(zel::base::needs_escape(cp), cp != U' ')
            << std::hex << static_cast<std::uint32_t>(cp);
    }
    EXPECT_GT(blanks, 4000u);  // the tags and variation selectors among them
}

// A cut between two characters of an escaped text never splits an escape.
TEST(EscapedCharStarts, AnEscapeIsOneCharacter) {
    const std::string shown = escape_controls("a\u3164b\nçé\u200B");
    EXPECT_EQ(shown, R"(a\u{3164}b\nçé\u{200b})");
    const std::vector<std::size_t> starts = zel::base::escaped_char_starts(shown);
    const std::vector<std::size_t> want{0, 1, 9, 10, 12, 14, 16};
    EXPECT_EQ(starts, want);
    EXPECT_TRUE(zel::base::escaped_char_starts("").empty());
    // A backslash that starts no escape is a character of its own.
    EXPECT_EQ(zel::base::escaped_char_starts(R"(\u{1234567}\)").size(), 12u);
    // On a screen, a typed backslash is one.
    EXPECT_EQ(zel::base::escaped_char_starts(escape_for_display(R"(\n\u{3164})")),
              (std::vector<std::size_t>{0, 2, 3, 5, 6, 7, 8, 9, 10, 11}));
}

// A cut between two shown characters never splits an escape, and knows how
// many characters of the text it leaves out, a run of blanks shown once
// counting whole.
TEST(DisplayForm, AnEscapeIsOneCharacterAndTheCountIsOfTheText) {
    const zel::base::DisplayText shown =
        zel::base::display_form("a\u3164b\n\\çé\u200B   x" + std::string(40, ' ') + "y");
    EXPECT_EQ(shown.text, R"(a\u{3164}b\n\\çé\u{200b} x y)");
    EXPECT_EQ(shown.starts,
              (std::vector<std::size_t>{0, 1, 9, 10, 12, 14, 16, 18, 26, 27, 28, 29}));
    EXPECT_EQ(shown.sources, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 52}));
    EXPECT_EQ(shown.source_chars, 53u);
    EXPECT_EQ(shown.source_between(9, 12), 42u);  // "x", the forty spaces and "y"
    EXPECT_EQ(shown.source_between(0, 12), 53u);
    EXPECT_EQ(shown.source_between(5, 5), 0u);
    EXPECT_TRUE(zel::base::display_form("").starts.empty());
    // A typed backslash is a character of its own.
    EXPECT_EQ(zel::base::display_form(R"(\u{1234567}\)").starts.size(), 12u);
}

// A text that types an escape never shows as the text that holds the
// character, nor a typed "\n" as a line break; the log keeps its own form.
TEST(EscapeForDisplay, ATypedEscapeNeverReadsAsTheHostsEscape) {
    struct Case {
        std::string_view typed;
        std::string_view real;
    };
    const Case cases[] = {
        {R"(Banco\u{3164}Oficial)", "Banco\u3164Oficial"},
        {R"(Ana\nE-mail)", "Ana\nE-mail"},
        {R"(a\tb\0c\rd)", std::string_view("a\tb\0c\rd", 7)},
        {R"(x\u{202e}y)", "x\u202Ey"},
        {R"(\\)", "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_NE(escape_for_display(c.typed), escape_for_display(c.real));
        EXPECT_EQ(escape_controls(c.typed), c.typed);
    }
    EXPECT_EQ(escape_for_display(R"(Banco\u{3164}Oficial)"), R"(Banco\\u{3164}Oficial)");
    EXPECT_EQ(escape_for_display("Banco\u3164Oficial"), R"(Banco\u{3164}Oficial)");
}

}  // namespace
