/*
 * Draws a window's shapes, text blocks and buttons on a cairo context the caller owns. The three
 * entry points, paint_shapes, paint_static and draw_button, build on a few primitives for filled,
 * rounded and elliptical figures and single lines of text. All text goes through the thread's one
 * shared layout, so each text is set, measured and shown before the next is prepared. Clips are
 * wrapped in save and restore, while colour, line width and current point carry over from one
 * primitive to the next.
 */
#include "painter.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>

#include "text_engine.hpp"

namespace zel::gui_bridge::detail {
namespace {

struct Pen {
    Rgb colour;
    std::int32_t width;  // as asked; drawn at least 1 pixel wide
};

void set_colour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, static_cast<double>((c >> 16) & 0xFF) / 255.0,
                         static_cast<double>((c >> 8) & 0xFF) / 255.0,
                         static_cast<double>(c & 0xFF) / 255.0);
}

// Reversed edges count as empty too, so callers never pass cairo a negative size.
bool empty(const Rect& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// Cairo intersects this with the clip in force, so it can only narrow; callers save before and
// restore after. The subtraction is in double because extreme 32-bit edges would overflow.
void clip_to(cairo_t* cr, const Rect& r) {
    cairo_rectangle(cr, r.left, r.top, static_cast<double>(r.right) - r.left,
                    static_cast<double>(r.bottom) - r.top);
    cairo_clip(cr);
}

void fill_rect(cairo_t* cr, const Rect& r, Rgb colour) {
    if (empty(r))
        return;
    set_colour(cr, colour);
    cairo_rectangle(cr, r.left, r.top, static_cast<double>(r.right) - r.left,
                    static_cast<double>(r.bottom) - r.top);
    cairo_fill(cr);
}

// A rectangle from (x0, y0) to (x1, y1) with corner ellipses of ew × eh.
void rounded_path(cairo_t* cr, double x0, double y0, double x1, double y1, double ew, double eh) {
    // ew and eh are diameters. Each radius stops at half the side: ew 24 on a box 20 wide gives
    // min(12, 10) = 10, so opposite corners meet without crossing.
    const double rx = std::min(ew / 2, (x1 - x0) / 2);
    const double ry = std::min(eh / 2, (y1 - y0) / 2);
    // Drops any current point left by earlier text, which the first arc would otherwise join with
    // a line.
    cairo_new_sub_path(cr);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        return;
    }
    // A unit circle scaled to rx by ry gives the elliptical corner. The scale is undone before the
    // caller strokes, so the pen keeps an even width.
    const auto corner = [&](double cx, double cy, double from, double to) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
    };
    constexpr double pi = std::numbers::pi;
    // Angles grow clockwise because y points down. Starting at the top right, each arc is joined
    // to the last by a straight edge, and closing the path adds the top one.
    corner(x1 - rx, y0 + ry, -pi / 2, 0);
    corner(x1 - rx, y1 - ry, 0, pi / 2);
    corner(x0 + rx, y1 - ry, pi / 2, pi);
    corner(x0 + rx, y0 + ry, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// The window system's rounded rectangle: the figure covers the pixels from
// left to right − 1; without a pen the fill stops one pixel short on the right
// and bottom; a pen of odd width lies on the figure's outer pixels, one of
// even width straddles its edge.
void round_rect(cairo_t* cr, const Rect& r, std::int32_t ew, std::int32_t eh,
                std::optional<Rgb> fill, std::optional<Pen> pen) {
    double x0 = r.left;
    double y0 = r.top;
    double x1 = r.right;
    double y1 = r.bottom;
    // The fill comes first so that the pen lies over its edge.
    if (fill) {
        const double shrink = pen ? 0.0 : 1.0;
        if (x1 - shrink > x0 && y1 - shrink > y0) {
            set_colour(cr, *fill);
            rounded_path(cr, x0, y0, x1 - shrink, y1 - shrink, ew, eh);
            cairo_fill(cr);
        }
    }
    if (pen) {
        const std::int32_t w = std::max(pen->width, 1);
        // For edges 10 and 20, a pen of 1 runs from 10.5 to 19.5 and inks exactly 10 to 20; a pen
        // of 2 runs on 10 and inks 9 to 11.
        const double off = (w % 2) ? 0.5 : 0.0;
        if (x1 - x0 > 2 * off && y1 - y0 > 2 * off) {
            set_colour(cr, pen->colour);
            cairo_set_line_width(cr, w);
            // The diameters shrink by the same 2 × off as the box, which keeps the corners
            // concentric with the fill's.
            rounded_path(cr, x0 + off, y0 + off, x1 - off, y1 - off, ew - 2 * off, eh - 2 * off);
            cairo_stroke(cr);
        }
    }
}

void ellipse(cairo_t* cr, const Rect& r, Rgb colour) {
    if (empty(r))
        return;
    set_colour(cr, colour);
    cairo_save(cr);
    cairo_translate(cr, (static_cast<double>(r.left) + r.right) / 2,
                    (static_cast<double>(r.top) + r.bottom) / 2);
    cairo_scale(cr, (static_cast<double>(r.right) - r.left) / 2,
                (static_cast<double>(r.bottom) - r.top) / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_restore(cr);
    cairo_fill(cr);
}

enum class HAlign { Left, Centre, Right };

// One line of text, vertically centred in the rectangle, clipped to it.
void single_line(cairo_t* cr, const Rect& r, std::string_view text, FontRole role,
                 std::uint32_t dpi, Rgb colour, HAlign align) {
    if (empty(r))
        return;
    // The layout belongs to the engine and the next text_layout call rewrites it, so it must be
    // shown before then.
    PangoLayout* layout = text_layout(role, dpi, text, Wrap::SingleLine, 0, false);
    const TextSize size = layout_size(layout);
    const std::int64_t w = static_cast<std::int64_t>(r.right) - r.left;
    const std::int64_t h = static_cast<std::int64_t>(r.bottom) - r.top;
    std::int64_t x = r.left;
    // Text wider than the box starts left of it: width 50 and text 70 give an offset of -10, and
    // the clip trims both ends.
    if (align == HAlign::Centre)
        x = r.left + (w - size.width) / 2;
    if (align == HAlign::Right)
        x = static_cast<std::int64_t>(r.right) - size.width;
    const std::int64_t y = r.top + (h - size.height) / 2;
    cairo_save(cr);
    clip_to(cr, r);
    set_colour(cr, colour);
    cairo_move_to(cr, static_cast<double>(x), static_cast<double>(y));
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

// Every part is a proportion of the rectangle's width; its height only bounds the background.
void paint_logo(cairo_t* cr, const Rect& r, std::uint32_t dpi) {
    const double s = static_cast<double>(r.right) - r.left;
    const auto P = [s](double k) { return logo_part(s, k); };
    // Background: the window system's pen-less rounded square stops one
    // pixel short, so it is asked one pixel larger to cover the square.
    round_rect(cr, {r.left, r.top, r.right + 1, r.bottom + 1}, P(14), P(14), kAccent, std::nullopt);
    // The letter is sized from the square alone (its pixels already carry
    // the dpi), so the mark stays proportional at every dpi.
    (void)dpi;
    // A side of 37 gives 96 dpi, at which the letter's 12-point role is 120 × 96 / 720 = 16 pixels
    // high.
    const std::uint32_t side = r.right > r.left ? static_cast<std::uint32_t>(r.right - r.left) : 0;
    const std::uint32_t letter_dpi =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(side) * 96 / 37);
    // text_layout reads a dpi of 0 as 96, so a zero is passed as 1 to keep the letter tiny.
    single_line(cr, {r.left + P(5), r.top + P(5), r.left + P(23), r.top + P(27)}, "K",
                FontRole::LogoLetter, letter_dpi == 0 ? 1 : letter_dpi, 0xFFFFFF, HAlign::Centre);
    // Two signal arcs: the upper-right quarter of two circles.
    const double cx = r.left + P(22);
    const double cy = r.top + P(11);
    set_colour(cr, kLogoArcs);
    cairo_set_line_width(cr, std::max(1, P(1.8)));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // At a side of 32 the radii round to 5 and 8. At 3 pixels the inner one rounds to 0 and is
    // skipped.
    for (double k : {4.5, 7.5}) {
        const double radius = P(k);
        if (radius <= 0)
            continue;
        cairo_new_sub_path(cr);
        // Runs from the right (0) back to the top (-π/2); the plain cairo_arc would go the long
        // way round through the other three quarters.
        cairo_arc_negative(cr, cx, cy, radius, 0, -std::numbers::pi / 2);
        cairo_stroke(cr);
    }
    // The cap is context state that later strokes would inherit, so cairo's default is put back.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
}

HAlign label_align(Align align) {
    return align == Align::Centre  ? HAlign::Centre
           : align == Align::Right ? HAlign::Right
                                   : HAlign::Left;
}

}  // namespace

// The product is taken in 64 bits and saturated. At 120 dpi, 3 becomes 360 / 96 = 3; at 72 dpi, 1
// becomes 0, which round_rect raises to 1 when it is a pen width.
std::int32_t scaled(std::int32_t n, std::uint32_t dpi) {
    const std::int64_t d = dpi == 0 ? 96 : dpi;
    const std::int64_t v = static_cast<std::int64_t>(n) * d / 96;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t logo_part(double size, double k) {
    const double v = std::round(size * k / 32.0);  // halves away from zero
    // Must precede the range tests: not-a-number fails both comparisons and would reach the cast,
    // which is undefined for it, as it is for values out of range.
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

// Shapes are drawn in list order, so a later one covers an earlier one.
void paint_shapes(cairo_t* cr, std::span<const Shape> shapes, std::uint32_t dpi) {
    for (const Shape& shape : shapes) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, FillRect>) {
                    fill_rect(cr, s.rect, s.colour);
                } else if constexpr (std::is_same_v<T, RoundRect>) {
                    std::optional<Pen> pen;
                    if (s.border)
                        pen = Pen{*s.border, 1};
                    // round_rect takes diameters, so a radius of 6 is passed as 12. A negative
                    // radius becomes 0, which gives square corners.
                    const std::int32_t e = static_cast<std::int32_t>(std::clamp<std::int64_t>(
                        2 * static_cast<std::int64_t>(s.radius), 0, INT32_MAX));
                    round_rect(cr, s.rect, e, e, s.fill, pen);
                } else if constexpr (std::is_same_v<T, Ellipse>) {
                    ellipse(cr, s.rect, s.colour);
                } else if constexpr (std::is_same_v<T, LogoMark>) {
                    paint_logo(cr, s.rect, dpi);
                } else {
                    single_line(cr, s.rect, s.text, s.font, dpi, s.colour, label_align(s.align));
                }
            },
            shape);
    }
}

