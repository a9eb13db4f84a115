/*
 * Describes how the X server lays out pixels for a depth and visual, and converts image rows to
 * four bytes per pixel in blue, green, red order. pixel_format builds the description from the
 * connection setup and refuses layouts the converter does not handle. row_bytes then gives the
 * distance between source rows, and row_to_bgrx converts one row at a time, using the masks and
 * byte order found earlier.
 */
#include "x_pixel_format.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace zel::platform::x11 {
namespace {

// The channel of `mask` in `v`, scaled to 8 bits.
std::uint8_t channel(std::uint32_t v, std::uint32_t mask) {
    // A zero mask would make the shift 32, which is undefined, and the widening loop below would
    // never advance.
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    std::uint32_t c = (v & mask) >> shift;
    // Wider channels keep their top 8 bits: 0x3FF of 10 bits becomes 0xFF.
    if (bits >= 8)
        return static_cast<std::uint8_t>(c >> (bits - 8));
    // Widen by repeating the high bits: 0x1F of 5 bits becomes 0xFF.
    std::uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += bits)
        out = (out << bits) | c;
    // Drops the bits filled beyond 8. For 5 bits, two rounds fill 10, so 0x10 becomes 0x210 and,
    // shifted by 2, 0x84.
    return static_cast<std::uint8_t>(out >> (((8 + bits - 1) / bits) * bits - 8));
}

}  // namespace

bool PixelFormat::is_bgrx() const {
    return bits_per_pixel == 32 && !msb_first && red_mask == 0xFF0000 && green_mask == 0x00FF00 &&
           blue_mask == 0x0000FF;
}

std::size_t PixelFormat::row_bytes(std::uint32_t width) const {
    // Widening before the multiplication keeps large widths from overflowing 32 bits.
    const std::size_t bits = std::size_t{width} * bits_per_pixel;
    const std::size_t pad = scanline_pad ? scanline_pad : 8;
    // Rounds up to whole pad units: 3 pixels of 16 bits with a pad of 32 go from 48 to 64 bits, or
    // 8 bytes.
    return (bits + pad - 1) / pad * pad / 8;
}

std::expected<PixelFormat, std::string> pixel_format(const xcb_setup_t* setup,
                                                     const xcb_screen_t* screen, std::uint8_t depth,
                                                     xcb_visualid_t visual) {
    PixelFormat f;
    bool found_format = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            f.bits_per_pixel = it.data->bits_per_pixel;
            f.scanline_pad = it.data->scanline_pad;
            found_format = true;
        }
    }
    if (!found_format)
        return std::unexpected(fmt::format("profundidade {} sem formato de imagem", depth));
    f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    bool found_visual = false;
    // The inner break leaves only the visuals loop, so found_visual is what ends the walk over
    // depths.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !found_visual;
         xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != visual)
                continue;
            // In the other visual classes a pixel is a colormap index, so masks could not extract
            // its colours.
            if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
                return std::unexpected(fmt::format("visual 0x{:x} sem cores diretas", visual));
            }
            f.red_mask = v.data->red_mask;
            f.green_mask = v.data->green_mask;
            f.blue_mask = v.data->blue_mask;
            found_visual = true;
            break;
        }
    }
    if (!found_visual)
        return std::unexpected(fmt::format("visual 0x{:x} desconhecido", visual));
    // This leaves row_to_bgrx with whole pixels of 2 or 4 bytes; packed 24-bit formats are
    // refused.
    if (f.bits_per_pixel != 16 && f.bits_per_pixel != 32) {
        return std::unexpected(fmt::format("{} bits por pixel não suportados", f.bits_per_pixel));
    }
    return f;
}

void row_to_bgrx(const PixelFormat& format, const std::uint8_t* src, std::uint8_t* dst,
                 std::uint32_t width) {
    if (format.is_bgrx()) {
        // memcpy must not be given overlapping buffers, and an in-place row is already in the
        // right form. The fourth byte stays as the server sent it here, while converted pixels get
        // 0xFF.
        if (src != dst)
            std::memcpy(dst, src, std::size_t{width} * 4);
        return;
    }
    const std::size_t bytes = format.bits_per_pixel / 8;
    // 16-bit rows are half as long as their output: convert from the end so
    // that an in-place call never overwrites what it has still to read.
    for (std::uint32_t i = width; i-- > 0;) {
        const std::uint8_t* p = src + i * bytes;
        std::uint32_t v = 0;
        for (std::size_t b = 0; b < bytes; ++b) {
            // Bytes 0x12 0x34 give 0x1234 when the most significant comes first, otherwise 0x3412.
            const std::size_t shift = 8 * (format.msb_first ? bytes - 1 - b : b);
            v |= std::uint32_t{p[b]} << shift;
        }
        // The pixel is fully read into v before this write, which matters in place: at pixel 0 the
        // output covers the very bytes just read.
        std::uint8_t* o = dst + std::size_t{i} * 4;
        o[0] = channel(v, format.blue_mask);
        o[1] = channel(v, format.green_mask);
        o[2] = channel(v, format.red_mask);
        o[3] = 0xFF;
    }
}

}  // namespace zel::platform::x11
