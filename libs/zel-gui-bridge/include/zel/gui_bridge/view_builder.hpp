#pragma once
// The builders of every screen: each fills a ViewBuilder from one record of
// a UiSnapshot and returns the View. Builders run on the interface thread
// on copies; they hold no lock and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/gui_bridge/font_role.hpp"
#include "zel/gui_bridge/text_measurer.hpp"
#include "zel/gui_bridge/text_tables.hpp"
#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/gui_bridge/view.hpp"

namespace zel::gui_bridge {

// The product name in titles, and the brand line's two runs.
inline constexpr std::string_view kProductName = "KESTO";
inline constexpr std::string_view kBrandSecondRun = " Host";

// The vendor's own domain, which a link-like text names.
inline constexpr std::string_view kVendorDomain = "kesto.com";

// Positions while laying out: wide enough that no sum of measured sizes can
// overflow; stored into a View's 32-bit rects saturated.
using Px = std::int64_t;

class ViewBuilder {
  public:
    // `width` is the client width W in pixels; a DPI of 0 counts as 96.
    ViewBuilder(TextMeasurer& measurer, std::uint32_t dpi, std::int32_t width, Language language);

    std::uint32_t dpi() const { return dpi_; }
    Px width() const { return width_; }
    Language language() const { return language_; }

    // n units in pixels at this builder's DPI.
    Px u(std::int32_t units) const { return scale_units(units, dpi_); }

    std::string_view tr(std::string_view key) const;
    TextSize measure_text(FontRole font, std::string_view text) const;
    TextSize measure_wrapped(FontRole font, std::string_view text, Px width) const;

    // A wrapped block at (x, y) of the given width; returns its height plus
    // the 2-unit gap below it.
    Px add_text(std::string_view text, FontRole font, Rgb colour, Rgb background, Px x, Px y,
                Px width);
    // The same, with the block's flags.
    Px add_text(std::string_view text, FontRole font, Rgb colour, Rgb background, Px x, Px y,
                Px width, bool countdown);
    // A 46-unit high button at least 116 units wide; returns its width.
    Px add_button(std::uint32_t id, std::string_view label, ButtonStyle style, Px x, Px y);
    // The panel band at the bottom of a view of height `height`.
    void add_footer(std::string_view text, Rgb colour, Px height);
    // Logo, brand line, optional app label and divider; the y below them.
    Px draw_brand_header(bool with_app_label);

    // Where a text too long for its room is cut: at its end, so that what
    // shows is all that stands before the cut; or, for an e-mail, at the end
    // of its name, so that the domain shows whole (at the end of the whole
    // when even the domain does not fit).
    enum class Cut : std::uint8_t { End, KeepDomain };
    // A text from outside on one line of `width` pixels: escaped as
    // `outside_text` does, cut with an ellipsis where it is too wide. An
    // escape is never split.
    std::string outside_row(FontRole font, std::string_view text, Px width,
                            Cut cut = Cut::End) const;
    // A text from outside wrapped at `width` pixels over at most `lines`
    // lines: whole where it fits, else cut as `outside_row` cuts and followed
    // by how many characters the cut leaves out ("(+57 caracteres)").
    std::string outside_lines(FontRole font, std::string_view text, Px width, std::int32_t lines,
                              Cut cut = Cut::End) const;
    // "{name} · {company}" from outside on one line of `width` pixels: each
    // text escaped and cut at its end to its share of the row, half each, a
    // text that needs less leaving the rest to the other, so that no name,
    // however long, pushes the company out of sight.
    std::string requester_row(FontRole font, std::string_view name, std::string_view company,
                              Px width) const;

    void add_shape(Shape shape) { shapes_.push_back(std::move(shape)); }
    void add_shapes_in_front(std::vector<Shape> shapes);
    void add_block(TextBlock block) { texts_.push_back(std::move(block)); }
    void add_button_spec(ButtonSpec spec) { buttons_.push_back(std::move(spec)); }

    // Moves the lists out into a View.
    View finish(std::string title, std::optional<std::uint32_t> focus, Px height);

  private:
    TextMeasurer* measurer_;
    std::uint32_t dpi_;
    Px width_;
    Language language_;
    std::vector<Shape> shapes_;
    std::vector<TextBlock> texts_;
    std::vector<ButtonSpec> buttons_;
};

// A layout position saturated to 32 bits, and a rect made of four.
std::int32_t px32(Px value);
Rect make_rect(Px left, Px top, Px right, Px bottom);

// The text as a View holds it: valid UTF-8, each bad byte as U+FFFD.
std::string display_text(std::string_view text);

// A text that comes from outside (the operator, the control plane, the
// service) as every view shows it: controls, line breaks, bidirectional
// embeddings, overrides and isolates and invisible format characters shown
// as their escapes, as the console and the log show them, and each run of
// blanks shown once, as the console prompt shows it, so that what the
// person reads is what was sent and no run of spaces hides what follows it.
// Every view passes such texts through here.
std::string outside_text(std::string_view text);

// Host mode: the main window's two screens and the indicator.
View build_host_view(ViewBuilder& builder, const std::optional<HostStatus>& host);
// The operator's name, e-mail and company wrap over at most this many lines
// each in the consent view; beyond them a text is cut and the cut said.
inline constexpr std::int32_t kConsentRowLines = 3;

// The consent view at the height it needs: the operator's texts escaped,
// each over as many lines as it needs up to `kConsentRowLines`. A
// permission named more than once shows once; the names the host acts on
// come first.
View build_consent_view(ViewBuilder& builder, const ConsentPrompt& prompt, bool tall);
// The consent view with its buttons inside `max_height`, the client height
// the window's work area leaves. What gives way, in turn: the view's height
// floor; the brand line above the card; the lead line; half the spacing;
// then the names the host does not act on, folded into one chip that counts
// them ("+12"); then the lines of the operator's texts, two each, then one,
// each cut said. None, with the builder left empty, when even the
// operator's rows, the names the host acts on, the warning, the countdown
// and the buttons cannot show: such a question is never offered.
[[nodiscard]] std::optional<View> fit_consent_view(ViewBuilder& builder,
                                                   const ConsentPrompt& prompt, bool tall,
                                                   std::int32_t max_height);
View build_session_banner(ViewBuilder& builder, const SessionInfo& session);

// Parvel mode.
View build_session_view(ViewBuilder& builder, const SessionInfo& session);
View build_finish_view(ViewBuilder& builder, const FinishInfo& finish);
View build_offer_view(ViewBuilder& builder, const UiSnapshot& snapshot);

// Whether a text looks like a link: the vendor's domain, "http", "://" or a
// dotted quad. Nothing in the host calls it.
bool looks_like_link(std::string_view text, std::string_view vendor_domain = kVendorDomain);

}  // namespace zel::gui_bridge
