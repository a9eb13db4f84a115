#pragma once
// Measuring text in the windows' fonts (pango over the pinned faces). Runs on
// the calling thread's own text engine; results are whole pixels.

#include <cstdint>
#include <string_view>

#include "zel/gui_bridge/view_seam.hpp"

namespace zel::gui_bridge {

// The text on one line: its advance width and the line's height. An empty
// text is as high as one line and 0 wide. A dpi of 0 counts as 96.
TextSize measure_text(FontRole role, std::uint32_t dpi, std::string_view text);

// The text word-wrapped at `width` pixels (a width below 1 counts as 1; a
// word longer than a line breaks between characters): the widest line and
// the height of all lines. An empty text is measured as one space.
TextSize measure_wrapped(FontRole role, std::uint32_t dpi, std::string_view text,
                         std::int32_t width);

}  // namespace zel::gui_bridge