void paint_static(cairo_t* cr, const StaticControl& control, std::uint32_t dpi) {
    const Rect& r = control.rect;
    if (empty(r))
        return;
    fill_rect(cr, r, control.background);
    PangoLayout* layout = text_layout(control.font, dpi, control.text, Wrap::Words,
                                      r.right - r.left, control.centred);
    // A block shorter than its text (the banner's one-line requester) ends
    // in an ellipsis rather than a cut line.
    const std::int32_t kept = limit_height(layout, r.bottom - r.top);
    // limit_height may have switched the layout to an ellipsis, so it has to run before the text
    // is shown.
    cairo_save(cr);
    clip_to(cr, r);
    if (kept < r.bottom - r.top && kept > 0)
        clip_to(cr, {r.left, r.top, r.right, r.top + kept});
    set_colour(cr, control.text_colour);
    cairo_move_to(cr, r.left, r.top);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

// Layers go from back to front: background, focus ring, body, label. The background is repainted
// in full, so a ring from an earlier state does not linger.
void draw_button(cairo_t* cr, const ButtonControl& button, bool pressed, bool focused,
                 std::uint32_t dpi) {
    const Rect& r = button.rect;
    if (empty(r))
        return;
    const std::int32_t one = scaled(1, dpi);
    fill_rect(cr, r, button.background);
    // At 96 dpi the ring's 2-pixel pen runs 1 pixel inside the button and inks pixels 0 to 2. The
    // body starts at 3, which leaves one pixel of background between them.
    if (focused) {
        round_rect(cr, {r.left + one, r.top + one, r.right - one, r.bottom - one}, scaled(16, dpi),
                   scaled(16, dpi), std::nullopt, Pen{kAccent, scaled(2, dpi)});
    }
    Rgb fill = kDanger;
    Rgb text = 0xFFFFFF;
    Pen outline{0, 1};
    switch (button.style) {
        case ButtonStyle::Primary:
            fill = pressed ? kAccentPressed : kAccent;
            // An outline in the fill's own colour gives the body its full size, since a fill
            // without a pen stops a pixel short.
            outline = {fill, 1};
            break;
        case ButtonStyle::Secondary:
            fill = pressed ? kSecondaryPressed : 0xFFFFFF;
            text = kDefaultLabelText;
            outline = {focused ? kAccent : kSecondaryBorder, one};
            break;
        default:
            fill = pressed ? kDangerPressed : kDanger;
            outline = {fill, 1};
            break;
    }
    // On a button too small for the inset the body's edges cross, and both round_rect and
    // single_line then draw nothing.
    const std::int32_t inset = scaled(3, dpi);
    const Rect body{r.left + inset, r.top + inset, r.right - inset, r.bottom - inset};
    round_rect(cr, body, scaled(12, dpi), scaled(12, dpi), fill, outline);
    single_line(cr, body, button.label, FontRole::ButtonText, dpi, text, HAlign::Centre);
}

}  // namespace zel::gui_bridge::detail
