// Operator input injected through XTEST into real X servers that the tests
// start (Xvfb; Xorg with the dummy driver for a second output), read back
// with the core protocol: the pointer, the keymap and a test window's
// events.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injection.hpp"
#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/platform/input.hpp"
#include "zel/platform/key_codes.hpp"

namespace kesto::host {
namespace {

namespace in = zel::agent_core::input;
namespace pf = zel::platform;
using zel::agent_core::Button;
using zel::agent_core::InputMsg;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
using Clock = std::chrono::steady_clock;

constexpr auto deadline_after = std::chrono::seconds(20);
constexpr std::uint16_t any_button_mask = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 |
                                          XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;

struct Pointer {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t mask = 0;
};

// A button or key event that reached the test window.
struct Seen {
    std::uint8_t type = 0;  // XCB_BUTTON_PRESS, ...
    std::uint8_t detail = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

class XInput : public ::testing::Test {
  protected:
    void start(XServer::Options options) {
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(options.kind)}))
            return;
        auto s = XServer::start(std::move(options));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        auto api = pf::open_system_input(server->display());
        ASSERT_TRUE(api) << pf::to_text(api.error());
        input = std::move(*api);
    }
    void SetUp() override { start({}); }

    void inject(const InputMsg& m) { inject_input(state, *input, m); }

