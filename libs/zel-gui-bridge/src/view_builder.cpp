#include "zel/gui_bridge/view_builder.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "zel/base/control_escape.hpp"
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

std::string outside_text(std::string_view text) {
    // The escapes hold no character that needs one, and bad bytes come out
    // as U+FFFD: the result is valid UTF-8 that shows as itself.
    return base::escape_for_display(text);
}

namespace {

// No row holds more characters than this, at any width: a longer text is
// cut without measuring the rest of it.
constexpr std::size_t kMostRowChars = 1024;

// As many of the shown characters [0, end) as fit before `tail` (the
// ellipsis and what follows it), which is told how many characters of the
// text are left out up to `end`.
std::string cut_at_end(const base::DisplayText& shown, std::size_t end,
                       const std::function<bool(const std::string&)>& fits,
                       const std::function<std::string(std::size_t)>& tail) {
    const auto kept = [&](std::size_t chars) {
        return shown.text.substr(0, shown.starts[chars]) + tail(shown.source_between(chars, end));
    };
    std::size_t lo = 0;
    std::size_t hi = std::min(end - 1, kMostRowChars);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(kept(mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return kept(lo);
}

// `outside_row` and `outside_lines`: the text escaped and cut at its end,
// or an e-mail at the end of its name; `note` says how many characters of
// the text were left out, or is empty.
std::string cut_outside(std::string_view text, ViewBuilder::Cut cut,
                        const std::function<bool(const std::string&)>& fits,
                        const std::function<std::string(std::size_t)>& note) {
    const base::DisplayText shown = base::display_form(text);
    const std::size_t total = shown.starts.size();
    if (total == 0 || (total <= kMostRowChars && fits(shown.text)))
        return shown.text;
    const std::size_t sign =
        cut == ViewBuilder::Cut::KeepDomain ? shown.text.rfind('@') : std::string::npos;
    if (sign != std::string::npos && sign > 0) {
        // "@" shows only as itself, and never inside an escape.
        const std::size_t at = static_cast<std::size_t>(
            std::lower_bound(shown.starts.begin(), shown.starts.end(), sign) -
            shown.starts.begin());
        const std::string domain = shown.text.substr(sign);
        const auto with_domain = [&](std::size_t omitted) { return "…" + domain + note(omitted); };
        // Whenever the domain and the count fit, with none of the name.
        if (domain.size() <= 4 * kMostRowChars && fits(with_domain(shown.source_between(0, at))))
            return cut_at_end(shown, at, fits, with_domain);
    }
    const auto ellipsis = [&](std::size_t omitted) { return "…" + note(omitted); };
    return cut_at_end(shown, total, fits, ellipsis);
}

}  // namespace

std::string ViewBuilder::outside_row(FontRole font, std::string_view text, Px width,
                                     Cut cut) const {
    return cut_outside(
        text, cut, [&](const std::string& t) { return measure_text(font, t).width <= width; },
        [](std::size_t) { return std::string(); });
}

std::string ViewBuilder::outside_lines(FontRole font, std::string_view text, Px width,
                                       std::int32_t lines, Cut cut) const {
    // Counted in lines, as they are laid out: a line of a fallback face is
    // lower or taller than one of the role's own.
    const std::int32_t most = std::max<std::int32_t>(lines, 1);
    return cut_outside(
        text, cut,
        [&](const std::string& t) {
            return measurer_->wrapped_lines(font, dpi_, t, px32(width)) <= most;
        },
        [&](std::size_t omitted) {
            return " " + tr_fill(language_, "consent.more", {{"count", std::to_string(omitted)}});
        });
}

std::string ViewBuilder::requester_row(FontRole font, std::string_view name,
                                       std::string_view company, Px width) const {
    const std::string n = outside_text(name);
    const std::string c = outside_text(company);
    const auto fill = [&](std::string_view a, std::string_view b) {
        return tr_fill(language_, "session.by",
                       {{"name", std::string(a)}, {"company", std::string(b)}});
    };
    // A text too long to measure counts as wider than any row.
    const auto width_of = [&](const std::string& t) -> Px {
        return t.size() > 4 * kMostRowChars ? std::numeric_limits<std::int32_t>::max()
                                            : measure_text(font, t).width;
    };
    std::string line = fill(n, c);
    if (width_of(line) <= width)
        return line;
    const Px room = std::max<Px>(0, width - measure_text(font, fill("", "")).width);
    const Px name_needs = width_of(n);
    const Px company_needs = width_of(c);
    Px name_share = room / 2;
    Px company_share = room - name_share;
    if (name_needs < name_share) {
        company_share += name_share - name_needs;
        name_share = name_needs;
    } else if (company_needs < company_share) {
        name_share += company_share - company_needs;
        company_share = company_needs;
    }
    // The parts measured apart may come out a little wider together.
    for (int tries = 0; tries < 8; ++tries) {
        line = fill(outside_row(font, name, name_share), outside_row(font, company, company_share));
        if (measure_text(font, line).width <= width)
            return line;
        name_share -= std::max<Px>(1, name_share / 16);
        company_share -= std::max<Px>(1, company_share / 16);
        name_share = std::max<Px>(name_share, 0);
        company_share = std::max<Px>(company_share, 0);
    }
    return outside_row(font, fill(name, company), width);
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
