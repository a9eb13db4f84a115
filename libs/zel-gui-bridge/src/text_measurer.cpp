#include "zel/gui_bridge/text_measurer.hpp"

#include <algorithm>
#include <string>

#include "zel/base/utf8.hpp"

namespace zel::gui_bridge {
namespace {

TextSize non_negative(TextSize size) {
    return {std::max(size.width, 0), std::max(size.height, 0)};
}

}  // namespace

TextSize TextMeasurer::measure_text(FontRole role, std::uint32_t dpi, std::string_view text) {
    if (!base::is_valid_utf8(text)) {
        return non_negative(line_size(role, dpi, base::utf8_lossy(text)));
    }
    return non_negative(line_size(role, dpi, text));
}

TextSize TextMeasurer::measure_wrapped(FontRole role, std::uint32_t dpi, std::string_view text,
                                       std::int32_t width) {
    width = std::max(width, 1);
    if (text.empty()) {
        return non_negative(wrapped_size(role, dpi, " ", width));
    }
    if (!base::is_valid_utf8(text)) {
        return non_negative(wrapped_size(role, dpi, base::utf8_lossy(text), width));
    }
    return non_negative(wrapped_size(role, dpi, text, width));
}

std::int32_t TextMeasurer::wrapped_lines(FontRole role, std::uint32_t dpi, std::string_view text,
                                         std::int32_t width) {
    width = std::max(width, 1);
    if (text.empty())
        return std::max(wrapped_line_count(role, dpi, " ", width), 1);
    if (!base::is_valid_utf8(text))
        return std::max(wrapped_line_count(role, dpi, base::utf8_lossy(text), width), 1);
    return std::max(wrapped_line_count(role, dpi, text, width), 1);
}

}  // namespace zel::gui_bridge
