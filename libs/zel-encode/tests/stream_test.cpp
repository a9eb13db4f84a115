#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "zel/encode/access_unit.hpp"
#include "zel/encode/h264_encoder.hpp"
#include "zel/encode/load_monitor.hpp"

namespace zel::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NalUnitTypes, FindsEveryUnitAfterThreeAndFourByteStartCodes) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes types;
    };
    const Case cases[] = {
        {"sps pps idr",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80},
         {7, 8, 5}},
        {"only a start code", {0, 0, 0, 1}, {}},
        {"three bytes", {0, 0, 1}, {}},
        {"empty", {}, {}},
        {"header is last byte", {0, 0, 1, 0x41}, {1}},
        {"forbidden and nri bits masked", {0xFF, 0, 0, 1, 0xE1, 0, 0, 0, 1, 0x06, 0}, {1, 6}},
        {"zeros without one", {0, 0, 0, 0, 0, 0, 2, 0x65}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nal_unit_types(c.in), c.types) << c.name;
    }
}

TEST(LoadMonitor, SwitchesOnWindowMeansWithAGap) {
    LoadMonitor m(25.0f);
    EXPECT_DOUBLE_EQ(m.budget_ms(), 40.0);
    auto feed = [&](double ms) {
        bool state = false;
        for (std::size_t i = 0; i < LoadMonitor::kWindow; ++i) {
            state = m.record(ms);
            if (i + 1 < LoadMonitor::kWindow) {
                EXPECT_EQ(state, m.overloaded());
            }
        }
        return state;
    };
    // 29 slow samples change nothing yet; the 30th does.
    for (int i = 0; i < 29; ++i) {
        EXPECT_FALSE(m.record(37.0));
    }
    EXPECT_TRUE(m.record(37.0));
    EXPECT_TRUE(feed(20.0));   // between 16 and 36 ms: unchanged
    EXPECT_FALSE(feed(15.0));  // below 16 ms: back
    EXPECT_FALSE(feed(36.0));  // not above 36 ms
}

TEST(VideoClock, TimestampsAreNinetyKilohertzOfWholeMicroseconds) {
    using namespace std::chrono;
    EXPECT_EQ(pts_90khz_from_elapsed(seconds(1)), 90000u);
    EXPECT_EQ(pts_90khz_from_elapsed(microseconds(1500)), 135u);
    EXPECT_EQ(pts_90khz_from_elapsed(nanoseconds(11'999)), 0u);  // 11 us -> 0.99 ticks
    EXPECT_EQ(pts_90khz_from_elapsed(nanoseconds(12'000)), 1u);
    EXPECT_EQ(pts_90khz_from_elapsed(hours(24 * 365)), 31'536'000ull * 90'000);
    EXPECT_EQ(pts_90khz_from_elapsed(nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace zel::encode
