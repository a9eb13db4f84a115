#include "zel/capture/gdi_capturer.hpp"

#include <gtest/gtest.h>

#include "fake_display.hpp"

namespace zel::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;
using testing::Image;
using M = platform::GdiMonitorInfo;

// A clock that only moves when told to, or when the capturer sleeps.
struct ManualPacing {
    Instant now{};
    std::vector<std::chrono::nanoseconds> sleeps;
    PacingClock clock() {
        return {[this] { return now; },
                [this](std::chrono::nanoseconds d) {
                    sleeps.push_back(d);
                    now += d;
                }};
    }
};

struct GdiFixture : ::testing::Test {
    FakeDisplay d;
    ManualPacing pacing;
    std::unique_ptr<GdiCapturer> cap;

    GdiFixture() {
        // Two monitors: the primary at 0 and one at -64 to its left.
        d.gdi->screen = Image(128, 32);
        d.gdi->screen.pattern(2);
        d.gdi->origin_x = -64;
        d.gdi->monitors = {M{"D1", 0, 0, 64, 32, true}, M{"D2", -64, 0, 0, 32, false}};
    }
    std::expected<std::unique_ptr<GdiCapturer>, CaptureError> create(std::uint64_t index) {
        return GdiCapturer::create(d.apis(), index, pacing.clock());
    }
    void make(std::uint64_t index = 0) {
        auto c = create(index);
        ASSERT_TRUE(c) << to_text(c.error());
        cap = std::move(*c);
    }
};

TEST_F(GdiFixture, FirstCallIsNewEvenWhenBlackThenOnlyChangesAre) {
    d.gdi->screen = Image(128, 32);  // black
    make();
    EXPECT_EQ(cap->name(), "gdi");
    ASSERT_NE(cap->frame(), nullptr);  // zero-filled before the first image
    EXPECT_EQ(cap->frame()->stride, 256u);
    EXPECT_EQ(cap->next_frame(33), true);
    EXPECT_EQ(cap->next_frame(33), false);
    d.gdi->screen.fill(70, 5, 71, 6, 0x80);  // one pixel of the primary
    EXPECT_EQ(cap->next_frame(33), true);
    EXPECT_EQ(cap->frame()->data[(5 * 64 + 6) * 4], 0x80);
    EXPECT_EQ(cap->next_frame(33), false);
}

TEST_F(GdiFixture, MonitorLeftOfThePrimaryIsCopiedFromItsCoordinates) {
    make(1);
    EXPECT_EQ(cap->next_frame(33), true);
    EXPECT_EQ(d.gdi->blt_origins.back(), std::make_pair(-64, 0));
    Image want(64, 32);
    for (std::uint32_t y = 0; y < 32; ++y)
        std::memcpy(want.at(0, y), d.gdi->screen.at(0, y), 256);
    EXPECT_EQ(cap->frame()->data, want.pixels);
}

TEST_F(GdiFixture, PacingSleepsTheRestOfTheWait) {
    make();
    EXPECT_TRUE(cap->next_frame(33).has_value());
    EXPECT_TRUE(pacing.sleeps.empty());  // nothing to wait for at first
    pacing.now += 5ms;
    EXPECT_TRUE(cap->next_frame(33).has_value());
    ASSERT_EQ(pacing.sleeps.size(), 1u);
    EXPECT_EQ(pacing.sleeps[0], 28ms);
    pacing.now += 40ms;  // longer than the wait: no sleep
    EXPECT_TRUE(cap->next_frame(33).has_value());
    EXPECT_EQ(pacing.sleeps.size(), 1u);
    // A wait of 0 counts as 1 ms.
    EXPECT_TRUE(cap->next_frame(0).has_value());
    ASSERT_EQ(pacing.sleeps.size(), 2u);
    EXPECT_EQ(pacing.sleeps[1], 1ms);
    // A failed copy still counts as a copy for the pacing.
    d.gdi->dc_unavailable = true;
    EXPECT_FALSE(cap->next_frame(10).has_value());
    EXPECT_FALSE(cap->next_frame(10).has_value());
    EXPECT_EQ(pacing.sleeps.back(), 10ms);
}

TEST_F(GdiFixture, RunTimeFailuresAreTransient) {
    make();
    d.gdi->dc_unavailable = true;
    auto r = cap->next_frame(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "captura (NotCurrentlyAvailable): GetDC da tela falhou");
    d.gdi->dc_unavailable = false;
    d.gdi->blt_error = platform::SystemError{0x80004005, "servidor X recusou a cópia"};
    r = cap->next_frame(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()),
              "captura (NotCurrentlyAvailable): BitBlt: servidor X recusou a cópia "
              "(HRESULT(0x80004005))");
    d.gdi->blt_error.reset();
    EXPECT_EQ(cap->next_frame(1), true);  // and the next call tries again
}

TEST_F(GdiFixture, CreationErrors) {
    auto c = create(2);
    ASSERT_FALSE(c);
    EXPECT_EQ(to_text(c.error()), "erro do Windows: monitor 2 não encontrado");

    d.gdi->monitors.push_back(M{"D3", 64, 0, 64, 32, false});
    c = create(2);
    ASSERT_FALSE(c);
    EXPECT_EQ(to_text(c.error()), "erro do Windows: monitor sem área");

    d.gdi->dib_without_memory = true;
    c = create(0);
    ASSERT_FALSE(c);
    EXPECT_EQ(to_text(c.error()), "erro do Windows: DIB sem memória");

    d.gdi->dib_error = platform::SystemError{0x8007000E, "memória insuficiente"};
    c = create(0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), CaptureErrorKind::Other);
}

}  // namespace
}  // namespace zel::capture
