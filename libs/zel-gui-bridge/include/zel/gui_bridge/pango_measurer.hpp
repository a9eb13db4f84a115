#pragma once
// The text measurer of the real windows: pango over the pinned faces, on the
// calling thread's own text engine (the one the painter draws with, so a text
// is drawn exactly as it was measured). Results are whole pixels.

#include "zel/gui_bridge/text_measurer.hpp"

namespace zel::gui_bridge {

// One line: the advance width and the line's height (an empty text is as
// high as one line and 0 wide). Wrapped: word-wrapped at the width, a word
// longer than a line breaking between characters; the widest line and the
// height of all lines. A dpi of 0 counts as 96.
class PangoMeasurer final : public TextMeasurer {
  protected:
    TextSize line_size(FontRole role, std::uint32_t dpi, std::string_view text) override;
    TextSize wrapped_size(FontRole role, std::uint32_t dpi, std::string_view text,
                          std::int32_t width) override;
    std::int32_t wrapped_line_count(FontRole role, std::uint32_t dpi, std::string_view text,
                                    std::int32_t width) override;
};

}  // namespace zel::gui_bridge
