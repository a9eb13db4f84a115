// The session helper's interface with real windows on Xvfb (and trayer as
// its tray host), driven by the service's own bridge over a socket pair and
// answered with keys and clicks injected through XTEST: the consent window
// with its running countdown (a screenshot is kept), a click on "Permitir",
// Escape, the expiry, a question too tall for its screen answered unoffered,
// the session banner on top and its end button, and a lost display.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "gui/run_helper_ui.hpp"
#include "required_peers.hpp"
#include "service/session_helper.hpp"
#include "x_server.hpp"
#include "x_windows.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/view_builder.hpp"
#include "zel/hub/service_bridge.hpp"
#include "zel/platform/named_pipe.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
using Granted = std::optional<std::vector<std::string>>;
namespace gb = zel::gui_bridge;
// Kept below the 60 s life of a default question, so an answer that arrives within it was caused
// by the test's own input.
constexpr auto deadline = 30s;

// These texts and their order are repeated in consent_view and in the expected grant, so a change
// here must be made there too.
zel::agent_core::ConsentRequest request() {
    zel::agent_core::ConsentRequest r;
    r.name = "Ana Lima";
    r.email = "ana@example.com";
    r.company = "Suporte X";
    r.permissions = {"keyboard", "mouse", "view"};
    return r;
}

template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = deadline) {
    return zel::test::eventually(done, limit, 10ms);
}

