#include "zel/capture/regions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fake_display.hpp"

namespace zel::capture {
namespace {

using testing::Image;

TEST(Regions, DirtyRectsAreClampedAndEmptyOnesDropped) {
    const platform::SystemRect in[] = {
        {10, 10, 20, 20},      // inside
        {-5, -5, 5, 5},        // half outside: cut at the edge
        {90, 40, 200, 60},     // past the right edge
        {200, 200, 300, 300},  // wholly outside
        {30, 30, 20, 40},      // negative width
        {0, 0, 0, 10},         // empty
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
    };
    const std::vector<Rect> want = {
        {10, 10, 20, 20}, {0, 0, 5, 5}, {90, 40, 100, 50}, {0, 0, 100, 50}};
    EXPECT_EQ(clip_dirty_rects(in, 100, 50), want);
}

TEST(Regions, MoveRectsFloorTheSourceAndKeepEmptyDestinations) {
    const platform::SystemMoveRect in[] = {
        {-3, 7, {0, 0, 10, 10}},
        {500, 600, {95, 45, 120, 70}},
        {1, 1, {200, 200, 210, 210}},
    };
    const std::vector<MoveRect> want = {
        {0, 7, {0, 0, 10, 10}}, {500, 600, {95, 45, 100, 50}}, {1, 1, {100, 50, 100, 50}}};
    EXPECT_EQ(clip_move_rects(in, 100, 50), want);
}

TEST(Regions, OverlappingMoveEqualsACopyFromTheUnchangedFrame) {
    struct Case {
        MoveRect move;
    };
    // A window dragged a few pixels in each direction.
    const Case cases[] = {
        {{10, 10, {13, 12, 43, 32}}}, {{13, 12, {10, 10, 40, 30}}}, {{0, 5, {0, 0, 64, 40}}}};
    for (const auto& c : cases) {
        Image img(64, 48);
        img.pattern(7);
        const Image before = img;
        std::vector<std::uint8_t> scratch;
        ASSERT_TRUE(apply_move_rect({img.pixels, 64, 48, 256}, c.move, scratch));
        for (std::uint64_t y = 0; y < 48; ++y)
            for (std::uint64_t x = 0; x < 64; ++x) {
                const auto& d = c.move.dst;
                const bool in = x >= d.left && x < d.right && y >= d.top && y < d.bottom;
                const std::uint64_t sx = in ? c.move.src_x + (x - d.left) : x;
                const std::uint64_t sy = in ? c.move.src_y + (y - d.top) : y;
                ASSERT_EQ(0, std::memcmp(img.pixels.data() + (y * 64 + x) * 4,
                                         before.pixels.data() + (sy * 64 + sx) * 4, 4))
                    << x << "," << y;
            }
    }
}

TEST(Regions, MovesAndCopiesReachingOutsideTouchNothing) {
    Image img(32, 16);
    img.pattern(1);
    const Image before = img;
    std::vector<std::uint8_t> scratch;
    const ImageBytes frame{img.pixels, 32, 16, 128};
    const MoveRect bad_moves[] = {
        {30, 0, {0, 0, 8, 8}},              // source runs past the right edge
        {0, 12, {0, 0, 8, 8}},              // source runs past the bottom
        {UINT64_MAX - 2, 0, {0, 0, 8, 8}},  // source offset that would wrap
        {0, 0, {28, 0, 40, 8}},             // destination not clipped by the caller
    };
    for (const auto& m : bad_moves)
        EXPECT_FALSE(apply_move_rect(frame, m, scratch));
    EXPECT_TRUE(apply_move_rect(frame, {0, 0, {5, 5, 5, 9}}, scratch));  // empty: moves nothing
    EXPECT_EQ(img.pixels, before.pixels);

    std::vector<std::uint8_t> src(64 * 16, 0xAB);
    const Rect bad_rects[] = {{0, 0, 33, 16}, {0, 0, 32, 17}, {10, 0, 5, 4}, {0, 0, UINT64_MAX, 1}};
    for (const auto& r : bad_rects) {
        EXPECT_FALSE(copy_dirty_rect(frame, {src, 16, 16, 64}, r));
    }
    // A source whose rows are shorter than the frame's.
    EXPECT_FALSE(copy_dirty_rect(frame, {src, 32, 16, 64}, {0, 0, 32, 1}));
    // A source buffer too short for its rows.
    EXPECT_FALSE(copy_dirty_rect(frame, {std::span(src).first(100), 32, 16, 128}, {0, 0, 1, 2}));
    EXPECT_EQ(img.pixels, before.pixels);
}

TEST(Regions, CopyBetweenPitchesCopiesOnlyTheRectangle) {
    Image src(20, 10);
    src.pattern(3);
    std::vector<std::uint8_t> padded(10 * 96, 0);  // pitch 96 > 80
    for (int y = 0; y < 10; ++y)
        std::memcpy(padded.data() + y * 96, src.pixels.data() + y * 80, 80);
    Image dst(20, 10);
    ASSERT_TRUE(copy_dirty_rect({dst.pixels, 20, 10, 80}, {padded, 20, 10, 96}, {0, 0, 20, 10}));
    EXPECT_EQ(dst.pixels, src.pixels);

    Image part(20, 10);
    static const std::uint8_t zero[4] = {};
    ASSERT_TRUE(copy_dirty_rect({part.pixels, 20, 10, 80}, {padded, 20, 10, 96}, {4, 2, 9, 5}));
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            const bool in = x >= 4 && x < 9 && y >= 2 && y < 5;
            EXPECT_EQ(0, std::memcmp(part.at(x, y), in ? src.at(x, y) : zero, 4)) << x << "," << y;
        }
}

// Hostile rectangles straight from the layer, clipped the way the backend
// clips them: nothing lands outside a buffer (AddressSanitizer watches).
TEST(Regions, RandomHostileRectanglesStayInsideTheFrame) {
    std::mt19937 rng(25);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<std::int32_t> near(-80, 160);
    Image img(64, 48);
    std::vector<std::uint8_t> src(48 * 300, 0x5A);
    std::vector<std::uint8_t> scratch;
    for (int i = 0; i < 2000; ++i) {
        auto pick = [&] { return i % 3 == 0 ? any(rng) : near(rng); };
        const platform::SystemRect r{pick(), pick(), pick(), pick()};
        const platform::SystemMoveRect m{pick(), pick(), {pick(), pick(), pick(), pick()}};
        for (const auto& c : clip_dirty_rects(std::span(&r, 1), 64, 48)) {
            EXPECT_TRUE(copy_dirty_rect({img.pixels, 64, 48, 256}, {src, 64, 48, 300}, c));
        }
        for (const auto& c : clip_move_rects(std::span(&m, 1), 64, 48)) {
            EXPECT_EQ(apply_move_rect({img.pixels, 64, 48, 256}, c, scratch),
                      c.source_within(64, 48));
        }
    }
}

}  // namespace
}  // namespace zel::capture
