#pragma once
// The shape painter and the controls' drawing, on a cairo context.

#include <cairo.h>

#include <cstdint>
#include <span>

#include "zel/gui_bridge/window_paint.hpp"

namespace zel::gui_bridge::detail {

// n at 96 dpi in pixels at dpi: n × dpi / 96, truncated.
std::int32_t scaled(std::int32_t n, std::uint32_t dpi);

// Logo proportions: size × k / 32, rounded half away from zero, saturated to
// 32 bits (not-a-number gives 0).
std::int32_t logo_part(double size, double k);

void paint_shapes(cairo_t* cr, std::span<const Shape> shapes, std::uint32_t dpi);
void paint_static(cairo_t* cr, const StaticControl& control, std::uint32_t dpi);
void draw_button(cairo_t* cr, const ButtonControl& button, bool pressed, bool focused,
                 std::uint32_t dpi);

}  // namespace zel::gui_bridge::detail
