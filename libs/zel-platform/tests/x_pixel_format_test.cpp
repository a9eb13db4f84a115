#include "x_pixel_format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zel::platform::x11 {
namespace {

// Two pixels, (R, G, B) = (0x12, 0x34, 0x56) and (0xFF, 0x00, 0x80), in each
// layout a server may send, all coming out as B, G, R, X.
TEST(XPixelFormat, EveryLayoutComesOutBlueGreenRed) {
    struct Case {
        const char* what;
        PixelFormat format;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> want;
    };
    const std::vector<std::uint8_t> bgrx = {0x56, 0x34, 0x12, 0xFF, 0x80, 0x00, 0xFF, 0xFF};
    const Case cases[] = {
        // Copied as it is, X byte included.
        {"BGRX, LSB first",
         {32, 32, false, 0xFF0000, 0xFF00, 0xFF},
         {0x56, 0x34, 0x12, 0x00, 0x80, 0x00, 0xFF, 0x00},
         {0x56, 0x34, 0x12, 0x00, 0x80, 0x00, 0xFF, 0x00}},
        {"XRGB, MSB first",
         {32, 32, true, 0xFF0000, 0xFF00, 0xFF},
         {0x00, 0x12, 0x34, 0x56, 0x00, 0xFF, 0x00, 0x80},
         bgrx},
        {"RGBX masks, LSB first",
         {32, 32, false, 0xFF, 0xFF00, 0xFF0000},
         {0x12, 0x34, 0x56, 0x00, 0xFF, 0x00, 0x80, 0x00},
         bgrx},
        // 5-6-5: 0x12,0x34,0x56 -> r=2, g=13, b=10 -> widened 0x10, 0x34, 0x52.
        {"RGB565, LSB first",
         {16, 32, false, 0xF800, 0x07E0, 0x001F},
         {0xAA, 0x11, 0x10, 0xF8},
         {0x52, 0x34, 0x10, 0xFF, 0x84, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(8, 0xEE);
        row_to_bgrx(c.format, c.in.data(), out.data(), 2);
        EXPECT_EQ(out, c.want) << c.what;
        // In place, where the source row is as wide as the output.
        if (c.in.size() == 8) {
            std::vector<std::uint8_t> same = c.in;
            row_to_bgrx(c.format, same.data(), same.data(), 2);
            EXPECT_EQ(same, c.want) << c.what << " in place";
        }
    }
}

TEST(XPixelFormat, RowsArePaddedToTheScanlinePad) {
    EXPECT_EQ((PixelFormat{16, 32, false, 0xF800, 0x07E0, 0x1F}).row_bytes(3), 8u);
    EXPECT_EQ((PixelFormat{32, 32, false, 0xFF0000, 0xFF00, 0xFF}).row_bytes(3), 12u);
}

}  // namespace
}  // namespace zel::platform::x11
