#include "zel/gui_bridge/fonts.hpp"

#include <array>
#include <utility>

#include "text_engine.hpp"

namespace zel::gui_bridge {
namespace {

constexpr std::string_view kUiFace = "Segoe UI";
constexpr std::string_view kCodeFace = "Consolas";

// The one place the faces are pinned. Open Sans (fonts-open-sans) stands in
// for the interface face, a humanist sans with a real semibold; DejaVu Sans
// Mono (fonts-dejavu-core) for the code face. DejaVu Sans comes last as the
// fallback for scripts Open Sans lacks (Hebrew, Arabic, combining marks).
constexpr std::string_view kUiFamily = "Open Sans";
constexpr std::string_view kCodeFamily = "DejaVu Sans Mono";

constexpr std::array<std::string_view, 7> kFiles = {
    "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf",
    "/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf",
    "/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
};

constexpr std::array<FontSpec, 14> kRoles = {{
    {kUiFace, 110, 400},    // Body
    {kUiFace, 110, 700},    // BodyBold
    {kUiFace, 95, 400},     // Small
    {kUiFace, 90, 700},     // SmallBold
    {kCodeFace, 280, 700},  // CodeLarge
    {kCodeFace, 210, 700},  // CodeMedium
    {kCodeFace, 100, 400},  // Code
    {kUiFace, 150, 700},    // Title
    {kUiFace, 115, 700},    // Heading
    {kUiFace, 125, 400},    // Brand
    {kUiFace, 125, 700},    // BrandBold
    {kUiFace, 105, 600},    // Caption
    {kUiFace, 105, 700},    // ButtonText
    {kUiFace, 120, 700},    // LogoLetter
}};

}  // namespace

FontSpec font_spec(FontRole role) {
    const auto i = static_cast<std::size_t>(std::to_underlying(role));
    return i < kRoles.size() ? kRoles[i] : kRoles[0];
}

std::int32_t font_pixel_height(FontRole role, std::uint32_t dpi) {
    const std::uint64_t d = dpi == 0 ? 96 : dpi;
    const std::uint64_t px = static_cast<std::uint64_t>(font_spec(role).size_tenths) * d / 720;
    return px > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(px);
}

std::string_view drawn_family(std::string_view face) {
    return face == kCodeFace ? kCodeFamily : kUiFamily;
}

std::span<const std::string_view> pinned_font_files() { return kFiles; }

std::vector<std::string> missing_pinned_fonts() { return detail::font_files_not_loaded(); }

}  // namespace zel::gui_bridge
