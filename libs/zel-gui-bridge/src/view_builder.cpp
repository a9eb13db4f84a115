#include "zel/gui_bridge/view_builder.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "zel/base/utf8.hpp"

namespace zel::gui_bridge {
std::int32_t px32(Px value) {
    return static_cast<std::int32_t>(std::clamp<Px>(value, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()));
}

Rect make_rect(Px left, Px top, Px right, Px bottom) {
    return Rect{px32(left), px32(top), px32(right), px32(bottom)};
}

std::string display_text(std::string_view text) {
    if (base::is_valid_utf8(text)) {
        return std::string(text);
    }
    return base::utf8_lossy(text);
}

ViewBuilder::ViewBuilder(TextMeasurer& measurer, std::uint32_t dpi, std::int32_t width,
                         Language language)
    : measurer_(&measurer), dpi_(dpi == 0 ? 96 : dpi), width_(width), language_(language) {}

std::string_view ViewBuilder::tr(std::string_view key) const {
    return gui_bridge::tr(language_, key);
}

TextSize ViewBuilder::measure_text(FontRole font, std::string_view text) const {
    return measurer_->measure_text(font, dpi_, text);
}

TextSize ViewBuilder::measure_wrapped(FontRole font, std::string_view text, Px width) const {
    return measurer_->measure_wrapped(font, dpi_, text, px32(width));
}

Px ViewBuilder::add_text(std::string_view text, FontRole font, Rgb colour, Rgb background, Px x,
                         Px y, Px width) {
    return add_text(text, font, colour, background, x, y, width, false);
}

Px ViewBuilder::add_text(std::string_view text, FontRole font, Rgb colour, Rgb background, Px x,
                         Px y, Px width, bool countdown) {
    std::string shown = display_text(text);
    const Px h = measure_wrapped(font, shown, width).height;
    texts_.push_back(TextBlock{std::move(shown), make_rect(x, y, x + width, y + h + u(2)), colour,
                               background, countdown, false, font});
    return h + u(2);
}

Px ViewBuilder::add_button(std::uint32_t id, std::string_view label, ButtonStyle style, Px x,
                           Px y) {
    std::string shown = display_text(label);
    const Px width = std::max<Px>(u(48) + measure_text(FontRole::ButtonText, shown).width, u(116));
    buttons_.push_back(ButtonSpec{std::move(shown), make_rect(x, y, x + width, y + u(46)), id,
                                  colour::kWhite, style});
    return width;
}

void ViewBuilder::add_footer(std::string_view text, Rgb colour, Px height) {
    const Px h = measure_wrapped(FontRole::Small, text, width_ - u(48)).height;
    const Px top = height - u(2) - u(28) - h;
    shapes_.push_back(FillRect{make_rect(0, top, width_, height), colour::kPanel});
    shapes_.push_back(FillRect{make_rect(0, top, width_, top + 1), colour::kLine});
    add_text(text, FontRole::Small, colour, colour::kPanel, u(24), top + u(14), width_ - u(48));
}

Px ViewBuilder::draw_brand_header(bool with_app_label) {
    const Px logo_top = (u(56) - u(28)) / 2;
    shapes_.push_back(LogoMark{make_rect(u(24), logo_top, u(24) + u(28), logo_top + u(28))});
    Px x = u(24) + u(28) + u(10);
    for (const auto& [text, font, ink] :
         {std::tuple{kProductName, FontRole::BrandBold, colour::kInk},
          std::tuple{kBrandSecondRun, FontRole::Brand, colour::kMuted}}) {
        const Px w = measure_text(font, text).width;
        shapes_.push_back(
            Label{std::string(text), make_rect(x, 0, x + w, u(56)), ink, Align::Left, font});
        x += w;
    }
    if (with_app_label) {
        shapes_.push_back(Label{std::string(tr("app.pv")),
                                make_rect(width_ / 2, 0, width_ - u(24), u(56)), colour::kMuted,
                                Align::Right, FontRole::Caption});
    }
    shapes_.push_back(FillRect{make_rect(0, u(56), width_, u(56) + 1), colour::kLine});
    return u(56) + 1;
}

void ViewBuilder::add_shapes_in_front(std::vector<Shape> shapes) {
    shapes_.insert(shapes_.begin(), std::make_move_iterator(shapes.begin()),
                   std::make_move_iterator(shapes.end()));
}

View ViewBuilder::finish(std::string title, std::optional<std::uint32_t> focus, Px height) {
    return View{std::move(title),
                std::exchange(shapes_, {}),
                std::exchange(texts_, {}),
                std::exchange(buttons_, {}),
                focus,
                px32(height)};
}

}  // namespace zel::gui_bridge
