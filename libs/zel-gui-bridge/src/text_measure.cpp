#include "zel/gui_bridge/text_measure.hpp"

#include "text_engine.hpp"

namespace zel::gui_bridge {

TextSize measure_text(FontRole role, std::uint32_t dpi, std::string_view text) {
    return detail::layout_size(detail::text_layout(role, dpi, text, detail::Wrap::SingleLine, 0, false));
}

TextSize measure_wrapped(FontRole role, std::uint32_t dpi, std::string_view text,
                         std::int32_t width) {
    const std::string_view measured = text.empty() ? std::string_view(" ") : text;
    return detail::layout_size(
        detail::text_layout(role, dpi, measured, detail::Wrap::Words, width, false));
}

}  // namespace zel::gui_bridge
