#include "zel/gui_bridge/pango_measurer.hpp"

#include "text_engine.hpp"

namespace zel::gui_bridge {

TextSize PangoMeasurer::line_size(FontRole role, std::uint32_t dpi, std::string_view text) {
    return detail::layout_size(
        detail::text_layout(role, dpi, text, detail::Wrap::SingleLine, 0, false));
}

TextSize PangoMeasurer::wrapped_size(FontRole role, std::uint32_t dpi, std::string_view text,
                                     std::int32_t width) {
    // The engine itself measures an empty text as one line, and a width
    // below 1 as 1, for callers that reach it without the interface's rules.
    return detail::layout_size(detail::text_layout(role, dpi, text.empty() ? " " : text,
                                                   detail::Wrap::Words, width, false));
}

std::int32_t PangoMeasurer::wrapped_line_count(FontRole role, std::uint32_t dpi,
                                               std::string_view text, std::int32_t width) {
    return pango_layout_get_line_count(detail::text_layout(role, dpi, text.empty() ? " " : text,
                                                           detail::Wrap::Words, width, false));
}

}  // namespace zel::gui_bridge
