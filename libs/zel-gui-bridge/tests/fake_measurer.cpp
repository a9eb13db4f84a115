/*
 * Computes text sizes by arithmetic alone, from a fixed advance and line height per role, so a
 * test's expected layout follows from the character count and needs no font.
 */
#include "fake_measurer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace zel::gui_bridge::testing {
namespace {

// Indexed by the numeric value of FontRole, so the rows must keep the order of the enum.
constexpr std::array<FakeMetrics, kFontRoleCount> kMetrics{{
    {7, 20},
    {8, 21},
    {6, 16},
    {6, 15},
    {20, 44},
    {15, 33},
    {7, 17},
    {12, 30},
    {9, 24},
    {9, 25},
    {10, 26},
    {8, 18},
    {10, 18},
    {10, 20},
}};

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

FakeMetrics fake_metrics(FontRole role, std::uint32_t dpi) {
    const FakeMetrics base = kMetrics.at(static_cast<std::size_t>(role));
    return {static_cast<std::int32_t>(base.advance * static_cast<std::int64_t>(dpi) / 96),
            static_cast<std::int32_t>(base.line_height * static_cast<std::int64_t>(dpi) / 96)};
}

std::int64_t code_points(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character.
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

TextSize FakeMeasurer::line_size(FontRole role, std::uint32_t dpi, std::string_view text) {
    const FakeMetrics m = fake_metrics(role, dpi);
    return {clamp32(code_points(text) * m.advance), m.line_height};
}

TextSize FakeMeasurer::wrapped_size(FontRole role, std::uint32_t dpi, std::string_view text,
                                    std::int32_t width) {
    const FakeMetrics m = fake_metrics(role, dpi);
    const std::int64_t n = code_points(text);
    // At least one character per line, so a tiny width can't divide by zero below. Body at 96 dpi
    // in 50 pixels: 50 / 7 = 7 per line, so 15 characters take (15 + 6) / 7 = 3 lines, 60 pixels
    // high.
    const std::int64_t per_line = std::max<std::int64_t>(1, width / std::max(m.advance, 1));
    const std::int64_t lines = std::max<std::int64_t>(1, (n + per_line - 1) / per_line);
    return {clamp32(std::min(n, per_line) * m.advance), clamp32(lines * m.line_height)};
}

std::int32_t FakeMeasurer::wrapped_line_count(FontRole role, std::uint32_t dpi,
                                              std::string_view text, std::int32_t width) {
    return clamp32(wrapped_size(role, dpi, text, width).height /
                   std::max(fake_metrics(role, dpi).line_height, 1));
}

}  // namespace zel::gui_bridge::testing
