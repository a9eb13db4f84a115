#pragma once
// One laid-out screen of a window, in device pixels for one DPI and one
// client width: shapes painted in order over white, word-wrapped text
// blocks, owner-drawn buttons with command ids, the focused button and the
// client height. Lengths are given at 96 dpi ("units") and scaled per
// constant with integer division.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zel/gui_bridge/font_role.hpp"

namespace zel::gui_bridge {

// 24-bit 0xRRGGBB.
using Rgb = std::uint32_t;

namespace colour {
inline constexpr Rgb kInk = 0x1C2430;     // titles, values
inline constexpr Rgb kMuted = 0x4A5566;   // labels, secondary lines
inline constexpr Rgb kWhite = 0xFFFFFF;   // background
inline constexpr Rgb kPanel = 0xEEF1F5;   // chips, footer band, hint box
inline constexpr Rgb kLine = 0xCFD6DF;    // dividers and borders
inline constexpr Rgb kAccent = 0x2F5D8A;  // card band, access code
inline constexpr Rgb kWarningPanel = 0xFFF6E0;
inline constexpr Rgb kWarningText = 0x7F5300;
inline constexpr Rgb kRed = 0xA33A3A;    // session dot, offline dot
inline constexpr Rgb kGreen = 0x2E6B4A;  // online dot
inline constexpr Rgb kTeal = 0x7FD1B9;   // Parvel status dot and hint bar
}  // namespace colour

// Command ids of the views' buttons.
inline constexpr std::uint32_t kCmdRefuse = 101;
inline constexpr std::uint32_t kCmdAllow = 102;
inline constexpr std::uint32_t kCmdEndSession = 103;
inline constexpr std::uint32_t kCmdClose = 104;

// Client widths in units: the main window and the session indicator.
inline constexpr std::int32_t kMainWidthUnits = 440;
inline constexpr std::int32_t kIndicatorWidthUnits = 400;

// n units in pixels at `dpi` (0 counts as 96), truncating.
std::int32_t scale_units(std::int32_t units, std::uint32_t dpi);

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct FillRect {
    Rect rect;
    Rgb colour = 0;
    friend bool operator==(const FillRect&, const FillRect&) = default;
};

// Corner ellipses are twice the radius; a border is a 1-pixel pen.
struct RoundRect {
    std::optional<Rgb> border;
    Rect rect;
    std::int32_t radius = 0;
    Rgb fill = 0;
    friend bool operator==(const RoundRect&, const RoundRect&) = default;
};

// Filled and outlined in its colour.
struct Ellipse {
    Rect rect;
    Rgb colour = 0;
    friend bool operator==(const Ellipse&, const Ellipse&) = default;
};

// The product's logo mark in its square.
struct LogoMark {
    Rect rect;
    friend bool operator==(const LogoMark&, const LogoMark&) = default;
};

enum class Align : std::uint8_t { Left = 0, Centre = 1, Right = 2 };

// One line of text, vertically centred in its rect.
struct Label {
    std::string text;
    Rect rect;
    Rgb colour = 0;
    Align align = Align::Left;
    FontRole font = FontRole::Body;
    friend bool operator==(const Label&, const Label&) = default;
};

// In kind order: FillRect 0, RoundRect 1, Ellipse 2, LogoMark 3, Label 4.
using Shape = std::variant<FillRect, RoundRect, Ellipse, LogoMark, Label>;

// A static text control with word wrap at its rect.
struct TextBlock {
    std::string text;
    Rect rect;
    Rgb colour = 0;
    Rgb background = 0;
    bool countdown = false;  // the label the consent countdown rewrites
    bool centred = false;
    FontRole font = FontRole::Body;
    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Danger = 2 };

// An owner-drawn button that fires its command id.
struct ButtonSpec {
    std::string label;
    Rect rect;
    std::uint32_t id = 0;
    Rgb background = 0;  // the colour behind the button
    ButtonStyle style = ButtonStyle::Primary;
    friend bool operator==(const ButtonSpec&, const ButtonSpec&) = default;
};

struct View {
    std::string title;
    std::vector<Shape> shapes;
    std::vector<TextBlock> texts;
    std::vector<ButtonSpec> buttons;
    std::optional<std::uint32_t> focus;  // command id of the focused button
    std::int32_t height = 0;             // client height; the width is the builder's
    friend bool operator==(const View&, const View&) = default;
};

// Whether the window on screen can keep its controls for `b`.
bool views_equal(const View& a, const View& b);

}  // namespace zel::gui_bridge
