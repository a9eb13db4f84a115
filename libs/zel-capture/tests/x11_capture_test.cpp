// Both backends and the automatic capturer against real X servers that the
// tests start: Xvfb, and Xorg with the dummy driver where outputs and modes
// must change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/capture/auto_capturer.hpp"
#include "zel/capture/dxgi_capturer.hpp"
#include "zel/capture/gdi_capturer.hpp"
#include "zel/capture/monitors.hpp"

namespace zel::capture {
namespace {

using testsupport::XClient;
using testsupport::XServer;

// A pattern in which every pixel differs from its neighbours.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    std::vector<std::uint8_t> px(std::size_t{4} * w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = px.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 7 + seed);
            p[1] = static_cast<std::uint8_t>(y * 5 + seed);
            p[2] = static_cast<std::uint8_t>((x + y) ^ seed);
            p[3] = 0;
        }
    return px;
}

// Blue, green and red of every pixel are equal (the fourth byte is the
// server's).
::testing::AssertionResult same_bgr(const std::vector<std::uint8_t>& a,
                                    const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); i += 4) {
        if (std::memcmp(&a[i], &b[i], 3) != 0)
            return ::testing::AssertionFailure() << "pixel " << i / 4 << " differs";
    }
    return ::testing::AssertionSuccess();
}

const std::uint8_t* pixel(const CapturedFrame& f, std::uint64_t x, std::uint64_t y) {
    return f.data.data() + y * f.stride + 4 * x;
}

// Waits (within the capturer's own waits) for a new image.
std::expected<bool, CaptureError> next_new(Capturer& c, int tries = 10) {
    for (int i = 0; i < tries; ++i) {
        auto r = c.next_frame(2000);
        if (!r || *r)
            return r;
    }
    return false;
}

class XCapture : public ::testing::Test {
  protected:
    void start(XServer::Options options) {
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(options.kind)}))
            return;
        auto s = XServer::start(std::move(options));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        ::setenv("DISPLAY", server->display().c_str(), 1);
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }

    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
};

TEST_F(XCapture, BothBackendsReturnTheDrawnPatternOfTheOneMonitor) {
    start({});
    if (!server)
        return;
    const auto px = pattern(1920, 1080, 3);
    client->put_bgrx(0, 0, 1920, 1080, px.data());

    auto monitors = enumerate_monitors();
    ASSERT_TRUE(monitors) << to_text(monitors.error());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].width, 1920);
    EXPECT_EQ((*monitors)[0].height, 1080);
    EXPECT_NE((*monitors)[0].source, "GDI");

    auto dxgi = DxgiCapturer::create(0);
    ASSERT_TRUE(dxgi) << to_text(dxgi.error());
    auto r = (*dxgi)->next_frame(2000);
    ASSERT_TRUE(r && *r);
    const CapturedFrame& a = *(*dxgi)->frame();
    EXPECT_EQ(a.width, 1920u);
    EXPECT_EQ(a.height, 1080u);
    EXPECT_EQ(a.stride, 7680u);
    EXPECT_TRUE(same_bgr(a.data, px));

    auto gdi = GdiCapturer::create(0);
    ASSERT_TRUE(gdi) << to_text(gdi.error());
    r = (*gdi)->next_frame(1);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*gdi)->frame()->data, a.data);  // byte for byte the same image
}

