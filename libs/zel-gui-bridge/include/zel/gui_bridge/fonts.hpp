#pragma once
// The windows' fonts: one table of roles, and the font files drawn for the
// faces the windows name. Everything drawn or measured goes through a private
// font configuration that holds only those files, so the layout never depends
// on what else the machine has installed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/gui_bridge/font_role.hpp"

namespace zel::gui_bridge {

struct FontSpec {
    std::string_view face;      // as the windows name it: "Segoe UI", "Consolas"
    std::int32_t size_tenths;   // tenths of a point
    std::int32_t weight;        // 400 normal, 600 semibold, 700 bold
};

// The role's row of the table; a value outside the table reads as Body.
FontSpec font_spec(FontRole role);

// Character height (em height) in pixels: size × dpi / 720, truncated; a dpi
// of 0 counts as 96.
std::int32_t font_pixel_height(FontRole role, std::uint32_t dpi);

// The family drawn for a face the windows name, from the pinned files.
std::string_view drawn_family(std::string_view face);

// The pinned font files, in the order they are loaded.
std::span<const std::string_view> pinned_font_files();

// The pinned files that could not be loaded (empty when all are there).
std::vector<std::string> missing_pinned_fonts();

}  // namespace zel::gui_bridge