    Pointer pointer() {
        auto* r = xcb_query_pointer_reply(
            client->get(), xcb_query_pointer(client->get(), client->root()), nullptr);
        EXPECT_NE(r, nullptr);
        Pointer p = r ? Pointer{r->root_x, r->root_y, r->mask} : Pointer{};
        std::free(r);
        return p;
    }
    // The X keycodes that are down.
    std::vector<int> keys_down() {
        auto* r = xcb_query_keymap_reply(client->get(), xcb_query_keymap(client->get()), nullptr);
        EXPECT_NE(r, nullptr);
        std::vector<int> down;
        for (int i = 0; r && i < 256; ++i) {
            if (r->keys[i / 8] & (1 << (i % 8)))
                down.push_back(i);
        }
        std::free(r);
        return down;
    }
    // The server applies fake input between requests; polls until it shows.
    ::testing::AssertionResult eventually(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + deadline_after;
        while (!done()) {
            if (Clock::now() > deadline)
                return ::testing::AssertionFailure() << "not seen within the deadline";
            sched_yield();
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult pointer_at(std::int16_t x, std::int16_t y) {
        Pointer last;
        auto r = eventually([&] {
            last = pointer();
            return last.x == x && last.y == y;
        });
        if (!r)
            r << ": pointer at (" << last.x << ", " << last.y << "), expected (" << x << ", " << y
              << ")";
        return r;
    }

    // A mapped window that takes the keyboard focus and selects buttons and
    // keys.
    xcb_window_t open_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        xcb_connection_t* c = client->get();
        const xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {
            1,  // override-redirect: placed where asked
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, client->root(), x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, win);
        EXPECT_TRUE(next_event([](const xcb_generic_event_t* e) {
            return (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        }));
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
        client->sync();
        return win;
    }
    // Waits for an event that `wanted` accepts, dropping the others.
    bool next_event(const std::function<bool(const xcb_generic_event_t*)>& wanted,
                    Seen* seen = nullptr) {
        xcb_connection_t* c = client->get();
        const auto deadline = Clock::now() + deadline_after;
        for (;;) {
            xcb_flush(c);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const bool match = wanted(e);
                if (match && seen) {
                    // Button and key events share the layout of their first bytes.
                    const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
                    *seen = {static_cast<std::uint8_t>(e->response_type & 0x7F), b->detail};
                }
                std::free(e);
                if (match)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(c))
                return false;
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    // The next `n` button and key events of the window.
    std::vector<Seen> input_events(std::size_t n) {
        std::vector<Seen> out;
        for (std::size_t i = 0; i < n; ++i) {
            Seen s;
            if (!next_event(
                    [](const xcb_generic_event_t* e) {
                        const auto t = e->response_type & 0x7F;
                        return t >= XCB_KEY_PRESS && t <= XCB_BUTTON_RELEASE;
                    },
                    &s))
                break;
            out.push_back(s);
        }
        return out;
    }

    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
    std::unique_ptr<pf::InputApi> input;
    HeldInput state{TargetRect::make(0, 0, 1920, 1080)};
};

TEST_F(XInput, MovesLandOnTheMappedPixelsUpToTheLastColumnAndRow) {
    EXPECT_EQ(input->virtual_screen(), (pf::VirtualScreen{0, 0, 1920, 1080}));
    struct Case {
        double x, y;
        std::int16_t px, py;
    };
    const Case cases[] = {
        {1, 1, 1919, 1079}, {0, 0, 0, 0},       {0.25, 0.75, 480, 809},
        {1, 0, 1919, 0},    {7.5, -2, 1919, 0}, {1e308, -1e308, 1919, 0},
    };
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
        inject(in::Move{++seq, c.x, c.y});
        EXPECT_TRUE(pointer_at(c.px, c.py)) << c.x << ", " << c.y;
    }
    // Dropped: stale, or not finite. The pointer stays.
    inject(in::Move{seq, 0.5, 0.5});
    inject(in::Move{seq + 1, std::numeric_limits<double>::quiet_NaN(), 0.5});
    inject(in::Move{seq + 2, 0, 1});
    EXPECT_TRUE(pointer_at(0, 1079));
}

TEST_F(XInput, ClicksAndWheelNotchesReachAWindowAsTheirButtonNumbers) {
    open_window(100, 100, 400, 300);
    inject(in::Move{1, 300.0 / 1919, 200.0 / 1079});
    ASSERT_TRUE(pointer_at(300, 200));
    for (const InputMsg& m : std::initializer_list<InputMsg>{
             in::Button{true, Button::Left}, in::Button{false, Button::Left},
             in::Button{true, Button::Middle}, in::Button{false, Button::Middle},
             in::Button{true, Button::Right}, in::Button{false, Button::Right}, in::Wheel{0, 1},
             in::Wheel{0, -1}, in::Wheel{1, 0}, in::Wheel{-1, 0}})
        inject(m);
    std::vector<Seen> expected;
    for (int n : {1, 2, 3, 4, 5, 7, 6}) {
        const auto b = static_cast<std::uint8_t>(n);
        expected.insert(expected.end(), {{XCB_BUTTON_PRESS, b}, {XCB_BUTTON_RELEASE, b}});
    }
    EXPECT_EQ(input_events(expected.size()), expected);

    // Three notches are three clicks of the wheel button.
    inject(in::Wheel{0, -3});
    EXPECT_EQ(input_events(6), (std::vector<Seen>{{XCB_BUTTON_PRESS, 5},
                                                  {XCB_BUTTON_RELEASE, 5},
                                                  {XCB_BUTTON_PRESS, 5},
                                                  {XCB_BUTTON_RELEASE, 5},
                                                  {XCB_BUTTON_PRESS, 5},
                                                  {XCB_BUTTON_RELEASE, 5}}));
}

TEST_F(XInput, KeysArriveAsTheEvdevKeycodes) {
    open_window(0, 0, 1920, 1080);
    struct Case {
        const char* code;
        std::uint8_t keycode;
    };
    const Case cases[] = {{"KeyA", 38},          {"ArrowUp", 111},  {"NumpadEnter", 104},
                          {"ControlRight", 105}, {"MetaLeft", 133}, {"IntlBackslash", 94}};
    for (const Case& c : cases) {
        inject(in::Key{true, c.code});
        inject(in::Key{false, c.code});
        EXPECT_EQ(input_events(2),
                  (std::vector<Seen>{{XCB_KEY_PRESS, c.keycode}, {XCB_KEY_RELEASE, c.keycode}}))
            << c.code;
    }
}

TEST_F(XInput, ReleaseAllLeavesNoKeyOrButtonDown) {
    for (const InputMsg& m : std::initializer_list<InputMsg>{
             in::Key{true, "ShiftLeft"}, in::Key{true, "ControlRight"}, in::Key{true, "ArrowUp"},
             in::Key{true, "KeyA"}, in::Key{true, "KeyA"}, in::Button{true, Button::Left},
             in::Button{true, Button::Right}})
        inject(m);
    ASSERT_TRUE(eventually([&] { return keys_down() == std::vector<int>{38, 50, 105, 111}; }));
    EXPECT_EQ(pointer().mask & any_button_mask, XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3);
    inject(in::ReleaseAll{});
    EXPECT_TRUE(eventually([&] { return keys_down().empty(); }));
    EXPECT_TRUE(eventually([&] { return (pointer().mask & any_button_mask) == 0; }));
}

TEST_F(XInput, EveryKeyAndButtonHeldAndHostileInputAreAllReleased) {
    for (const auto& k : pf::key_codes()) {
        // The lock keys would toggle modifiers; they are pressed too.
        inject(in::Key{true, std::string(k.code)});
    }
    for (Button b : {Button::Left, Button::Middle, Button::Right})
        inject(in::Button{true, b});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const InputMsg& m : std::initializer_list<InputMsg>{
             in::Key{true, "keya"}, in::Key{true, std::string(70000, 'x')}, in::Key{false, "F13"},
             in::Move{1, nan, nan}, in::Move{2, 1e300, -1e300},
             in::Wheel{std::numeric_limits<std::int32_t>::max(),
                       std::numeric_limits<std::int32_t>::min()},
             in::Button{true, Button::Left}})
        inject(m);
    ASSERT_TRUE(eventually([&] { return keys_down().size() == pf::key_codes().size(); }));
    inject(in::ReleaseAll{});
    EXPECT_TRUE(eventually([&] { return keys_down().empty(); }));
    EXPECT_TRUE(eventually([&] { return (pointer().mask & any_button_mask) == 0; }));
}

TEST_F(XInput, TheLayerCountsWhatItInsertedAndKeepsPartialWheelSteps) {
    open_window(0, 0, 1920, 1080);
    inject(in::Move{1, 100.0 / 1919, 100.0 / 1079});
    ASSERT_TRUE(pointer_at(100, 100));
    const pf::InputRecord records[] = {
        // A virtual key, a character and a hardware record are not expressible.
        {.type = pf::input_type::keyboard, .vk = 0x41},
        {.type = pf::input_type::keyboard, .flags = pf::key_flag::unicode, .scan = 'a'},
        {.type = 2},
        // The prefix in the scan code's high byte names the extended key.
        {.type = pf::input_type::keyboard, .flags = pf::key_flag::scan_code, .scan = 0xE048},
        {.type = pf::input_type::keyboard,
         .flags = pf::key_flag::scan_code | pf::key_flag::key_up,
         .scan = 0xE048},
        {.type = pf::input_type::mouse, .dx = 10, .dy = -5, .flags = pf::mouse_flag::move},
        // Two half notches make one.
        {.type = pf::input_type::mouse, .mouse_data = 60, .flags = pf::mouse_flag::wheel},
        {.type = pf::input_type::mouse, .mouse_data = 60, .flags = pf::mouse_flag::wheel},
    };
    EXPECT_EQ(input->send_input(records), 5u);
    EXPECT_EQ(input_events(4), (std::vector<Seen>{{XCB_KEY_PRESS, 111},
                                                  {XCB_KEY_RELEASE, 111},
                                                  {XCB_BUTTON_PRESS, 4},
                                                  {XCB_BUTTON_RELEASE, 4}}));
    EXPECT_TRUE(pointer_at(110, 95));
    EXPECT_EQ(input->send_input({}), 0u);
}

TEST(XInputOpen, ADisplayWithoutXtestOrNoDisplayIsRefusedWithItsReason) {
    if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}))
        return;
    auto s = XServer::start({.extra_args = {"-extension", "XTEST"}});
    ASSERT_TRUE(s) << s.error();
    auto no_xtest = pf::open_system_input((*s)->display());
    ASSERT_FALSE(no_xtest);
    EXPECT_EQ(no_xtest.error().kind, pf::InputOpenError::Kind::NoInjection);
    EXPECT_EQ(pf::to_text(no_xtest.error()),
              "a tela X " + (*s)->display() + " não tem a extensão XTEST");
    // A stopped server's display number goes back to the pool and a test running beside
    // this one may take it, so the display nobody serves is a socket path that never exists.
    const std::string nobody = "/nonexistent-kesto-test/X0:0";
    auto gone = pf::open_system_input(nobody);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, pf::InputOpenError::Kind::NoDesktop);
    EXPECT_EQ(pf::to_text(gone.error()), "não foi possível conectar à tela X " + nobody);
    auto none = pf::open_system_input(std::string());
    ASSERT_FALSE(none);
    EXPECT_EQ(pf::to_text(none.error()), "DISPLAY não definido: nenhuma tela X para a entrada");
}

