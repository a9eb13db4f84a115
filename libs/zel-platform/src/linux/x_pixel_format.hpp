#pragma once
// The layout of the server's ZPixmap images, read from the visual and the
// setup rather than assumed, and its conversion to blue, green, red, X.

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace zel::platform::x11 {

struct PixelFormat {
    std::uint8_t bits_per_pixel = 32;
    std::uint8_t scanline_pad = 32;
    bool msb_first = false;  // the server's image byte order
    std::uint32_t red_mask = 0xFF0000;
    std::uint32_t green_mask = 0x00FF00;
    std::uint32_t blue_mask = 0x0000FF;

    // Already blue, green, red, X in memory: copied as it is.
    bool is_bgrx() const;
    // Bytes per row of an image `width` pixels wide.
    std::size_t row_bytes(std::uint32_t width) const;
};

// The format of the images of the given depth and visual (of the root
// window when none), or the text of why it cannot be captured.
std::expected<PixelFormat, std::string> pixel_format(const xcb_setup_t* setup,
                                                     const xcb_screen_t* screen, std::uint8_t depth,
                                                     xcb_visualid_t visual);

// Converts one row of `width` pixels from `src` (in `format`) to `dst` (4
// bytes per pixel, blue, green, red, 0xFF). `src` and `dst` may be the same
// memory when the format has 32 bits per pixel.
void row_to_bgrx(const PixelFormat& format, const std::uint8_t* src, std::uint8_t* dst,
                 std::uint32_t width);

}  // namespace zel::platform::x11
