#pragma once
// A window's content as our own records: the view's shapes painted behind
// its controls, a static per text block (a rectangle of wrapped text) and a
// button per button spec (a focusable, clickable rectangle that fires its
// command id). paint_window composes all of it into one ARGB32 image.
//
//     WindowPaint record = build_controls(view, width, dpi, &old_record);
//     ImageSurface picture = paint_window(&record, width, record.height);
//     // mouse:    press(record, x, y); ... if (auto id = release(record, x, y)) command(*id);
//     // keyboard: focus_next(record, shift); if (auto id = focused_command(record)) command(*id);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/gui_bridge/image_surface.hpp"
#include "zel/gui_bridge/view.hpp"

namespace zel::gui_bridge {

// Colours the painter fixes itself (0xRRGGBB).
inline constexpr Rgb kWindowBackground = 0xFFFFFF;
inline constexpr Rgb kDefaultLabelText = 0x1C2430;
inline constexpr Rgb kAccent = 0x2F5D8A;  // primary fill, focus ring, logo
inline constexpr Rgb kAccentPressed = 0x264D73;
inline constexpr Rgb kSecondaryPressed = 0xEEF1F5;
inline constexpr Rgb kSecondaryBorder = 0xCFD6DF;
inline constexpr Rgb kDanger = 0xA33A3A;
inline constexpr Rgb kDangerPressed = 0x862F2F;
inline constexpr Rgb kLogoArcs = 0x7FD1B9;

// A text block as a control: wrapped text at its rectangle's width, from its
// top edge, clipped to the rectangle, on its background colour.
struct StaticControl {
    std::string text;
    Rect rect;
    Rgb text_colour = kDefaultLabelText;
    Rgb background = kWindowBackground;
    bool centred = false;
    FontRole font = FontRole::Body;
};

struct ButtonControl {
    std::string label;
    Rect rect;
    std::uint32_t id = 0;
    Rgb background = kWindowBackground;  // what is behind the button
    ButtonStyle style = ButtonStyle::Primary;
};

// The paint record of one window, rebuilt whole for every new view.
struct WindowPaint {
    std::string title;
    std::vector<Shape> shapes;
    std::vector<StaticControl> statics;
    std::vector<ButtonControl> buttons;  // creation order is the tab order
    std::uint32_t dpi = 96;              // of the build; never 0
    std::int32_t width = 0;              // the client size the view asks for
    std::int32_t height = 0;
    std::optional<std::size_t> countdown;  // the static the countdown rewrites
    std::optional<std::size_t> focus;      // button with the keyboard focus
    std::optional<std::size_t> pressed;    // button held down
};

// The record of a view at `width` × the view's height. Statics and buttons
// follow the view's lists; the countdown is the last flagged block; the focus
// goes to the button whose id the view names, else stays on the button with
// the id that had it in `previous`, else nowhere. A dpi of 0 counts as 96.
WindowPaint build_controls(const View& view, std::int32_t width, std::uint32_t dpi,
                           const WindowPaint* previous = nullptr);

// The button under a client point (the last one created wins an overlap).
[[nodiscard]] std::optional<std::size_t> button_at(const WindowPaint& record, std::int32_t x,
                                                   std::int32_t y);

// Mouse down: the button under the point is held and takes the focus.
// Returns whether the picture changed.
bool press(WindowPaint& record, std::int32_t x, std::int32_t y);

// Mouse up: releases the held button; its command id when the point is still
// over it (a click), else none.
[[nodiscard]] std::optional<std::uint32_t> release(WindowPaint& record, std::int32_t x,
                                                   std::int32_t y);

// Tab / Shift+Tab: the focus moves to the next (previous) button, wrapping.
void focus_next(WindowPaint& record, bool backwards);

// Enter or Space: the command id of the focused button.
[[nodiscard]] std::optional<std::uint32_t> focused_command(const WindowPaint& record);

// Replaces the countdown static's text; false without a countdown static.
[[nodiscard]] bool set_countdown_text(WindowPaint& record, std::string text);

// The window's picture: max(width, 1) × max(height, 1) pixels, white, then
// the record's shapes, statics and buttons in their states. Without a record
// the window is white.
ImageSurface paint_window(const WindowPaint* record, std::int32_t width, std::int32_t height);

}  // namespace zel::gui_bridge