class XorgInput : public XInput {
  protected:
    void SetUp() override {
        XServer::Options o;
        o.kind = XServer::Kind::XorgDummy;
        start(std::move(o));
    }
    void xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        ASSERT_EQ(server->run(args), 0) << "xrandr failed";
    }
};

TEST_F(XorgInput, AMoveOnTheSecondOutputLandsOnItsPixels) {
    xrandr({"--output", "DUMMY0", "--mode", "1920x1080"});
    xrandr({"--addmode", "DUMMY1", "1280x1024"});
    xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--right-of", "DUMMY0"});
    // Read anew: the desktop grew after the layer was opened.
    ASSERT_EQ(input->virtual_screen(), (pf::VirtualScreen{0, 0, 3200, 1080}));
    state.target = TargetRect::make(1920, 0, 1280, 1024);
    inject(in::Move{1, 0, 0});
    EXPECT_TRUE(pointer_at(1920, 0));
    inject(in::Move{2, 1, 1});
    EXPECT_TRUE(pointer_at(3199, 1023));
    inject(in::Move{3, 0.25, 0.25});
    EXPECT_TRUE(pointer_at(2240, 256));
}

TEST_F(XorgInput, TheKeptDesktopFollowsEveryLayoutChangeBeforeTheNextMove) {
    // Each change is a RandR notice; the move right after it must use the
    // new size, growing and shrinking alike.
    struct Step {
        std::vector<std::vector<std::string>> commands;
        pf::VirtualScreen desktop;
        std::int16_t last_x, last_y;
    };
    const Step steps[] = {
        {{{"--output", "DUMMY0", "--mode", "1920x1080"}}, {0, 0, 1920, 1080}, 1919, 1079},
        {{{"--addmode", "DUMMY1", "1280x1024"},
          {"--output", "DUMMY1", "--mode", "1280x1024", "--right-of", "DUMMY0"}},
         {0, 0, 3200, 1080},
         3199,
         1079},
        {{{"--output", "DUMMY1", "--off"}}, {0, 0, 1920, 1080}, 1919, 1079},
        {{{"--addmode", "DUMMY0", "1280x1024"}, {"--output", "DUMMY0", "--mode", "1280x1024"}},
         {0, 0, 1280, 1024},
         1279,
         1023},
    };
    std::uint64_t seq = 0;
    for (const Step& step : steps) {
        for (const auto& c : step.commands)
            xrandr(c);
        // The notice may follow xrandr's own answer by a moment.
        pf::VirtualScreen seen;
        EXPECT_TRUE(eventually([&] { return (seen = input->virtual_screen()) == step.desktop; }))
            << seen.width << "x" << seen.height;
        state.target = TargetRect::make(0, 0, step.desktop.width, step.desktop.height);
        // Along the top: every pixel of it lies on an output (the server
        // keeps the pointer on its outputs).
        inject(in::Move{++seq, 1, 0});
        EXPECT_TRUE(pointer_at(step.last_x, 0)) << step.desktop.width;
        inject(in::Move{++seq, 0, 1});
        EXPECT_TRUE(pointer_at(0, step.last_y)) << step.desktop.height;
    }
}

}  // namespace
}  // namespace kesto::host
