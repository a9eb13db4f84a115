/*
 * Checks the Pango measurer against the installed fonts: the role table first, then single-line
 * and wrapped sizes, scaling and awkward input. Exact pixels are expected just for the font
 * heights; the text sizes are compared with one another or with loose bounds. The tests share one
 * measurer, except the last, which builds a second one on its own thread and expects the same
 * answer.
 */
#include "zel/gui_bridge/pango_measurer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zel/gui_bridge/fonts.hpp"

namespace zel::gui_bridge {
namespace {

PangoMeasurer m;  // one per thread that measures; this is the tests' thread

// front() is evaluated only when the expectation fails, which is when the list has an element to
// name.
TEST(Fonts, EveryPinnedFileLoads) {
    // The faces come from Debian packages that scripts/setup installs; a
    // missing one would silently change every layout.
    EXPECT_TRUE(missing_pinned_fonts().empty()) << missing_pinned_fonts().front();
}

TEST(Fonts, RoleTableGivesCharacterHeights) {
    struct Case {
        FontRole role;
        std::uint32_t dpi;
        std::int32_t px;
    };
    // Body is 110 tenths of a point: 11 x 96 / 72 = 14.67 is expected as 14, and 29.33 at 192 dpi
    // as 29, so the fraction is dropped rather than rounded. A dpi of 0 gives the same height as
    // 96.
    for (const Case& c : {Case{FontRole::Body, 96, 14}, Case{FontRole::CodeLarge, 96, 37},
                          Case{FontRole::Body, 0, 14}, Case{FontRole::Body, 192, 29},
                          Case{FontRole::SmallBold, 144, 18}, Case{FontRole::LogoLetter, 72, 12}}) {
        EXPECT_EQ(font_pixel_height(c.role, c.dpi), c.px)
            << static_cast<int>(c.role) << " at " << c.dpi;
    }
    EXPECT_EQ(font_spec(FontRole::Caption).weight, 600);
    EXPECT_EQ(font_spec(FontRole::Code).face, "Consolas");
    EXPECT_EQ(drawn_family("Consolas"), "DejaVu Sans Mono");
    EXPECT_EQ(drawn_family("Segoe UI"), "Open Sans");
    EXPECT_EQ(font_spec(static_cast<FontRole>(200)).size_tenths, 110);  // read as Body
}

TEST(Measure, FacesAreTheRightKind) {
    // The code face is monospaced, the interface face is not, and the
    // weights of the table are distinct faces.
    EXPECT_EQ(m.measure_text(FontRole::Code, 96, "iiiiiiii").width,
              m.measure_text(FontRole::Code, 96, "WWWWWWWW").width);
    EXPECT_LT(m.measure_text(FontRole::Body, 96, "iiiiiiii").width,
              m.measure_text(FontRole::Body, 96, "WWWWWWWW").width);
    const std::string text = "Permissões solicitadas para este computador";
    const auto regular = m.measure_text(FontRole::Body, 96, text).width;
    const auto bold = m.measure_text(FontRole::BodyBold, 96, text).width;
    EXPECT_LT(regular, bold);
    // Title must beat the bold body text, not just the regular one, so the three widths are
    // strictly ordered.
    EXPECT_GT(m.measure_text(FontRole::Title, 96, text).width, bold);
}

TEST(Measure, EmptyTextIsOneLineHigh) {
    const TextSize line = m.measure_text(FontRole::Body, 96, "Ag");
    EXPECT_GT(line.height, 14);
    EXPECT_LT(line.height, 30);
    // An empty text has no width but keeps the height of a line, so an empty value still holds its
    // row open in a layout.
    EXPECT_EQ(m.measure_text(FontRole::Body, 96, ""), (TextSize{0, line.height}));
    EXPECT_EQ(m.measure_wrapped(FontRole::Body, 96, "", 200).height, line.height);
    EXPECT_EQ(m.measure_wrapped(FontRole::Body, 96, "Ag", 200), line);
}

TEST(Measure, WrapsAtTheWidth) {
    const std::string text =
        "Foi pedido acesso não supervisionado; a política deste computador exige o seu aceite.";
    const TextSize one = m.measure_text(FontRole::Small, 96, text);
    const std::int32_t line = one.height;
    const TextSize wrapped = m.measure_wrapped(FontRole::Small, 96, text, 200);
    EXPECT_LE(wrapped.width, 200);
    EXPECT_GE(wrapped.height, 3 * line);
    // The wrapped height is a whole number of single-line heights, with no extra spacing between
    // lines.
    EXPECT_EQ(wrapped.height % line, 0);
    // Wide enough for one line: the single-line size.
    EXPECT_EQ(m.measure_wrapped(FontRole::Small, 96, text, one.width), one);
    // A word longer than the line breaks between characters.
    const TextSize word = m.measure_wrapped(FontRole::Body, 96, std::string(60, 'm'), 100);
    EXPECT_LE(word.width, 100);
    EXPECT_GT(word.height, line);
    // A width of 0 or below is 1 pixel.
    EXPECT_EQ(m.measure_wrapped(FontRole::Body, 96, "abc", 0), m.measure_wrapped(FontRole::Body, 96, "abc", 1));
    EXPECT_EQ(m.measure_wrapped(FontRole::Body, 96, "abc", -50), m.measure_wrapped(FontRole::Body, 96, "abc", 1));
}

TEST(Measure, ScalesWithDpi) {
    const TextSize at96 = m.measure_text(FontRole::Body, 96, "Sessão em andamento");
    const TextSize at192 = m.measure_text(FontRole::Body, 192, "Sessão em andamento");
    // Doubling the dpi need not double the width exactly, as glyph advances may be rounded at each
    // size; an eighth of the 96 dpi width is allowed.
    EXPECT_NEAR(at192.width, 2 * at96.width, at96.width / 8);
    EXPECT_NEAR(at192.height, 2 * at96.height, 3);
}

TEST(Measure, HostileTextsStayBounded) {
    struct Case {
        const char* what;
        std::string text;
    };
    std::string combining = "Z";
    // 1,200 marks on one letter: many code points, hardly any width.
    for (int i = 0; i < 400; ++i) combining += "\u0301\u0316\u0334";
    const Case cases[] = {
        {"huge", std::string(1 << 20, 'a')},
        {"right-to-left", "\u05e9\u05dc\u05d5\u05dd \u0645\u062d\u0645\u062f \u0639\u0644\u064a"},
        {"combining marks", combining},
        {"invalid UTF-8", std::string("Jo\xc3\x28o \xff\xfe\x80 da Silva")},
        {"NUL bytes", std::string("a\0b\0c", 5)},
        {"line breaks", "um\ndois\r\ntres"},
    };
    // The yardstick is a Body line although the wrapped text is BodyBold; the limit of 200 lines
    // is loose enough for that.
    const std::int32_t line = m.measure_text(FontRole::Body, 96, "Ag").height;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TextSize one = m.measure_text(FontRole::Body, 96, c.text);
        EXPECT_GE(one.width, 0);
        EXPECT_GT(one.height, 0);
        const TextSize wrapped = m.measure_wrapped(FontRole::BodyBold, 96, c.text, 290);
        EXPECT_LE(wrapped.width, 290);
        EXPECT_GT(wrapped.height, 0);
        // The cut at 4 KiB keeps even a megabyte on a bounded number of lines.
        EXPECT_LE(wrapped.height, 200 * line);
    }
}

TEST(Measure, EachThreadHasItsOwnEngine) {
    const TextSize here = m.measure_wrapped(FontRole::Caption, 120, "Código de acesso", 80);
    TextSize there;
    // The measurer is created inside the thread that uses it, and the join ends before `there` is
    // read, so the two threads don't race on the result.
    std::jthread([&] { PangoMeasurer own; there = own.measure_wrapped(FontRole::Caption, 120, "Código de acesso", 80); }).join();
    EXPECT_EQ(here, there);
}

}  // namespace
}  // namespace zel::gui_bridge
