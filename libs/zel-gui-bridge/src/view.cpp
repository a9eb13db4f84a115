/*
 * Converts layout units to pixels at a given dpi, saturating at the 32-bit limits, and compares
 * two views by value.
 */
#include "zel/gui_bridge/view.hpp"

#include <limits>

namespace zel::gui_bridge {

std::int32_t scale_units(std::int32_t units, std::uint32_t dpi) {
    if (dpi == 0) {
        dpi = 96;
    }
    // Multiplied in 64 bits, which holds any such product; division truncates toward zero, so 5
    // units at 120 dpi give 6, and -5 give -6.
    const std::int64_t px = static_cast<std::int64_t>(units) * dpi / 96;
    if (px > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (px < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(px);
}

bool views_equal(const View& a, const View& b) {
    return a == b;
}

}  // namespace zel::gui_bridge