TEST_F(XCapture, DamageUpdatesOnlyItsAreaAndAnUnchangedScreenGivesNothing) {
    start({});
    if (!server)
        return;
    const auto px = pattern(1920, 1080, 9);
    client->put_bgrx(0, 0, 1920, 1080, px.data());
    auto dxgi = DxgiCapturer::create(0);
    ASSERT_TRUE(dxgi) << to_text(dxgi.error());
    ASSERT_EQ((*dxgi)->next_frame(2000), true);
    // Damage from before the first image may still come in; drain it.
    while (true) {
        auto r = (*dxgi)->next_frame(300);
        ASSERT_TRUE(r);
        if (!*r)
            break;
    }
    EXPECT_EQ((*dxgi)->next_frame(200), false);

    // A narrow box and a box wider than half the screen (grabbed by rows).
    struct Box {
        std::int16_t x, y;
        std::uint16_t w, h;
        std::uint32_t rgb;
    };
    for (const Box& box : {Box{300, 200, 120, 50, 0x123456}, Box{100, 600, 1500, 40, 0xABCDEF}}) {
        const std::vector<std::uint8_t> before = (*dxgi)->frame()->data;
        client->fill(box.x, box.y, box.w, box.h, box.rgb);
        auto r = next_new(**dxgi);
        ASSERT_TRUE(r && *r);
        const CapturedFrame& f = *(*dxgi)->frame();
        const std::uint8_t want[3] = {static_cast<std::uint8_t>(box.rgb),
                                      static_cast<std::uint8_t>(box.rgb >> 8),
                                      static_cast<std::uint8_t>(box.rgb >> 16)};
        for (std::uint64_t y = 0; y < 1080; ++y)
            for (std::uint64_t x = 0; x < 1920; ++x) {
                const bool in = x >= std::uint64_t(box.x) && x < std::uint64_t(box.x + box.w) &&
                                y >= std::uint64_t(box.y) && y < std::uint64_t(box.y + box.h);
                const std::uint8_t* got = pixel(f, x, y);
                if (in) {
                    ASSERT_EQ(0, std::memcmp(got, want, 3)) << x << "," << y;
                } else {
                    ASSERT_EQ(0, std::memcmp(got, before.data() + y * 7680 + 4 * x, 4))
                        << x << "," << y;
                }
            }
        EXPECT_EQ((*dxgi)->next_frame(200), false);
    }
    const CapturedFrame& f = *(*dxgi)->frame();

    auto gdi = GdiCapturer::create(0);
    ASSERT_TRUE(gdi);
    ASSERT_EQ((*gdi)->next_frame(1), true);
    EXPECT_EQ((*gdi)->frame()->data, f.data);
    EXPECT_EQ((*gdi)->next_frame(1), false);
}

TEST_F(XCapture, ServerWithoutShmFallsBackToTheGrab) {
    start({.extra_args = {"-extension", "MIT-SHM"}});
    if (!server)
        return;
    auto dxgi = DxgiCapturer::create(0);
    ASSERT_FALSE(dxgi);
    EXPECT_EQ(dxgi.error().kind(), CaptureErrorKind::Unsupported);

    auto cap = AutoCapturer::for_monitor(0);
    ASSERT_TRUE(cap) << to_text(cap.error());
    EXPECT_EQ(cap->name(), "gdi");
    const auto switches = cap->take_switches();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].kind, CaptureErrorKind::Unsupported);
    auto f = cap->next_frame(1);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->width, 1920u);
}

TEST_F(XCapture, LostConnectionIsAnErrorValue) {
    start({});
    if (!server)
        return;
    auto dxgi = DxgiCapturer::create(0);
    auto gdi = GdiCapturer::create(0);
    auto autocap = AutoCapturer::for_monitor(0);
    ASSERT_TRUE(dxgi && gdi && autocap);
    ASSERT_EQ((*dxgi)->next_frame(2000), true);
    ASSERT_EQ((*gdi)->next_frame(1), true);
    ASSERT_TRUE(autocap->next_frame(2000));
    client.reset();
    server->stop();
    // A test running beside this one may take the freed display number; the
    // reconnecting grab must find nothing there.
    ::setenv("DISPLAY", ":65533", 1);

    auto r = (*dxgi)->next_frame(2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::AccessLost);
    EXPECT_NE(to_text(r.error()).find("conexão com o servidor X perdida"), std::string::npos)
        << to_text(r.error());
    r = (*gdi)->next_frame(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::NotCurrentlyAvailable);
    // The fallback cannot start either: the capture ends with both reasons.
    auto a = autocap->next_frame(2000);
    ASSERT_FALSE(a);
    EXPECT_NE(to_text(a.error()).find("captura perdida: principal: "), std::string::npos)
        << to_text(a.error());
}

