#pragma once
// How the view builders learn the size of a text in one of the interface's
// fonts at one DPI. The drawing layer measures with the real fonts; tests
// use a deterministic fake.

#include <cstdint>
#include <string_view>

#include "zel/gui_bridge/font_role.hpp"

namespace zel::gui_bridge {

struct TextSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const TextSize&, const TextSize&) = default;
};

class TextMeasurer {
  public:
    virtual ~TextMeasurer() = default;

    // The text on one line. Invalid UTF-8 is measured with U+FFFD in place
    // of each bad byte.
    TextSize measure_text(FontRole role, std::uint32_t dpi, std::string_view text);
    // The text word-wrapped at `width` pixels. An empty text is measured as
    // one space, so its block keeps one line's height; a width below 1 is 1.
    TextSize measure_wrapped(FontRole role, std::uint32_t dpi, std::string_view text,
                             std::int32_t width);
    // The number of lines the text takes so wrapped, under the same rules:
    // lines of another face are no taller or lower than they are drawn.
    std::int32_t wrapped_lines(FontRole role, std::uint32_t dpi, std::string_view text,
                               std::int32_t width);

  protected:
    // Backends see valid UTF-8, a non-empty text for the wrapped form and a
    // width of at least 1; a negative size they return reads as 0.
    virtual TextSize line_size(FontRole role, std::uint32_t dpi, std::string_view text) = 0;
    virtual TextSize wrapped_size(FontRole role, std::uint32_t dpi, std::string_view text,
                                  std::int32_t width) = 0;
    // At least 1.
    virtual std::int32_t wrapped_line_count(FontRole role, std::uint32_t dpi, std::string_view text,
                                            std::int32_t width) = 0;
};

}  // namespace zel::gui_bridge
