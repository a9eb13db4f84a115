#include "zel/gui_bridge/window_paint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zel::gui_bridge {
namespace {

constexpr Rgb kWhite = 0xFFFFFF;

// Pixels in the rectangle that are not `background`.
int ink(const ImageSurface& s, Rect r, Rgb background) {
    int n = 0;
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
        for (std::int32_t x = r.left; x < r.right; ++x) {
            if (s.rgb(x, y) != background) ++n;
        }
    }
    return n;
}

View three_buttons(std::uint32_t dpi) {
    const auto u = [dpi](std::int32_t n) { return static_cast<std::int32_t>(n * static_cast<std::int64_t>(dpi) / 96); };
    View v;
    v.title = "KESTO";
    v.height = u(100);
    v.buttons = {
        {"Recusar", {u(10), u(20), u(130), u(66)}, 101, kWhite, ButtonStyle::Secondary},
        {"Permitir", {u(140), u(20), u(260), u(66)}, 102, kWhite, ButtonStyle::Primary},
        {"Encerrar", {u(270), u(20), u(390), u(66)}, 103, kWhite, ButtonStyle::Danger},
    };
    return v;
}

TEST(PaintWindow, EmptyAndMissingRecordsPaintWhite) {
    const ImageSurface none = paint_window(nullptr, 40, 30);
    EXPECT_EQ(none.width(), 40);
    EXPECT_EQ(ink(none, {0, 0, 40, 30}, kWhite), 0);
    WindowPaint record = build_controls(three_buttons(96), 400, 96);
    const ImageSurface zero = paint_window(&record, 0, 0);
    EXPECT_EQ(zero.width(), 1);
    EXPECT_EQ(zero.height(), 1);
    EXPECT_EQ(zero.argb(0, 0), 0xFFFFFFFFu);
    const ImageSurface negative = paint_window(&record, -5, -7);
    EXPECT_EQ(negative.width(), 1);
    const ImageSurface huge = paint_window(nullptr, 10, 1 << 30);
    EXPECT_EQ(huge.height(), kMaxSurfaceSide);
}

TEST(PaintWindow, ButtonStylesAndStates) {
    WindowPaint record = build_controls(three_buttons(96), 400, 96);
    const std::int32_t mid = 43;  // vertical middle of the buttons
    // Fill colours, sampled left of the centred label.
    const auto body = [&](const ImageSurface& s, std::size_t i) {
        return s.rgb(record.buttons[i].rect.left + 8, mid);
    };
    ImageSurface s = paint_window(&record, 400, 100);
    EXPECT_EQ(body(s, 0), 0xFFFFFFu);
    EXPECT_EQ(body(s, 1), kAccent);
    EXPECT_EQ(body(s, 2), kDanger);
    // Outlines: 3 px inside the rectangle at 96 dpi.
    EXPECT_EQ(s.rgb(13, mid), kSecondaryBorder);
    EXPECT_EQ(s.rgb(12, mid), kWhite);
    EXPECT_EQ(s.rgb(143, mid), kAccent);
    EXPECT_EQ(s.rgb(142, mid), kWhite);
    // Labels are drawn in the middle.
    EXPECT_GT(ink(s, {40, 30, 100, 56}, kWhite), 20);
    EXPECT_GT(ink(s, {170, 30, 230, 56}, kAccent), 20);

    for (std::size_t i = 0; i < 3; ++i) {
        record.pressed = i;
        s = paint_window(&record, 400, 100);
        const Rgb want[] = {kSecondaryPressed, kAccentPressed, kDangerPressed};
        EXPECT_EQ(body(s, i), want[i]) << i;
    }
    record.pressed.reset();

    // The focus ring: 2 px at the rectangle's edge, a 1 px gap, then the body
    // (whose secondary outline turns accent).
    record.focus = 0;
    s = paint_window(&record, 400, 100);
    EXPECT_EQ(s.rgb(10, mid), kAccent);
    EXPECT_EQ(s.rgb(11, mid), kAccent);
    EXPECT_EQ(s.rgb(12, mid), kWhite);
    EXPECT_EQ(s.rgb(13, mid), kAccent);
    EXPECT_EQ(s.rgb(14, mid), kWhite);
    EXPECT_EQ(s.rgb(129, mid), kAccent);
    EXPECT_EQ(s.rgb(128, mid), kAccent);
    EXPECT_EQ(s.rgb(127, mid), kWhite);
    EXPECT_EQ(s.rgb(70, 20), kAccent);  // top edge
    EXPECT_EQ(s.rgb(70, 21), kAccent);
    EXPECT_EQ(s.rgb(70, 22), kWhite);
    // The other buttons show no ring.
    EXPECT_EQ(s.rgb(140, mid), kWhite);
    EXPECT_EQ(s.rgb(270, mid), kWhite);
}