class HelperUiOnX : public ::testing::Test {
  protected:
    // Each test calls this itself because options and screen height differ. A failed ASSERT leaves
    // only this function, and a missing program leaves server null, so callers check both before
    // going on.
    void start(gui::HelperUiOptions options = {}, std::uint16_t screen_height = 1080) {
        XServer::Options screen;
        screen.height = screen_height;
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(screen.kind),
                                       zel::test::missing_program("trayer")}))
            return;
        auto s = XServer::start(std::move(screen));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        // The test watches and injects input over its own connection, separate from the helper's.
        // That is why it can still talk to the server after the helper's connection is killed.
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        // 96 dpi, Portuguese, and a tray host for the icon.
        client->set_resources("Xft.dpi:\t96\n");
        // The resource has to reach the server before the helper starts, since the layouts
        // computed here assume 96 dpi.
        client->sync();
        auto t = server->spawn({"trayer", "--edge", "bottom", "--SetDockType", "false"});
        ASSERT_TRUE(t) << t.error();
        trayer.emplace(std::move(*t));
        // Spawning trayer does not mean it is ready; it counts as the tray host once it owns the
        // tray selection.
        ASSERT_TRUE(eventually([&] { return tray_owner() != XCB_NONE; }));
        ::setenv("DISPLAY", server->display().c_str(), 1);
        ::setenv("LANG", "pt_BR.UTF-8", 1);
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");

        // Both ends stay in this process: one is the service's, the other goes to the helper's
        // thread. The environment above is set first because that thread reads it as well.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service_end = zel::platform::pipe_adopt_socket(fds[0]);
        auto helper = zel::ipc::ipc_split(zel::platform::pipe_adopt_socket(fds[1]));
        // run_helper_ui lasts as long as the interface does, so it gets a thread and its result is
        // kept in the future. The lambda is mutable so that it can move its captures on.
        helper_done = std::async(
            std::launch::async, [r = std::move(helper.reader), w = std::move(helper.writer),
                                 options = std::move(options)]() mutable {
                return gui::run_helper_ui(std::move(r), std::move(w), local_desktop_factory(),
                                          std::move(options));
            });
        // Set before attaching, so an end request cannot arrive while no handler is in place.
        bridge.set_end_session_handler([this] { ended.fetch_add(1); });
        auto halves = zel::ipc::ipc_split(service_end);
        reader = bridge.attach(std::move(halves.reader), std::move(halves.writer));
        // Window ids are looked up even while the windows are hidden, and setup ends only when
        // both exist. The predicate stores them in the fixture for the tests to use.
        ASSERT_TRUE(eventually([&] {
            main = find("KestoMain");
            indicator = find("KestoIndicator");
            return main != XCB_NONE && indicator != XCB_NONE;
        }));
    }
    void TearDown() override {
        // The future is no longer valid when a test has already taken the helper's result, and
        // then there is nothing left to stop.
        if (server && helper_done.valid()) {
            // Shutting the socket down is what makes the helper return. It comes before the reader
            // is replaced, so that the reader's own wait on the socket ends too.
            zel::platform::pipe_shutdown(service_end);
            EXPECT_EQ(helper_done.wait_for(deadline), std::future_status::ready);
        }
        // Assigning an empty jthread requests a stop and joins the old thread, so the reader is
        // finished before the environment changes and the members are destroyed.
        reader = {};
        ::unsetenv("DISPLAY");
    }

    xcb_connection_t* x() { return client->get(); }
    xcb_window_t tray_owner() {
        // 19 is the length of the atom name without its terminator and must change with it. The 0
        // creates the atom if no one has yet, so the owner query also works before trayer is up.
        auto* r =
            xcb_intern_atom_reply(x(), xcb_intern_atom(x(), 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
        auto* o =
            xcb_get_selection_owner_reply(x(), xcb_get_selection_owner(x(), r->atom), nullptr);
        const xcb_window_t w = o ? o->owner : XCB_NONE;
        std::free(r);
        std::free(o);
        return w;
    }
    std::vector<xcb_window_t> children(xcb_window_t w) { return test::children(x(), w); }
    xcb_window_t find(const std::string& class_name) {
        return test::find_window(x(), client->root(), class_name);
    }
    std::string title(xcb_window_t w) { return test::title(x(), w); }
    bool viewable(xcb_window_t w) { return test::viewable(x(), w); }
    // A client rectangle's pixels, B G R X.
    std::vector<std::uint8_t> pixels(xcb_window_t w, const gb::Rect& r) {
        // The server refuses to read a window that is not viewable; the reply is then null and the
        // result an empty vector.
        auto* img = xcb_get_image_reply(
            x(),
            xcb_get_image(x(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(r.left),
                          static_cast<std::int16_t>(r.top), static_cast<std::uint16_t>(r.width()),
                          static_cast<std::uint16_t>(r.height()), ~0u),
            nullptr);
        std::vector<std::uint8_t> out;
        if (img) {
            out.assign(xcb_get_image_data(img),
                       xcb_get_image_data(img) + xcb_get_image_data_length(img));
            std::free(img);
        }
        return out;
    }
    void screenshot(xcb_window_t w, const gb::Rect& r, const std::string& name) {
        auto data = pixels(w, r);
        // Cairo will read four bytes per pixel with no padding between rows, so the size must
        // match first: a 400 by 68 banner needs 108800 bytes.
        ASSERT_EQ(data.size(), static_cast<std::size_t>(r.width() * r.height() * 4));
        // The surface borrows the buffer instead of copying it, so data must outlive the surface.
        cairo_surface_t* s = cairo_image_surface_create_for_data(
            data.data(), CAIRO_FORMAT_RGB24, r.width(), r.height(), r.width() * 4);
        // Without the variable the picture goes to the current directory.
        const char* dir = std::getenv("KESTO_TEST_ARTIFACTS");
        const std::string path = (dir ? std::string(dir) + "/" : std::string()) + name;
        EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
        cairo_surface_destroy(s);
        std::cout << "screenshot: " << path << "\n";
    }
    void click_at(xcb_window_t w, const gb::Rect& r) { test::click_at(x(), client->root(), w, r); }
    // XTEST injects keycodes, not symbols, so the symbol is first looked up in the server's
    // keyboard map.
    void tap(xcb_keysym_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(x());
        // X keycodes lie between 8 and 255, so the count is at most 248 and fits the one byte the
        // request takes.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* r = xcb_get_keyboard_mapping_reply(
            x(), xcb_get_keyboard_mapping(x(), setup->min_keycode, count), nullptr);
        xcb_keycode_t code = 0;
        // The map is a flat table with keysyms_per_keycode entries for each key. Only the first
        // entry, the one without modifiers, is compared; row i belongs to keycode min_keycode + i,
        // and 0 means not found yet.
        for (int i = 0; i < count && !code; ++i)
            if (xcb_get_keyboard_mapping_keysyms(r)[i * r->keysyms_per_keycode] == sym)
                code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
        std::free(r);
        xcb_test_fake_input(x(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        client->sync();
    }
    // ask_consent blocks until the helper answers, so it runs aside while the test works the
    // window.
    std::future<Granted> ask() {
        return std::async(std::launch::async, [this] { return bridge.ask_consent(request()); });
    }
    // Takes the result out of the future, so it can be called once for each question. A refusal
    // and an expiry both come back as nullopt.
    Granted answer(std::future<Granted>& f) {
        EXPECT_EQ(f.wait_for(deadline), std::future_status::ready);
        return f.valid() ? f.get() : std::nullopt;
    }
    // The main window also exists without a question, so being visible is not enough; the title
    // tells the two apart.
    bool consent_shown() { return viewable(main) && title(main) == "KESTO — Pedido de acesso"; }
    // The consent view the helper builds, laid out the same way here.
    gb::View consent_view() {
        // The rectangles serve as click targets and pixel areas in the real window, so the texts
        // must equal those of request(): other text could wrap differently and move the buttons.
        gb::ConsentPrompt p{
            "Ana Lima", "ana@example.com", "Suporte X", {"keyboard", "mouse", "view"}, 1, 60,
            false};
        // 96 matches the Xft.dpi resource and Portuguese matches LANG, both set in start; 440 is
        // the width of the consent window.
        gb::ViewBuilder b(measurer, 96, 440, gb::Language::Portuguese);
        return gb::build_consent_view(b, p, false);
    }
    gb::View banner_view() {
        gb::ViewBuilder b(measurer, 96, 400, gb::Language::Portuguese);
        return gb::build_session_banner(b, gb::SessionInfo{{"view"}, std::nullopt});
    }
    static gb::Rect button(const gb::View& v, std::uint32_t id) {
        for (const auto& b : v.buttons)
            if (b.id == id)
                return b.rect;
        // This failure does not stop the test, which goes on with an empty rectangle.
        ADD_FAILURE() << "no button " << id;
        return {};
    }

    // Members are destroyed in reverse order, so the trayer and the test's connection go before
    // the server they depend on.
    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
    std::optional<zel::testsupport::XProgram> trayer;
    zel::hub::ServiceBridge bridge{zel::ipc::Bytes{}};
    zel::platform::PipeHandle service_end;
    std::future<std::expected<void, std::string>> helper_done;
    // Declared after the bridge it reads for, so it is joined before the bridge is destroyed.
    std::jthread reader;
    // Atomic because the handler counts on another thread while the test polls.
    std::atomic<int> ended{0};
    xcb_window_t main = XCB_NONE;
    xcb_window_t indicator = XCB_NONE;
    gb::PangoMeasurer measurer;
};

TEST_F(HelperUiOnX, ConsentIsAnsweredByAClickByEscapeAndTheBannerEndsTheSession) {
    start();
    if (!server || HasFatalFailure())
        return;
    // Hidden until a prompt comes: only the tray icon is there.
    bridge.set_status({"PC-01", "ACME", std::nullopt, true, std::nullopt});
    EXPECT_FALSE(viewable(main));

    auto granted = ask();
    ASSERT_TRUE(eventually([&] { return consent_shown(); }));
    const gb::View view = consent_view();
    const gb::Rect whole{0, 0, 440, view.height};
    screenshot(main, whole, "helper-consent.png");

    // The countdown runs: its line changes within a few seconds.
    gb::Rect line{};
    // Only the text marked as countdown is watched, so a change elsewhere in the window cannot
    // pass for a running clock. If no text is marked, the rectangle stays empty and the width
    // check stops the test.
    for (const auto& t : view.texts)
        if (t.countdown)
            line = t.rect;
    ASSERT_GT(line.width(), 0);
    // Pixels are compared instead of text because the number is drawn, not readable through X. Two
    // seconds with the same picture would only prolong the polling.
    const auto first = pixels(main, line);
    EXPECT_TRUE(eventually([&] { return pixels(main, line) != first; }, 10s));

    // A click on "Permitir" grants what was asked.
    click_at(main, button(view, gb::kCmdAllow));
    EXPECT_EQ(answer(granted), (std::vector<std::string>{"keyboard", "mouse", "view"}));
    // Waiting for the plain title matters for the next question: otherwise consent_shown() could
    // still be true of this one, and Escape would be sent too early.
    EXPECT_TRUE(eventually([&] { return title(main) == "KESTO"; }));

    // Escape refuses.
    auto refused = ask();
    ASSERT_TRUE(eventually([&] { return consent_shown(); }));
    // The key goes wherever the server's focus is, so this also shows that the consent window
    // takes the keyboard.
    tap(0xff1b);
    EXPECT_EQ(answer(refused), std::nullopt);

    // During a session the banner is shown above the main window.
    bridge.set_status({"PC-01", "ACME", std::nullopt, true, std::vector<std::string>{"view"}});
    ASSERT_TRUE(eventually([&] { return viewable(indicator); }));
    // X lists children from the bottom of the stack to the top, so a later position means a higher
    // window.
    const auto order = children(client->root());
    const auto at = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w); };
    EXPECT_LT(at(main), at(indicator));
    EXPECT_EQ(title(indicator), "KESTO — Sessão em andamento");
    screenshot(indicator, {0, 0, 400, 68}, "helper-banner.png");

    // Its end button reaches the service as EndSession.
    click_at(indicator, button(banner_view(), gb::kCmdEndSession));
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
    // The test plays the service here: after the end request it reports a status without a
    // session, and the banner must then go away.
    bridge.set_status({"PC-01", "ACME", std::nullopt, true, std::nullopt});
    EXPECT_TRUE(eventually([&] { return !viewable(indicator); }));
}

TEST_F(HelperUiOnX, TheCountdownRefusesAtItsEnd) {
    gui::HelperUiOptions options;
    // Replaces the 60 s countdown with one of 2 s, well inside the deadline, so expiry can be
    // waited for without any input.
    options.consent = gui::window_consent_ui(2s);
    start(std::move(options));
    if (!server || HasFatalFailure())
        return;
    auto expired = ask();
    ASSERT_TRUE(eventually([&] { return consent_shown(); }));
    EXPECT_EQ(answer(expired), std::nullopt);
    EXPECT_TRUE(eventually([&] { return title(main) == "KESTO"; }));
}

TEST_F(HelperUiOnX, AQuestionTheScreenCannotShowWholeIsAnsweredAsUnanswered) {
    // Too short a screen for the question even with the view's own parts
    // given way: the rows, the names the host acts on and the buttons.
    start({}, 300);
    if (!server || HasFatalFailure())
        return;
    bridge.set_status({"PC-01", "ACME", std::nullopt, true, std::nullopt});
    auto refused = ask();
    // Remembers any sighting, so even a window that appears briefly between two polls and closes
    // again before the answer fails the test if it is sampled.
    bool offered = false;
    // The 15 s limit keeps the loop finite and lies far below the normal expiry, so an answer in
    // time must have come from the failed layout.
    const auto until = std::chrono::steady_clock::now() + 15s;
    // The 10 ms wait both checks for the answer and paces the sampling of the window.
    while (refused.wait_for(10ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
        offered = offered || consent_shown();
    // Long before the 60 s of an unanswered question, and never on screen.
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(refused.get(), std::nullopt);
    EXPECT_FALSE(offered);
    EXPECT_FALSE(viewable(main));
    EXPECT_EQ(title(main), "KESTO");
}

TEST_F(HelperUiOnX, ALostDisplayEndsTheInterfaceAndTheHelperLetsTheServiceGo) {
    start();
    if (!server || HasFatalFailure())
        return;
    // The server drops the helper's connection, as when the display goes.
    xcb_kill_client(x(), main);
    // The kill request may still sit in the client's buffer; the sync makes sure the server has
    // handled it.
    client->sync();
    ASSERT_EQ(helper_done.wait_for(deadline), std::future_status::ready);
    // Taking the result leaves the future invalid, which tells TearDown that the helper has
    // already ended.
    auto ran = helper_done.get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "conexão com o servidor X perdida");
    // The test has not touched the service's end of the socket, so the bridge can learn of the
    // loss only from the helper letting go of its own end.
    EXPECT_TRUE(eventually([&] { return !bridge.helper_present(); }));
}

}  // namespace
}  // namespace kesto::host
