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

class ViewBuilder {
  public:
    // `width` is the client width W in pixels; a DPI of 0 counts as 96.
    ViewBuilder(TextMeasurer& measurer, std::uint32_t dpi, std::int32_t width, Language language);

    std::uint32_t dpi() const { return dpi_; }
    std::int32_t width() const { return width_; }
    Language language() const { return language_; }
    TextMeasurer& measurer() const { return *measurer_; }

    // n units in pixels at this builder's DPI.
    std::int32_t u(std::int32_t units) const { return scale_units(units, dpi_); }

    std::vector<Shape>& shapes() { return shapes_; }
    std::vector<TextBlock>& texts() { return texts_; }
    std::vector<ButtonSpec>& buttons() { return buttons_; }

    // A wrapped block at (x, y) of the given width; returns its height plus
    // the 2-unit gap below it.
    std::int32_t add_text(std::string_view text, FontRole font, Rgb colour, Rgb background,
                          std::int32_t x, std::int32_t y, std::int32_t width);
    void add_button(std::uint32_t id, std::string_view label, ButtonStyle style, std::int32_t x,
                    std::int32_t y);
    // The panel band at the bottom of a view of height `height`.
    void add_footer(std::string_view text, Rgb colour, std::int32_t height);
    // Logo, brand line, optional app label and divider; the y below them.
    std::int32_t draw_brand_header(bool with_app_label);

    // Moves the lists out into a View.
    View finish(std::string title, std::optional<std::uint32_t> focus, std::int32_t height);

  private:
    TextMeasurer* measurer_;
    std::uint32_t dpi_;
    std::int32_t width_;
    Language language_;
    std::vector<Shape> shapes_;
    std::vector<TextBlock> texts_;
    std::vector<ButtonSpec> buttons_;
};

// Host mode: the main window's two screens and the indicator.
View build_host_view(ViewBuilder& builder, const std::optional<HostStatus>& host);
View build_consent_view(ViewBuilder& builder, const ConsentPrompt& prompt, bool tall);
View build_session_banner(ViewBuilder& builder, const SessionInfo& session);

// Parvel mode.
View build_session_view(ViewBuilder& builder, const SessionInfo& session);
View build_finish_view(ViewBuilder& builder, const FinishInfo& finish);
View build_offer_view(ViewBuilder& builder, const UiSnapshot& snapshot);

// Whether a text looks like a link: the vendor's domain, "http", "://" or a
// dotted quad. Nothing in the host calls it.
bool looks_like_link(std::string_view text, std::string_view vendor_domain = kVendorDomain);

}  // namespace zel::gui_bridge