TEST(PaintWindow, DecorationsDoubleAt192Dpi) {
    WindowPaint record = build_controls(three_buttons(192), 800, 192);
    record.focus = 0;
    const ImageSurface s = paint_window(&record, 800, 200);
    const std::int32_t mid = 86;
    for (std::int32_t x = 20; x < 24; ++x) EXPECT_EQ(s.rgb(x, mid), kAccent) << x;  // ring
    EXPECT_EQ(s.rgb(24, mid), kWhite);
    // A 2 px outline on the body's 6 px inset, straddling its edge.
    EXPECT_EQ(s.rgb(25, mid), kAccent);
    EXPECT_EQ(s.rgb(26, mid), kAccent);
    EXPECT_EQ(s.rgb(27, mid), kWhite);
    EXPECT_EQ(s.rgb(280 + 6 + 16, mid), kAccent);  // primary body
}

TEST(PaintWindow, ShapesPaintInOrder) {
    View v;
    v.height = 120;
    v.shapes = {
        FillRect{{0, 0, 200, 120}, 0xEEF1F5},
        RoundRect{std::nullopt, {20, 10, 180, 110}, 10, kAccent},
        RoundRect{kSecondaryBorder, {20, 14, 180, 110}, 10, kWhite},
        FillRect{{21, 14, 179, 24}, kWhite},
        Ellipse{{100, 60, 110, 70}, 0x2E6B4A},
        LogoMark{{30, 40, 58, 68}},
        Label{"Direita", {60, 70, 170, 100}, 0x1C2430, Align::Right, FontRole::Body},
    };
    const WindowPaint record = build_controls(v, 200, 96);
    const ImageSurface s = paint_window(&record, 200, 120);
    EXPECT_EQ(s.rgb(5, 5), 0xEEF1F5u);
    // The accent band shows 4 px above the white card, whose top is flat.
    for (std::int32_t y = 10; y < 14; ++y) EXPECT_EQ(s.rgb(100, y), kAccent) << y;
    EXPECT_EQ(s.rgb(100, 14), kWhite);
    EXPECT_EQ(s.rgb(20, 60), kSecondaryBorder);
    EXPECT_EQ(s.rgb(179, 60), kSecondaryBorder);
    EXPECT_EQ(s.rgb(178, 60), kWhite);
    EXPECT_EQ(s.rgb(105, 65), 0x2E6B4Au);
    // The logo: accent square, a white letter, teal arcs upper right.
    EXPECT_EQ(s.rgb(31, 54), kAccent);
    EXPECT_GT(ink(s, {35, 45, 47, 63}, kAccent), 10);
    int teal = 0;
    for (std::int32_t y = 40; y < 54; ++y) {
        for (std::int32_t x = 44; x < 58; ++x) teal += s.rgb(x, y) == kLogoArcs;
    }
    EXPECT_GT(teal, 5);
    // A right-aligned label inks only the right part of its rectangle.
    EXPECT_EQ(ink(s, {60, 70, 110, 100}, kWhite), 0);
    EXPECT_GT(ink(s, {110, 70, 170, 100}, kWhite), 20);
}

