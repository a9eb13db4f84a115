/*
 * Holds a window's content as plain values: a View lists shapes, text blocks and buttons, each
 * placed by its own Rect. Shape is a closed variant, so a painter visits it and picks the drawing
 * by the alternative held. Nothing here checks a value or keeps state.
 */
#pragma once
// Stand-in for the view records until the library's view header lands; the
// painter and the measurer are written against these names.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zel::gui_bridge {

// font_spec in fonts.cpp uses a role's number as its index into kRoles, so the order here must
// match the rows there.
enum class FontRole : std::uint8_t {
    Body = 0, BodyBold, Small, SmallBold, CodeLarge, CodeMedium, Code,
    Title, Heading, Brand, BrandBold, Caption, ButtonText, LogoLetter,
};

using Colour = std::uint32_t;  // 0xRRGGBB

// Right and bottom are exclusive: left 10 and right 30 make 20 pixels, and the painter skips a
// rectangle whose right is not beyond its left.
struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct FillRect { Rect rect; Colour colour = 0; };
struct RoundRect { std::optional<Colour> border; Rect rect; std::int32_t radius = 0; Colour fill = 0; };
struct Ellipse { Rect rect; Colour colour = 0; };
struct LogoMark { Rect rect; };
struct Label { std::string text; Rect rect; Colour colour = 0; std::uint8_t alignment = 0; FontRole font = FontRole::Body; };
using Shape = std::variant<FillRect, RoundRect, Ellipse, LogoMark, Label>;

struct TextBlock {
    std::string text;
    Rect rect;
    Colour text_colour = 0;
    Colour background = 0;
    bool countdown = false;
    bool centred = false;
    FontRole font = FontRole::Body;
};

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Danger = 2 };

struct ButtonSpec {
    std::string label;
    Rect rect;
    std::uint32_t id = 0;
    Colour background = 0xFFFFFF;
    ButtonStyle style = ButtonStyle::Primary;
};

struct View {
    std::string title;
    std::vector<Shape> shapes;
    std::vector<TextBlock> texts;
    std::vector<ButtonSpec> buttons;
    // A button's id, not its position in the list.
    std::optional<std::uint32_t> focus;
    std::int32_t height = 0;
};

struct TextSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const TextSize&, const TextSize&) = default;
};

}  // namespace zel::gui_bridge
