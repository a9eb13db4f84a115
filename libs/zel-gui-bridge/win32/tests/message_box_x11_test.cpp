// The message-box consent question on a real X server (Xvfb): the window
// found by its class, its title, and each answer given by a click or a key
// injected through XTEST. Every question opens a connection of its own, so
// the cases also run several window connections one after another.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/win32/message_box.hpp"

namespace zel::gui_bridge {
namespace {

using namespace std::chrono_literals;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
using Granted = std::optional<std::vector<std::string>>;

ConsentWire request() {
    ConsentWire w;
    w.name = "Ana Lima";
    w.email = "ana@example.com";
    w.company = "Suporte X";
    w.permissions = {"mouse", "keyboard", "view"};
    w.unattended_requested = true;
    return w;
}

using zel::test::eventually;

class MessageBoxOnX : public ::testing::Test {
  public:
    void SetUp() override {
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}))
            return;
        auto s = XServer::start(XServer::Kind::Xvfb);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        client->set_resources("Xft.dpi:\t96\n");
        client->sync();
    }

    xcb_connection_t* x() { return client->get(); }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            x(), xcb_intern_atom(x(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    std::string property(xcb_window_t w, xcb_atom_t a) {
        auto* r = xcb_get_property_reply(
            x(), xcb_get_property(x(), 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        if (!r)
            return {};
        std::string v(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return v;
    }
    bool viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(x(), xcb_get_window_attributes(x(), w), nullptr);
        const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return v;
    }
    // The shown box, found by its class.
    xcb_window_t find_box() {
        auto* t = xcb_query_tree_reply(x(), xcb_query_tree(x(), client->root()), nullptr);
        if (!t)
            return XCB_NONE;
        xcb_window_t found = XCB_NONE;
        const std::string wanted = std::string("kesto-host\0", 11) + std::string(kMessageBoxClass);
        for (int i = 0; i < xcb_query_tree_children_length(t) && !found; ++i) {
            const xcb_window_t w = xcb_query_tree_children(t)[i];
            if (property(w, XCB_ATOM_WM_CLASS).starts_with(wanted) && viewable(w))
                found = w;
        }
        std::free(t);
        return found;
    }
    // The box's layout, measured here with the same fonts.
    View layout() {
        PangoMeasurer m;
        ViewBuilder b(m, 96, scale_units(kMessageBoxWidthUnits, 96), Language::Portuguese);
        return build_message_box_view(b, consent_prompt_text(request()));
    }
    void click(xcb_window_t w, std::uint32_t id) {
        const View v = layout();
        for (const auto& b : v.buttons)
            if (b.id == id) {
                auto* at = xcb_translate_coordinates_reply(
                    x(),
                    xcb_translate_coordinates(
                        x(), w, client->root(),
                        static_cast<std::int16_t>((b.rect.left + b.rect.right) / 2),
                        static_cast<std::int16_t>((b.rect.top + b.rect.bottom) / 2)),
                    nullptr);
                ASSERT_NE(at, nullptr);
                xcb_test_fake_input(x(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client->root(),
                                    at->dst_x, at->dst_y, 0);
                std::free(at);
                xcb_test_fake_input(x(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(x(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                    0);
                client->sync();
                return;
            }
        ADD_FAILURE() << "no button " << id;
    }
    void tap(xcb_keysym_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(x());
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* r = xcb_get_keyboard_mapping_reply(
            x(), xcb_get_keyboard_mapping(x(), setup->min_keycode, count), nullptr);
        xcb_keycode_t code = 0;
        for (int i = 0; i < count && !code; ++i)
            if (xcb_get_keyboard_mapping_keysyms(r)[i * r->keysyms_per_keycode] == sym)
                code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
        std::free(r);
        ASSERT_NE(code, 0) << sym;
        xcb_test_fake_input(x(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        client->sync();
    }

    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
};

TEST_F(MessageBoxOnX, EachButtonAndKeyGivesItsAnswer) {
    if (!server)
        return;
    constexpr xcb_keysym_t kReturn = 0xff0d, kEscape = 0xff1b, kTab = 0xff09;
    struct Case {
        const char* what;
        std::function<void(MessageBoxOnX&, xcb_window_t)> act;
        Granted granted;
    };
    const Granted all = request().permissions;
    const Case cases[] = {
        {"a click on Sim", [](MessageBoxOnX& t, xcb_window_t w) { t.click(w, kIdYes); }, all},
        {"a click on Não", [](MessageBoxOnX& t, xcb_window_t w) { t.click(w, kIdNo); },
         std::nullopt},
        {"Enter on the focused Não", [](MessageBoxOnX& t, xcb_window_t) { t.tap(kReturn); },
         std::nullopt},
        {"Tab to Sim, then Enter",
         [](MessageBoxOnX& t, xcb_window_t) {
             t.tap(kTab);
             t.tap(kReturn);
         },
         all},
        {"Escape", [](MessageBoxOnX& t, xcb_window_t) { t.tap(kEscape); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = std::async(std::launch::async, [display = server->display()] {
            return consent_message_box(request(), display);
        });
        xcb_window_t box = XCB_NONE;
        ASSERT_TRUE(eventually([&] { return (box = find_box()) != XCB_NONE; }));
        EXPECT_EQ(property(box, atom("_NET_WM_NAME")), kMessageBoxCaption);
        c.act(*this, box);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.granted);
        EXPECT_TRUE(eventually([&] { return find_box() == XCB_NONE; }));
    }
}

TEST_F(MessageBoxOnX, NoDisplayRefuses) {
    if (!server)
        return;
    EXPECT_EQ(consent_message_box(request(), std::string(":999999")), std::nullopt);
}

}  // namespace
}  // namespace zel::gui_bridge
