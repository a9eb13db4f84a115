// The window layer on a real X server (Xvfb): windows and their surfaces,
// stacking, the loop's posted messages and timers, keys and clicks injected
// through XTEST, dragging, the tray icon in a real tray host (trayer), the
// popup menu, the DPI and work area, and a lost display.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/platform/ui_platform.hpp"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
using zel::testsupport::XClient;
using zel::testsupport::XServer;

constexpr std::uint32_t kWatchdog = 99;

UiSurface solid(std::int32_t w, std::int32_t h, std::uint32_t argb) {
    return {w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w * h), argb)};
}

class XUi : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}))
            return;
        auto s = XServer::start(XServer::Kind::Xvfb);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        auto p = open_ui_platform(server->display());
        ASSERT_TRUE(p) << p.error();
        ui = std::move(*p);
    }

    // The next event of kind T, dropping others; fails after 30 s.
    template <class T>
    std::optional<T> next(std::chrono::seconds limit = 30s) {
        if (!ui->set_timer(kWatchdog, limit)) {
            ADD_FAILURE() << "the watchdog timer could not be set";
            return std::nullopt;
        }
        for (;;) {
            auto e = ui->next_event();
            if (!e) {
                ADD_FAILURE() << e.error();
                return std::nullopt;
            }
            if (auto* t = std::get_if<ui_event::Timer>(&*e); t && t->id == kWatchdog) {
                ADD_FAILURE() << "no event within the deadline";
                return std::nullopt;
            }
            if (auto* hit = std::get_if<T>(&*e)) {
                ui->kill_timer(kWatchdog);
                return *hit;
            }
        }
    }
    // Runs the loop until `done` holds (events are dropped).
    template <class Pred>
    bool pump_until(Pred done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        if (!ui->set_timer(kWatchdog, 20ms))
            return false;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (!ui->next_event())
                return false;
        }
        ui->kill_timer(kWatchdog);
        return true;
    }

    xcb_connection_t* x() { return client->get(); }
    xcb_keycode_t keycode(xcb_keysym_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(x());
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* r = xcb_get_keyboard_mapping_reply(
            x(), xcb_get_keyboard_mapping(x(), setup->min_keycode, count), nullptr);
        xcb_keycode_t found = 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        for (int i = 0; i < count && !found; ++i)
            for (int j = 0; j < r->keysyms_per_keycode; ++j)
                if (syms[i * r->keysyms_per_keycode + j] == sym) {
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
                    break;
                }
        std::free(r);
        return found;
    }
    void key(xcb_keysym_t sym, bool down) {
        xcb_test_fake_input(x(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(sym),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        client->sync();
    }
    void tap(xcb_keysym_t sym) {
        key(sym, true);
        key(sym, false);
    }
    void pointer(std::int16_t rx, std::int16_t ry) {
        xcb_test_fake_input(x(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client->root(), rx, ry, 0);
        client->sync();
    }
    void button(std::uint8_t b, bool down) {
        xcb_test_fake_input(x(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        client->sync();
    }
    bool viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(x(), xcb_get_window_attributes(x(), w), nullptr);
        const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return v;
    }
    std::uint32_t pixel(xcb_window_t w, std::int16_t px, std::int16_t py) {
        auto* img = xcb_get_image_reply(
            x(), xcb_get_image(x(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, px, py, 1, 1, ~0u), nullptr);
        std::uint32_t v = 0;
        if (img && xcb_get_image_data_length(img) >= 4)
            std::memcpy(&v, xcb_get_image_data(img), 4);
        std::free(img);
        return v & 0xFFFFFF;
    }
    std::vector<xcb_window_t> stacking() {
        auto* t = xcb_query_tree_reply(x(), xcb_query_tree(x(), client->root()), nullptr);
        std::vector<xcb_window_t> out(
            xcb_query_tree_children(t),
            xcb_query_tree_children(t) + xcb_query_tree_children_length(t));
        std::free(t);
        return out;
    }
    xcb_window_t parent(xcb_window_t w) {
        auto* t = xcb_query_tree_reply(x(), xcb_query_tree(x(), w), nullptr);
        const xcb_window_t p = t ? t->parent : XCB_NONE;
        std::free(t);
        return p;
    }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            x(), xcb_intern_atom(x(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    std::string text_property(xcb_window_t w, const char* name) {
        auto* r = xcb_get_property_reply(
            x(), xcb_get_property(x(), 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        if (!r)
            return {};
        std::string v(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return v;
    }

    UiWindow make(UiWindowSpec::Kind kind, std::int32_t w, std::int32_t h) {
        UiWindowSpec spec;
        spec.kind = kind;
        spec.class_name = kind == UiWindowSpec::Kind::Main ? "KestoMain" : "KestoIndicator";
        spec.title = "KESTO";
        spec.width = w;
        spec.height = h;
        auto made = ui->create_window(spec);
        EXPECT_TRUE(made) << made.error();
        return made.value_or(0);
    }

    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
    std::unique_ptr<UiPlatform> ui;
};

TEST_F(XUi, WindowsShowTheirSurfaceAndTheIndicatorStaysOnTop) {
    if (!server)
        return;
    const UiWindow main = make(UiWindowSpec::Kind::Main, 440, 600);
    const UiWindow indicator = make(UiWindowSpec::Kind::Indicator, 400, 68);
    client->sync();
    EXPECT_FALSE(viewable(main));
    EXPECT_FALSE(viewable(indicator));
    // The layer's requests travel on its own connection: read them back once
    // the server has them, not merely once they were sent.
    const std::string wm_class("kesto-host\0KestoMain\0", 21);
    EXPECT_TRUE(pump_until([&] { return text_property(main, "WM_CLASS") == wm_class; }))
        << text_property(main, "WM_CLASS");

    ui->set_title(main, "KESTO — Pedido de acesso");
    EXPECT_TRUE(pump_until([&] {
        return text_property(main, "_NET_WM_NAME") == "KESTO — Pedido de acesso";
    })) << text_property(main, "_NET_WM_NAME");

    ui->show(indicator, UiShow::NoActivate);
    ui->show(main, UiShow::Normal);
    ui->present(main, solid(440, 600, 0xFF2F5D8A));
    ui->present(indicator, solid(400, 68, 0xFFA33A3A));
    client->sync();
    EXPECT_TRUE(pump_until([&] { return viewable(main) && viewable(indicator); }));
    EXPECT_EQ(pixel(main, 10, 300), 0x2F5D8Au);  // below the indicator
    EXPECT_EQ(pixel(indicator, 399, 67), 0xA33A3Au);

    // The main window raised over everything still lies below the indicator.
    ui->set_foreground(main);
    client->sync();
    auto order = stacking();
    const auto at = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w); };
    EXPECT_LT(at(main), at(indicator));

    // Outer rectangles: the indicator's line counts; moves and sizes hold.
    ui->move(indicator, 760, 12);
    ui->resize_client(main, 440, 520);
    client->sync();
    EXPECT_EQ(ui->window_rect(indicator), (UiRect{760, 12, 760 + 402, 12 + 70}));
    EXPECT_EQ(ui->window_rect(main).height(), 520);

    ui->show(main, UiShow::Hide);
    client->sync();
    EXPECT_FALSE(viewable(main));
    EXPECT_FALSE(ui->visible(main));
    EXPECT_TRUE(ui->visible(indicator));
}

// Each connection paints through cairo, which keeps its state per xcb
// connection by address: closing one must leave nothing behind that a later
// connection at the same address trips over. The rounds run in a child of
// this program whose allocator hands freed memory out again at once, as a
// build without AddressSanitizer does.
constexpr const char* kRoundsChild = "ZEL_UI_CONNECTION_ROUNDS";

TEST_F(XUi, ConnectionsOneAfterAnotherInOneProcessEachPaint) {
    if (!server)
        return;
    if (std::getenv(kRoundsChild) == nullptr) {
        const std::string filter =
            "--gtest_filter=XUi.ConnectionsOneAfterAnotherInOneProcessEachPaint";
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string(asan ? asan : "") +
                                         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(kRoundsChild, "1", 1);
            ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
            ::execl("/proc/self/exe", "zel-platform-ui-tests", filter.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rounds failed";
        return;
    }
    for (const std::uint32_t colour : {0xFF2F5D8Au, 0xFFA33A3Au, 0xFF2E6B4Au}) {
        SCOPED_TRACE(colour);
        ui.reset();
        auto p = open_ui_platform(server->display());
        ASSERT_TRUE(p) << p.error();
        ui = std::move(*p);
        const UiWindow main = make(UiWindowSpec::Kind::Main, 120, 80);
        ui->show(main, UiShow::Normal);
        ui->present(main, solid(120, 80, colour));
        ASSERT_TRUE(pump_until([&] { return viewable(main); }));
        ASSERT_TRUE(pump_until([&] { return pixel(main, 60, 40) == (colour & 0xFFFFFF); }))
            << std::hex << pixel(main, 60, 40);
    }
}

TEST_F(XUi, PostedMessagesFromAnotherThreadCoalesceAndTimersTick) {
    if (!server)
        return;
    auto poster = ui->poster();
    std::jthread flood([poster] {
        for (int i = 0; i < 100000; ++i)
            poster->post(UiPosted::Refresh);
        poster->post(UiPosted::Close);
    });
    flood.join();
    // However many were posted, the loop sees each kind about once.
    int refreshes = 0;
    for (;;) {
        auto e = next<ui_event::Posted>();
        ASSERT_TRUE(e);
        if (e->what == UiPosted::Close)
            break;
        ++refreshes;
    }
    EXPECT_GE(refreshes, 1);
    EXPECT_LE(refreshes, 2);

    ASSERT_TRUE(ui->set_timer(1, 250ms));
    auto tick = next<ui_event::Timer>();
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->id, 1u);
    ui->kill_timer(1);

    ui.reset();
    EXPECT_FALSE(poster->post(UiPosted::Refresh));
}

TEST_F(XUi, DialogKeysClicksAndCloseRequestsReachTheLoop) {
    if (!server)
        return;
    const UiWindow main = make(UiWindowSpec::Kind::Main, 300, 200);
    ui->move(main, 100, 100);
    ui->show(main, UiShow::Normal);
    client->sync();
    ASSERT_TRUE(pump_until([&] { return viewable(main); }));
    ui->set_foreground(main);
    client->sync();

    struct KeyCase {
        xcb_keysym_t sym;
        bool shift;
        UiKey key;
    };
    const KeyCase keys[] = {{0xff0d, false, UiKey::Enter},
                            {0xff1b, false, UiKey::Escape},
                            {0xff09, false, UiKey::Tab},
                            {0xff09, true, UiKey::ShiftTab},
                            {0x20, false, UiKey::Space}};
    for (const auto& k : keys) {
        if (k.shift)
            key(0xffe1, true);
        tap(k.sym);
        if (k.shift)
            key(0xffe1, false);
        auto e = next<ui_event::Key>();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->window, main);
        EXPECT_EQ(e->key, k.key);
        EXPECT_TRUE(e->down);
    }
    // Space also reports its release: buttons fire on it.
    auto up = next<ui_event::Key>();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->key, UiKey::Space);
    EXPECT_FALSE(up->down);

    pointer(130, 150);
    button(1, true);
    button(1, false);
    auto press = next<ui_event::Mouse>();
    auto release = next<ui_event::Mouse>();
    ASSERT_TRUE(press && release);
    EXPECT_TRUE(press->down);
    EXPECT_FALSE(release->down);
    EXPECT_EQ(release->button, UiMouseButton::Left);
    EXPECT_EQ(release->x, 30);
    EXPECT_EQ(release->y, 50);

    // Alt+F4 with no window manager, and the manager's WM_DELETE_WINDOW.
    key(0xffe9, true);
    tap(0xffc1);
    key(0xffe9, false);
    auto closed = next<ui_event::CloseRequested>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->window, main);

    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = main;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    xcb_send_event(x(), 0, main, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    client->sync();
    closed = next<ui_event::CloseRequested>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->window, main);
}

TEST_F(XUi, TheIndicatorFollowsAPointerDragUntilTheButtonGoesUp) {
    if (!server)
        return;
    const UiWindow indicator = make(UiWindowSpec::Kind::Indicator, 400, 68);
    ui->move(indicator, 700, 12);
    ui->show(indicator, UiShow::NoActivate);
    client->sync();
    ASSERT_TRUE(pump_until([&] { return viewable(indicator); }));
    pointer(720, 40);
    button(1, true);
    auto press = next<ui_event::Mouse>();
    ASSERT_TRUE(press);
    const auto [sx, sy] = ui->client_to_screen(indicator, press->x, press->y);
    EXPECT_EQ(sx, 720);
    EXPECT_EQ(sy, 40);
    ui->begin_drag(indicator, sx, sy);
    pointer(520, 340);
    EXPECT_TRUE(pump_until([&] { return ui->window_rect(indicator).left == 500; }));
    EXPECT_EQ(ui->window_rect(indicator).top, 312);
    button(1, false);
    pointer(600, 600);
    client->sync();
    pump_until([&] { return true; });
    EXPECT_EQ(ui->window_rect(indicator).left, 500);
}

TEST_F(XUi, TheTrayIconDocksInARealTrayHostAndItsMenuChoosesTheItem) {
    if (!server)
        return;
    if (!zel::test::require_peers({zel::test::missing_program("trayer")}))
        return;
    // No tray host: nothing takes the icon.
    EXPECT_FALSE(ui->tray_add("KESTO", solid(16, 16, 0xFF2F5D8A)));

    auto trayer = server->spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype",
                                 "request", "--height", "24", "--SetDockType", "false"});
    ASSERT_TRUE(trayer) << trayer.error();
    // The host announces itself: the "TaskbarCreated" of this system.
    ASSERT_TRUE(next<ui_event::TrayHostAppeared>());
    ASSERT_TRUE(ui->tray_add("KESTO", solid(16, 16, 0xFF2F5D8A)));

    // The host reparents the icon into its own window.
    xcb_window_t icon = XCB_NONE;
    const auto find_icon = [&] {
        // Walk the tree for our WM_CLASS.
        std::vector<xcb_window_t> todo = stacking();
        while (!todo.empty()) {
            const xcb_window_t w = todo.back();
            todo.pop_back();
            if (text_property(w, "WM_CLASS").starts_with(std::string("kesto-host\0KestoTray", 20)))
                icon = w;
            auto* t = xcb_query_tree_reply(x(), xcb_query_tree(x(), w), nullptr);
            if (t) {
                todo.insert(todo.end(), xcb_query_tree_children(t),
                            xcb_query_tree_children(t) + xcb_query_tree_children_length(t));
                std::free(t);
            }
        }
        return icon != XCB_NONE && parent(icon) != client->root() && viewable(icon);
    };
    ASSERT_TRUE(pump_until(find_icon));

    // A right click on it.
    auto t = xcb_translate_coordinates_reply(
        x(), xcb_translate_coordinates(x(), icon, client->root(), 11, 11), nullptr);
    ASSERT_NE(t, nullptr);
    pointer(t->dst_x, t->dst_y);
    std::free(t);
    button(3, true);
    button(3, false);
    auto click = next<ui_event::TrayClick>();
    ASSERT_TRUE(click);
    EXPECT_EQ(click->button, UiMouseButton::Right);

    // The menu opens at the cursor; a click on its item chooses it.
    ui->popup_menu(solid(120, 30, 0xFFFFFFFF), {{201, {0, 0, 120, 30}}});
    client->sync();
    pump_until([&] { return true; });
    auto p = xcb_query_pointer_reply(x(), xcb_query_pointer(x(), client->root()), nullptr);
    ASSERT_NE(p, nullptr);
    pointer(static_cast<std::int16_t>(p->root_x + 10), static_cast<std::int16_t>(p->root_y + 10));
    std::free(p);
    button(1, true);
    button(1, false);
    auto chosen = next<ui_event::MenuChosen>();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->id, 201u);

    // The host goes and comes back: announced again, the icon docks again.
    trayer->stop();
    auto again = server->spawn({"trayer", "--edge", "top", "--SetDockType", "false"});
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(next<ui_event::TrayHostAppeared>());
    EXPECT_TRUE(ui->tray_add("KESTO", solid(16, 16, 0xFF2F5D8A)));
    ui->tray_delete();
}

TEST_F(XUi, DpiComesFromXftDpiAndItsChangeIsAnnouncedAndWorkAreaFromTheDesktop) {
    if (!server)
        return;
    const UiWindow main = make(UiWindowSpec::Kind::Main, 440, 600);
    // Without Xft.dpi: the screen's own size in millimetres.
    const std::uint32_t before = ui->dpi(main);
    EXPECT_GT(before, 0u);

    client->set_resources("Xcursor.size:\t24\nXft.dpi:\t144\n");
    client->sync();
    auto changed = next<ui_event::DpiChanged>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->window, main);
    EXPECT_EQ(changed->dpi, 144u);
    EXPECT_EQ(changed->suggested.width(), static_cast<std::int32_t>(440 * 144 / before));
    EXPECT_EQ(changed->suggested.height(), static_cast<std::int32_t>(600 * 144 / before));
    EXPECT_EQ(ui->dpi(main), 144u);

    EXPECT_EQ(ui->work_area(main), (UiRect{0, 0, 1920, 1080}));
    const std::uint32_t area[] = {0, 30, 1920, 1000};
    xcb_change_property(x(), XCB_PROP_MODE_REPLACE, client->root(), atom("_NET_WORKAREA"),
                        XCB_ATOM_CARDINAL, 32, 4, area);
    client->sync();
    EXPECT_EQ(ui->work_area(main), (UiRect{0, 30, 1920, 1030}));
}

TEST_F(XUi, ALostDisplayEndsTheLoopWithItsText) {
    if (!server)
        return;
    const UiWindow main = make(UiWindowSpec::Kind::Main, 100, 100);
    client->sync();
    // The server drops the layer's connection (stopping a server would free
    // its display number for a test beside this one).
    xcb_kill_client(x(), main);
    client->sync();
    auto e = ui->next_event();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "conexão com o servidor X perdida");
}

}  // namespace
}  // namespace zel::platform
