#pragma once
// The fixed set of fonts the interface draws in, by role. Faces, sizes and
// weights belong to the font table of the drawing layer.

#include <cstdint>

namespace zel::gui_bridge {

enum class FontRole : std::uint8_t {
    Body = 0,
    BodyBold = 1,
    Small = 2,
    SmallBold = 3,
    CodeLarge = 4,
    CodeMedium = 5,
    Code = 6,
    Title = 7,
    Heading = 8,
    Brand = 9,
    BrandBold = 10,
    Caption = 11,
    ButtonText = 12,
    LogoLetter = 13,
};

inline constexpr std::uint8_t kFontRoleCount = 14;

}  // namespace zel::gui_bridge