TEST(XCaptureNoDisplay, NoDisplayIsNotCurrentlyAvailable) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto cap = AutoCapturer::for_monitor(0);
    ASSERT_FALSE(cap);
    EXPECT_EQ(to_text(cap.error()),
              "erro do Windows: captura indisponível: principal: captura (NotCurrentlyAvailable): "
              "DISPLAY não "
              "definido: nenhuma tela X para capturar (HRESULT(0x887A0022)); recuo: captura "
              "(NotCurrentlyAvailable): "
              "nenhum monitor na área de trabalho");
    if (saved)
        ::setenv("DISPLAY", keep.c_str(), 1);
}

class XorgCapture : public XCapture {
  protected:
    void SetUp() override { start({.kind = XServer::Kind::XorgDummy}); }
    void xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        ASSERT_EQ(server->run(args), 0) << "xrandr failed";
    }
};

TEST_F(XorgCapture, SecondOutputIsEnumeratedInRandrOrderAndCapturedOnItsOwn) {
    if (!server)
        return;
    xrandr({"--output", "DUMMY0", "--mode", "1920x1080"});
    xrandr({"--addmode", "DUMMY1", "1280x1024"});
    xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--right-of", "DUMMY0"});
    const auto px = pattern(1280, 1024, 77);
    client->fill(0, 0, 1920, 1080, 0x0000FF);
    client->put_bgrx(1920, 0, 1280, 1024, px.data());

    auto monitors = enumerate_monitors();
    ASSERT_TRUE(monitors) << to_text(monitors.error());
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].device, "DUMMY0");
    EXPECT_EQ((*monitors)[1].device, "DUMMY1");
    EXPECT_EQ((*monitors)[1].x, 1920);
    EXPECT_EQ((*monitors)[1].y, 0);
    EXPECT_EQ((*monitors)[1].width, 1280);
    EXPECT_EQ((*monitors)[1].height, 1024);
    EXPECT_EQ((*monitors)[1].rotation, 1u);

    auto dxgi = DxgiCapturer::create(1);
    ASSERT_TRUE(dxgi) << to_text(dxgi.error());
    ASSERT_EQ((*dxgi)->next_frame(2000), true);
    EXPECT_EQ((*dxgi)->frame()->width, 1280u);
    EXPECT_TRUE(same_bgr((*dxgi)->frame()->data, px));
    auto gdi = GdiCapturer::create(1);
    ASSERT_TRUE(gdi) << to_text(gdi.error());
    ASSERT_EQ((*gdi)->next_frame(1), true);
    EXPECT_EQ((*gdi)->frame()->data, (*dxgi)->frame()->data);
}

TEST_F(XorgCapture, ModeChangeIsAccessLostAndTheNextImageHasTheNewSize) {
    if (!server)
        return;
    xrandr({"--output", "DUMMY0", "--mode", "1920x1080"});
    auto dxgi = DxgiCapturer::create(0);
    ASSERT_TRUE(dxgi) << to_text(dxgi.error());
    ASSERT_EQ((*dxgi)->next_frame(2000), true);
    ASSERT_EQ((*dxgi)->frame()->width, 1920u);

    xrandr({"--output", "DUMMY0", "--mode", "1280x1024"});
    client->fill(0, 0, 1280, 1024, 0x00FF00);
    // Access lost comes back as "nothing new"; the image after it is whole
    // and of the new size.
    bool saw_nothing = false;
    for (int i = 0; i < 20 && (*dxgi)->frame()->width != 1280; ++i) {
        auto r = (*dxgi)->next_frame(2000);
        ASSERT_TRUE(r) << to_text(r.error());
        saw_nothing = saw_nothing || !*r;
    }
    EXPECT_TRUE(saw_nothing);
    const CapturedFrame& f = *(*dxgi)->frame();
    ASSERT_EQ(f.width, 1280u);
    ASSERT_EQ(f.height, 1024u);
    EXPECT_EQ(f.stride, 5120u);
    const std::uint8_t green[3] = {0x00, 0xFF, 0x00};
    EXPECT_EQ(0, std::memcmp(pixel(f, 1279, 1023), green, 3));
}

}  // namespace
}  // namespace zel::capture
