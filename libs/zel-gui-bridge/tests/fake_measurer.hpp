#pragma once
// A measurer with round numbers, so that layouts can be checked to the
// pixel by hand: every character (code point) of a role is as wide as the
// role's advance, every line as high as its line height, both scaled by
// dpi / 96. Wrapping breaks at any character, as many per line as fit.

#include <vector>

#include "zel/gui_bridge/text_measurer.hpp"

namespace zel::gui_bridge::testing {

struct FakeMetrics {
    std::int32_t advance = 0;
    std::int32_t line_height = 0;
};

// At 96 dpi: Body 7/20, BodyBold 8/21, Small 6/16, SmallBold 6/15,
// CodeLarge 20/44, CodeMedium 15/33, Code 7/17, Title 12/30, Heading 9/24,
// Brand 9/25, BrandBold 10/26, Caption 8/18, ButtonText 10/18, LogoLetter 10/20.
FakeMetrics fake_metrics(FontRole role, std::uint32_t dpi);

class FakeMeasurer final : public TextMeasurer {
  protected:
    TextSize line_size(FontRole role, std::uint32_t dpi, std::string_view text) override;
    TextSize wrapped_size(FontRole role, std::uint32_t dpi, std::string_view text,
                          std::int32_t width) override;
    std::int32_t wrapped_line_count(FontRole role, std::uint32_t dpi, std::string_view text,
                                    std::int32_t width) override;
};

// The number of code points of valid UTF-8.
std::int64_t code_points(std::string_view text);

}  // namespace zel::gui_bridge::testing