TEST(PaintWindow, StaticsAreClippedAndColoured) {
    View v;
    v.height = 100;
    v.texts = {
        {"um texto longo que não cabe no bloco pequeno de jeito nenhum", {10, 10, 60, 30}, 0xA33A3A, 0xFFF6E0,
         false, false, FontRole::Body},
    };
    const WindowPaint record = build_controls(v, 200, 96);
    const ImageSurface s = paint_window(&record, 200, 100);
    EXPECT_EQ(s.rgb(59, 29), 0xFFF6E0u);  // the background fills the block
    EXPECT_GT(ink(s, {10, 10, 60, 30}, 0xFFF6E0), 10);
    // Nothing leaks outside the block.
    EXPECT_EQ(ink(s, {0, 30, 200, 100}, kWhite), 0);
    EXPECT_EQ(ink(s, {60, 0, 200, 100}, kWhite), 0);
    // Text pixels are the text colour or blends of it with the background.
    bool red = false;
    for (std::int32_t y = 10; y < 30; ++y) {
        for (std::int32_t x = 10; x < 60; ++x) red = red || s.rgb(x, y) == 0xA33A3Au;
    }
    EXPECT_TRUE(red);
}

TEST(Controls, RecordFollowsTheView) {
    View v = three_buttons(96);
    v.texts = {{"a", {0, 0, 10, 10}, 0, kWhite, true, false, FontRole::Small},
               {"b", {0, 10, 10, 20}, 0, kWhite, false, false, FontRole::Small},
               {"c", {0, 20, 10, 30}, 0, kWhite, true, false, FontRole::Small}};
    v.focus = 101;
    WindowPaint record = build_controls(v, 400, 0);
    EXPECT_EQ(record.dpi, 96u);
    EXPECT_EQ(record.height, 100);
    EXPECT_EQ(record.countdown, 2u);  // the later flagged block
    EXPECT_EQ(focused_command(record), 101u);
    EXPECT_TRUE(set_countdown_text(record, "Sem resposta em 59 s, o acesso é recusado."));
    EXPECT_EQ(record.statics[2].text, "Sem resposta em 59 s, o acesso é recusado.");

    // A focus that names no button keeps the one that had it.
    record.focus = 2;
    v.focus = 999;
    const WindowPaint rebuilt = build_controls(v, 400, 96, &record);
    EXPECT_EQ(focused_command(rebuilt), 103u);
    EXPECT_FALSE(build_controls(v, 400, 96).focus.has_value());
}

TEST(Controls, ClicksAndKeysFireCommandIds) {
    WindowPaint record = build_controls(three_buttons(96), 400, 96);
    EXPECT_FALSE(press(record, 5, 5));  // not on a button
    EXPECT_TRUE(press(record, 200, 40));
    EXPECT_EQ(record.pressed, 1u);
    EXPECT_EQ(focused_command(record), 102u);
    EXPECT_EQ(release(record, 210, 50), 102u);
    EXPECT_FALSE(record.pressed.has_value());
    // Dragged off before the release: no click.
    press(record, 20, 40);
    EXPECT_EQ(release(record, 200, 40), std::nullopt);
    EXPECT_EQ(release(record, 20, 40), std::nullopt);  // nothing held
    // Tab order is creation order, wrapping both ways.
    record.focus.reset();
    focus_next(record, false);
    EXPECT_EQ(focused_command(record), 101u);
    focus_next(record, true);
    EXPECT_EQ(focused_command(record), 103u);
    focus_next(record, false);
    EXPECT_EQ(focused_command(record), 101u);
    WindowPaint empty;
    focus_next(empty, false);
    EXPECT_EQ(focused_command(empty), std::nullopt);
    EXPECT_FALSE(set_countdown_text(empty, "x"));
}

}  // namespace
}  // namespace zel::gui_bridge
