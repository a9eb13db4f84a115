// Keys injected through XTEST into a real Xvfb whose autorepeat is at the
// server's default, counted by an X client's window as the display's
// applications see them: a key pressed through the layer repeats only when
// the caller sends it down again, and the local user's autorepeat setting is
// back as it was once the layer is done with the key.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/platform/input.hpp"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::XClient;
using testsupport::XServer;
using Clock = std::chrono::steady_clock;

// Set-1 scan codes and the X keycodes of an evdev keymap.
struct Key {
    std::uint16_t scan;
    bool extended;
    std::uint8_t keycode;
};
constexpr Key key_a{0x1E, false, 38};
constexpr Key key_b{0x30, false, 56};
constexpr Key arrow_up{0x48, true, 111};
constexpr Key shift_left{0x2A, false, 50};
constexpr Key caps_lock{0x3A, false, 66};

// Longer than the server's default repeat delay (660 ms).
constexpr auto past_repeat_delay = 1500ms;

InputRecord key_record(const Key& k, bool down) {
    InputRecord r;
    r.type = input_type::keyboard;
    r.scan = k.scan;
    r.flags = key_flag::scan_code | (k.extended ? key_flag::extended_key : 0u) |
              (down ? 0u : key_flag::key_up);
    return r;
}

// What GetKeyboardControl shows: the global mode and one bit a keycode.
struct Repeat {
    bool global = true;
    std::array<std::uint8_t, 32> keys{};
    friend bool operator==(const Repeat&, const Repeat&) = default;
};

std::string describe(const Repeat& r) {
    std::string s = r.global ? "global on, off:" : "global off, off:";
    for (int k = 8; k < 256; ++k) {
        if (!(r.keys[static_cast<std::size_t>(k / 8)] & (1 << (k % 8))))
            s += " " + std::to_string(k);
    }
    return s;
}

void PrintTo(const Repeat& r, std::ostream* os) {
    *os << describe(r);
}

struct KeyEvent {
    std::uint8_t type = 0;  // XCB_KEY_PRESS or XCB_KEY_RELEASE
    std::uint8_t keycode = 0;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
    friend void PrintTo(const KeyEvent& e, std::ostream* os) {
        *os << (e.type == XCB_KEY_PRESS ? "press " : "release ") << int{e.keycode};
    }
};

class XKeyRepeat : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zel::test::require_peers({testsupport::missing_x_server(XServer::Kind::Xvfb)}))
            return;
        auto s = XServer::start(XServer::Kind::Xvfb);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        auto c = XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
        open_window();
        open_layer();
    }

    void open_layer() {
        auto api = open_system_input(server->display());
        ASSERT_TRUE(api) << to_text(api.error());
        input = std::move(*api);
    }

    void send(const Key& k, bool down) {
        const InputRecord r = key_record(k, down);
        EXPECT_EQ(input->send_input({&r, 1}), 1u);
    }

    // A mapped window with the keyboard focus that selects key events.
    void open_window() {
        xcb_connection_t* c = client->get();
        const xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, client->root(), 0, 0, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, win);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
        client->sync();
    }

    // The key events that reached the window so far. The layer's call ends
    // after the server handled its input, and this round trip after the
    // events it caused were written.
    std::vector<KeyEvent> key_events() {
        client->sync();
        std::vector<KeyEvent> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(client->get())) {
            const auto type = static_cast<std::uint8_t>(e->response_type & 0x7F);
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                out.push_back({type, reinterpret_cast<xcb_key_press_event_t*>(e)->detail});
            std::free(e);
        }
        return out;
    }
    static int presses(const std::vector<KeyEvent>& events, const Key& k) {
        return static_cast<int>(std::ranges::count(events, KeyEvent{XCB_KEY_PRESS, k.keycode}));
    }

    Repeat repeat() {
        auto* r = xcb_get_keyboard_control_reply(client->get(),
                                                 xcb_get_keyboard_control(client->get()), nullptr);
        EXPECT_NE(r, nullptr);
        Repeat out;
        if (r) {
            out.global = r->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
            std::copy(std::begin(r->auto_repeats), std::end(r->auto_repeats), out.keys.begin());
        }
        std::free(r);
        return out;
    }
    // The local user's own setting, as `xset r` would make it.
    void set_repeat(const Repeat& want) {
        xcb_connection_t* c = client->get();
        for (std::uint32_t k = 8; k < 256; ++k) {
            const std::uint32_t values[] = {k, (want.keys[k / 8] & (1u << (k % 8)))
                                                   ? XCB_AUTO_REPEAT_MODE_ON
                                                   : XCB_AUTO_REPEAT_MODE_OFF};
            xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
        }
        const std::uint32_t global =
            want.global ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
        xcb_change_keyboard_control(c, XCB_KB_AUTO_REPEAT_MODE, &global);
        client->sync();
        ASSERT_EQ(repeat(), want);
    }
    // Whether the server shows the key down.
    bool down(const Key& k) {
        auto* r = xcb_query_keymap_reply(client->get(), xcb_query_keymap(client->get()), nullptr);
        EXPECT_NE(r, nullptr);
        const bool on = r && (r->keys[k.keycode / 8] & (1u << (k.keycode % 8)));
        std::free(r);
        return on;
    }
    bool repeats(const Key& k) {
        const Repeat r = repeat();
        return (r.keys[k.keycode / 8] & (1u << (k.keycode % 8))) != 0;
    }
    static Repeat without(Repeat r, std::initializer_list<Key> keys) {
        for (const Key& k : keys)
            r.keys[k.keycode / 8] &= static_cast<std::uint8_t>(~(1u << (k.keycode % 8)));
        return r;
    }
    // Another process whose layer holds A and the arrow down, as a helper
    // that is then killed: this binary's holder below.
    std::optional<testsupport::XProgram> start_holder() {
        auto holder = server->spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=XLayerHolder.DISABLED_HoldsAAndTheArrow",
                                     "--gtest_also_run_disabled_tests"});
        EXPECT_TRUE(holder) << holder.error();
        if (!holder)
            return std::nullopt;
        const auto until = Clock::now() + 60s;
        while (!(down(key_a) && down(arrow_up)) && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(down(key_a) && down(arrow_up)) << "the holder never pressed its keys";
        return std::move(*holder);
    }
    static void kill_holder(testsupport::XProgram& holder) {
        ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
        holder.stop();  // reaped
    }

    bool lock_on() {
        auto* r = xcb_query_pointer_reply(
            client->get(), xcb_query_pointer(client->get(), client->root()), nullptr);
        const bool on = r && (r->mask & XCB_MOD_MASK_LOCK);
        std::free(r);
        return on;
    }

    std::unique_ptr<XServer> server;
    std::optional<XClient> client;
    std::unique_ptr<InputApi> input;
};

TEST_F(XKeyRepeat, AKeyReleasedLateIsPressedOnce) {
    const Repeat before = repeat();
    ASSERT_TRUE(before.global) << "the server's default autorepeat is on";
    send(key_a, true);
    std::this_thread::sleep_for(past_repeat_delay);
    send(key_a, false);
    EXPECT_EQ(key_events(), (std::vector<KeyEvent>{{XCB_KEY_PRESS, key_a.keycode},
                                                   {XCB_KEY_RELEASE, key_a.keycode}}));
    EXPECT_EQ(repeat(), before);
}

TEST_F(XKeyRepeat, EachKeyDownOfAHeldKeyIsOnePress) {
    const Repeat before = repeat();
    // The operator's keyboard repeats: 30 key-downs 50 ms apart, then the release.
    for (int i = 0; i < 30; ++i) {
        send(key_a, true);
        std::this_thread::sleep_for(50ms);
    }
    send(key_a, false);
    const auto events = key_events();
    EXPECT_EQ(presses(events, key_a), 30);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (KeyEvent{XCB_KEY_RELEASE, key_a.keycode}));
    EXPECT_EQ(repeat(), before);

    // A modifier or lock held the same way is one press, as X gives a held
    // modifier: pressed again, a lock key would toggle at every key-down.
    for (const Key& k : {shift_left, caps_lock}) {
        for (int i = 0; i < 10; ++i) {
            send(k, true);
            std::this_thread::sleep_for(50ms);
        }
        send(k, false);
        EXPECT_EQ(presses(key_events(), k), 1) << int{k.keycode};
    }
    EXPECT_TRUE(lock_on());
    EXPECT_EQ(repeat(), before);
}

TEST_F(XKeyRepeat, TheUsersAutorepeatIsBackWhenTheLayerIsDone) {
    const Repeat server_default = repeat();
    Repeat global_off = server_default;
    global_off.global = false;
    // Keys of the user's own choosing: A and B never repeat, the arrow does.
    Repeat custom = server_default;
    for (const Key& k : {key_a, key_b})
        custom.keys[k.keycode / 8] &= static_cast<std::uint8_t>(~(1u << (k.keycode % 8)));
    custom.keys[arrow_up.keycode / 8] |= static_cast<std::uint8_t>(1u << (arrow_up.keycode % 8));
    Repeat custom_global_off = custom;
    custom_global_off.global = false;

    struct Case {
        const char* name;
        Repeat user;
        bool released;  // else the layer goes while both keys are down
    };
    const Case cases[] = {
        {"default, released", server_default, true},
        {"default, gone mid-hold", server_default, false},
        {"global off, released", global_off, true},
        {"custom keys, gone mid-hold", custom, false},
        {"custom keys, released", custom, true},
        {"custom keys with global off, gone mid-hold", custom_global_off, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_repeat(c.user);
        open_layer();
        send(key_a, true);
        send(arrow_up, true);
        std::this_thread::sleep_for(past_repeat_delay);
        if (c.released) {
            send(arrow_up, false);
            send(key_a, false);
        }
        input.reset();
        // Still down after a layer that went mid-hold: nothing repeats them.
        std::this_thread::sleep_for(c.released ? 0ms : past_repeat_delay);
        const auto events = key_events();
        EXPECT_EQ(presses(events, key_a), 1);
        EXPECT_EQ(presses(events, arrow_up), 1);
        EXPECT_EQ(repeat(), c.user);
        if (!c.released) {
            // Up again for the next case, by a layer that holds nothing.
            open_layer();
            send(arrow_up, false);
            send(key_a, false);
            input.reset();
            (void)key_events();
        }
    }
}

TEST_F(XKeyRepeat, KeysPressedAndReleasedWithinOneBatchKeepTheUsersBits) {
    // The user's A never repeats, B does.
    Repeat user = repeat();
    user.keys[key_a.keycode / 8] &= static_cast<std::uint8_t>(~(1u << (key_a.keycode % 8)));
    user.keys[key_b.keycode / 8] |= static_cast<std::uint8_t>(1u << (key_b.keycode % 8));
    set_repeat(user);
    open_layer();
    send(key_b, true);
    // A down, up and down again, and B (held before the batch) up and down:
    // the server shows B's autorepeat as the layer set it, not the user's.
    const InputRecord batch[] = {key_record(key_a, true), key_record(key_a, false),
                                 key_record(key_a, true), key_record(key_b, false),
                                 key_record(key_b, true)};
    EXPECT_EQ(input->send_input(batch), 5u);
    std::this_thread::sleep_for(past_repeat_delay);
    const InputRecord up[] = {key_record(key_a, false), key_record(key_b, false)};
    EXPECT_EQ(input->send_input(up), 2u);
    // A tap within one batch: its autorepeat comes back after the batch.
    const InputRecord tap[] = {key_record(arrow_up, true), key_record(arrow_up, false)};
    EXPECT_EQ(input->send_input(tap), 2u);
    const auto events = key_events();
    EXPECT_EQ(presses(events, key_a), 2);
    EXPECT_EQ(presses(events, key_b), 2);
    EXPECT_EQ(presses(events, arrow_up), 1);
    EXPECT_EQ(repeat(), user);
}

// Run by the tests below as a process of its own: a layer that holds A and
// the arrow until it is killed.
TEST(XLayerHolder, DISABLED_HoldsAAndTheArrow) {
    auto api = open_system_input(std::nullopt);
    ASSERT_TRUE(api) << to_text(api.error());
    const InputRecord press[] = {key_record(key_a, true), key_record(arrow_up, true)};
    ASSERT_EQ((*api)->send_input(press), 2u);
    for (;;)
        std::this_thread::sleep_for(1s);
}

// A kill leaves the held keys' autorepeat off and the keys down, where no
// handler can mend them: the next layer does, before it reads the user's
// setting, and the user's own bits stay as the user set them.
TEST_F(XKeyRepeat, ALayerKilledMidHoldIsMendedByTheNextLayer) {
    const Repeat server_default = repeat();
    Repeat custom = without(server_default, {key_a});  // the user's A never repeats
    custom.global = false;
    struct Case {
        const char* name;
        Repeat user;
    };
    const Case cases[] = {{"default", server_default}, {"A off, global off", custom}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.reset();
        set_repeat(c.user);
        auto holder = start_holder();
        ASSERT_TRUE(holder);
        kill_holder(*holder);
        // What the kill left: nothing repeats the keys, and they are down.
        EXPECT_EQ(repeat(), without(c.user, {key_a, arrow_up}));
        EXPECT_TRUE(down(key_a) && down(arrow_up));
        open_layer();
        EXPECT_EQ(repeat(), c.user);
        EXPECT_FALSE(down(key_a));
        EXPECT_FALSE(down(arrow_up));
        // Its own key taps leave the user's bits as they are.
        send(key_b, true);
        send(key_b, false);
        send(key_a, true);
        send(key_a, false);
        EXPECT_EQ(repeat(), c.user);
        input.reset();
        EXPECT_EQ(repeat(), c.user);
        (void)key_events();
    }
}

struct Case2 {
    const char* name;
    Repeat user;
    bool arrow_repeats_for_user() const {
        return (user.keys[arrow_up.keycode / 8] & (1u << (arrow_up.keycode % 8))) != 0;
    }
};

// Two layers on one display: a new layer leaves a live one's keys alone,
// and takes a bit the other turned off for the user's own, on.
TEST_F(XKeyRepeat, TwoLayersAliveAtOnceKeepEachOthersBits) {
    const Repeat server_default = repeat();
    const Repeat arrow_off = without(server_default, {arrow_up});  // the user's arrow never repeats
    const Case2 cases[] = {{"default", server_default}, {"arrow off", arrow_off}};
    for (const Case2& c : cases) {
        SCOPED_TRACE(c.name);
        input.reset();
        set_repeat(c.user);
        auto holder = start_holder();
        ASSERT_TRUE(holder);
        open_layer();
        // The holder lives: its keys stay down and theirs stay off.
        EXPECT_TRUE(down(key_a) && down(arrow_up));
        EXPECT_EQ(repeat(), without(c.user, {key_a, arrow_up}));
        // The same arrow through this layer, and a key of its own.
        send(arrow_up, true);
        send(key_b, true);
        send(key_b, false);
        send(arrow_up, false);
        EXPECT_EQ(repeats(arrow_up), c.arrow_repeats_for_user());
        EXPECT_EQ(repeats(key_b), true);
        EXPECT_FALSE(repeats(key_a));  // still the holder's
        kill_holder(*holder);
        open_layer();  // the one after it mends the dead one's A
        EXPECT_EQ(repeat(), c.user);
        EXPECT_FALSE(down(key_a));
        EXPECT_FALSE(down(arrow_up));
        input.reset();
        EXPECT_EQ(repeat(), c.user);
        (void)key_events();
    }
}

// Bytes of any type, format and length under a slot's name, as another
// client of the display can write them.
void put_property(xcb_connection_t* c, xcb_window_t root, std::string_view name, xcb_atom_t type,
                  std::uint8_t format, std::size_t bytes) {
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    ASSERT_NE(atom, nullptr);
    const std::vector<std::uint8_t> all_set(bytes, 0xFF);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, type, format,
                        static_cast<std::uint32_t>(bytes / (format / 8)), all_set.data());
    std::free(atom);
}

// The type of the property of that name on the root window; none once gone.
xcb_atom_t property_type(xcb_connection_t* c, xcb_window_t root, std::string_view name) {
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (atom == nullptr)
        return XCB_NONE;
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    const xcb_atom_t type = r ? r->type : XCB_NONE;
    std::free(r);
    std::free(atom);
    return type;
}

// Each slot's owner and record type, for a failure's message.
std::string describe_slots(xcb_connection_t* c, xcb_window_t root) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "_KESTO_HOST_INPUT_" + std::to_string(i);
        auto* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        if (atom == nullptr)
            continue;
        auto* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        out += " " + std::to_string(i) + ": owner " + std::to_string(owner ? owner->owner : 0) +
               ", type " + std::to_string(property_type(c, root, name)) + ";";
        std::free(owner);
        std::free(atom);
    }
    return out;
}

// A client of the display that the SECURITY extension does not trust, as
// `ssh -X` makes remote programs: connected with an authorization that
// `xauth generate ... untrusted` asked the server for. It can take a
// selection nobody holds, but can neither change the keyboard's control
// nor write the root window's properties.
class UntrustedClient {
  public:
    // Empty, with the reason, when it cannot be made.
    static std::expected<UntrustedClient, std::string> connect(const XServer& server) {
        char dir[] = "/tmp/zel-untrusted-XXXXXX";
        if (!::mkdtemp(dir))
            return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
        const std::string file = std::string(dir) + "/auth";
        const int rc =
            server.run({"xauth", "-f", file, "generate", server.display(), ".", "untrusted"});
        auto cookie = rc == 0 ? read_cookie(file) : std::nullopt;
        std::filesystem::remove_all(dir);
        if (!cookie)
            return std::unexpected("xauth generate " + server.display() +
                                   " . untrusted: status " + std::to_string(rc) + ", no cookie");
        static const char name[] = "MIT-MAGIC-COOKIE-1";
        xcb_auth_info_t auth{static_cast<int>(sizeof name - 1), const_cast<char*>(name),
                             static_cast<int>(cookie->size()), cookie->data()};
        xcb_connection_t* c =
            xcb_connect_to_display_with_auth_info(server.display().c_str(), &auth, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return std::unexpected("untrusted: no connection to " + server.display());
        }
        return UntrustedClient(c);
    }
    UntrustedClient(UntrustedClient&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    UntrustedClient& operator=(UntrustedClient&&) = delete;
    ~UntrustedClient() {
        if (c_)
            xcb_disconnect(c_);
    }

    // Whether the server refuses it what it refuses untrusted clients.
    bool refused_keyboard_control() {
        const std::uint32_t values[] = {key_a.keycode, XCB_AUTO_REPEAT_MODE_ON};
        auto* e = xcb_request_check(
            c_, xcb_change_keyboard_control_checked(c_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE,
                                                    values));
        const bool refused = e && e->error_code == XCB_ACCESS;
        std::free(e);
        return refused;
    }

    // Takes every slot nobody holds, with a window of its own; the window.
    xcb_window_t take_free_slots() {
        const xcb_window_t w = xcb_generate_id(c_);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        for (int i = 0; i < 8; ++i) {
            const std::string name = "_KESTO_HOST_INPUT_" + std::to_string(i);
            auto* atom = xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                nullptr);
            if (atom == nullptr)
                continue;
            auto* owner = xcb_get_selection_owner_reply(
                c_, xcb_get_selection_owner(c_, atom->atom), nullptr);
            if (owner && owner->owner == XCB_NONE)
                xcb_set_selection_owner(c_, w, atom->atom, XCB_CURRENT_TIME);
            std::free(owner);
            std::free(atom);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return w;
    }

  private:
    explicit UntrustedClient(xcb_connection_t* c) : c_(c) {}

    // The data of the first entry of an authority file: each field a
    // two-byte big-endian length, then its bytes (family, address, number,
    // name, data).
    static std::optional<std::string> read_cookie(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::size_t at = 2;  // the family
        std::string field;
        for (int i = 0; i < 4; ++i) {
            if (at + 2 > all.size())
                return std::nullopt;
            const std::size_t n = (std::size_t{static_cast<std::uint8_t>(all[at])} << 8) |
                                  static_cast<std::uint8_t>(all[at + 1]);
            if (at + 2 + n > all.size())
                return std::nullopt;
            field = all.substr(at + 2, n);
            at += 2 + n;
        }
        return field.empty() ? std::nullopt : std::optional(field);
    }

    xcb_connection_t* c_;
};

// A dead layer's slot taken by an untrusted client, which can use neither
// XTEST's keys nor the keyboard's control and so is no layer: the next
// layer mends the dead one's record all the same.
TEST_F(XKeyRepeat, ALayerKilledMidHoldIsMendedWhateverElseHoldsItsSlot) {
    if (!zel::test::require_peers({zel::test::missing_program("xauth")}))
        return;
    const Repeat user = repeat();
    input.reset();
    auto holder = start_holder();
    ASSERT_TRUE(holder);
    kill_holder(*holder);
    auto untrusted = UntrustedClient::connect(*server);
    ASSERT_TRUE(untrusted) << untrusted.error();
    ASSERT_TRUE(untrusted->refused_keyboard_control()) << "the client is trusted";
    const xcb_window_t window = untrusted->take_free_slots();
    const std::string slots = describe_slots(client->get(), client->root());
    ASSERT_NE(slots.find("owner " + std::to_string(window)), std::string::npos) << slots;
    EXPECT_EQ(repeat(), without(user, {key_a, arrow_up}));
    EXPECT_TRUE(down(key_a) && down(arrow_up));
    open_layer();
    EXPECT_EQ(repeat(), user) << describe_slots(client->get(), client->root());
    EXPECT_FALSE(down(key_a));
    EXPECT_FALSE(down(arrow_up));
    (void)key_events();
}

// What is not exactly a record under a slot's name (all bits set, so that
// applied it would turn every autorepeat on and let every key up) is never
// applied and is removed: under a free slot, and under a live layer's.
TEST_F(XKeyRepeat, WhatIsNotARecordUnderASlotsNameIsRemovedNeverApplied) {
    // The user's A and left Shift never repeat; B is down, pressed by the user.
    const Repeat user = without(repeat(), {key_a, shift_left});
    const auto press_b = [&](std::uint8_t type) {
        xcb_test_fake_input(client->get(), type, key_b.keycode, XCB_CURRENT_TIME, client->root(), 0,
                            0, XCB_NONE);
        client->sync();
    };
    struct Case {
        const char* name;
        xcb_atom_t type;
        std::uint8_t format;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"60,000 bytes", XCB_ATOM_INTEGER, 8, 60'000},
        {"67 bytes", XCB_ATOM_INTEGER, 8, 67},
        {"69 bytes", XCB_ATOM_INTEGER, 8, 69},
        {"68 bytes of another type", XCB_ATOM_STRING, 8, 68},
        {"68 bytes of another format", XCB_ATOM_INTEGER, 32, 68},
    };
    // The fixture's layer lives in slot 0; slot 5 has no owner.
    for (const char* slot : {"_KESTO_HOST_INPUT_5", "_KESTO_HOST_INPUT_0"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(slot) + ", " + c.name);
            set_repeat(user);
            if (!down(key_b))
                press_b(XCB_KEY_PRESS);
            put_property(client->get(), client->root(), slot, c.type, c.format, c.bytes);
            ASSERT_EQ(property_type(client->get(), client->root(), slot), c.type);
            auto next = open_system_input(server->display());
            ASSERT_TRUE(next) << to_text(next.error());
            EXPECT_EQ(property_type(client->get(), client->root(), slot), XCB_NONE);
            EXPECT_EQ(repeat(), user);
            EXPECT_TRUE(down(key_b));
        }
    }
    press_b(XCB_KEY_RELEASE);
}

// The display's socket for a client whose answers from the server come
// `delay` late: a layer behind it takes that long for each of its round
// trips, as a helper that the scheduler leaves waiting does.
class SlowRelay {
  public:
    SlowRelay(const std::string& display, std::chrono::milliseconds delay) : delay_(delay) {
        // A display number of its own. XCB tries a display's abstract socket
        // first, so that is the one to hold: a number whose abstract name
        // is free is no server's.
        for (int n = 900; n < 1000 && listener_ < 0; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(path))
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, path.data(), path.size());
            const auto len =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0) {
                listener_ = fd;
                display_ = ":" + std::to_string(n);
            } else {
                ::close(fd);
            }
        }
        server_path_ = "/tmp/.X11-unix/X" + display.substr(1);
        if (listener_ >= 0)
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~SlowRelay() {
        thread_ = {};
        if (listener_ >= 0)
            ::close(listener_);
    }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    // Empty when no socket could be made.
    const std::string& display() const { return display_; }

  private:
    void run(const std::stop_token& stop) {
        pollfd l{listener_, POLLIN, 0};
        while (!stop.stop_requested() && ::poll(&l, 1, 20) == 0) {
        }
        if (stop.stop_requested())
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, server_path_.c_str(), sizeof a.sun_path - 1);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        struct Held {
            Clock::time_point due;
            std::vector<char> bytes;
        };
        std::deque<Held> held;
        bool open = true;
        while (!stop.stop_requested() && (open || !held.empty())) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            int wait = 20;
            if (!held.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    held.front().due - Clock::now());
                wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 20));
            }
            ::poll(p, open ? 2 : 0, wait);
            char buf[65536];
            if (open && (p[0].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0 || ::write(server, buf, static_cast<std::size_t>(n)) != n)
                    open = false;
            }
            if (open && (p[1].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::read(server, buf, sizeof buf);
                if (n <= 0)
                    open = false;
                else
                    held.push_back({Clock::now() + delay_, std::vector<char>(buf, buf + n)});
            }
            while (!held.empty() && held.front().due <= Clock::now()) {
                const auto& b = held.front().bytes;
                if (::write(client, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
                    open = false;
                held.pop_front();
            }
        }
        ::close(client);
        ::close(server);
    }

    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::string display_;
    std::string server_path_;
    std::jthread thread_;
};

// Another client of the display, doing round trips while layers start: the
// longest one is as long as the longest grab of the server.
class RoundTrips {
  public:
    explicit RoundTrips(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)),
          thread_([this](std::stop_token stop) { run(stop); }) {}
    ~RoundTrips() {
        thread_.request_stop();
        thread_.join();
        xcb_disconnect(c_);
    }
    RoundTrips(const RoundTrips&) = delete;
    RoundTrips& operator=(const RoundTrips&) = delete;
    std::chrono::milliseconds longest() const {
        return std::chrono::milliseconds(longest_ms_.load());
    }
    int count() const { return count_.load(); }

  private:
    void run(const std::stop_token& stop) {
        while (!stop.stop_requested() && !xcb_connection_has_error(c_)) {
            const auto t0 = Clock::now();
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            longest_ms_ = std::max<std::int64_t>(longest_ms_.load(), ms);
            ++count_;
            std::this_thread::sleep_for(1ms);
        }
    }
    xcb_connection_t* c_;
    std::atomic<std::int64_t> longest_ms_{0};
    std::atomic<int> count_{0};
    std::jthread thread_;
};

// A layer's start holds the server only across the reads and writes of the
// records: behind a relay that makes each of its round trips a second long,
// another client's round trips wait at most about one of them, where the
// whole start takes several. Dead layers' records are planted before each
// start, so that the mending is part of it.
TEST_F(XKeyRepeat, ALayersStartHoldsTheServerForOneRoundTripOfIts) {
    constexpr auto slow = 1000ms;
    input.reset();
    SlowRelay relay(server->display(), slow);
    ASSERT_FALSE(relay.display().empty()) << "no free display number for the relay";
    std::chrono::milliseconds start{};
    std::chrono::milliseconds longest{};
    {
        RoundTrips others(server->display());
        std::this_thread::sleep_for(100ms);
        for (const char* slot : {"_KESTO_HOST_INPUT_2", "_KESTO_HOST_INPUT_6"})
            put_property(client->get(), client->root(), slot, XCB_ATOM_INTEGER, 8, 64);
        client->sync();
        const auto t0 = Clock::now();
        auto layer = open_system_input(relay.display());
        start = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        ASSERT_TRUE(layer) << to_text(layer.error());
        longest = others.longest();
        EXPECT_GT(others.count(), 0);
    }
    std::cout << "layer start through the relay: " << start.count()
              << " ms; another client's longest round trip meanwhile: " << longest.count()
              << " ms (the relay's round trip: " << slow.count() << " ms)\n";
    EXPECT_GE(start, 3 * slow);
    EXPECT_LT(longest, 2 * slow);
    EXPECT_EQ(property_type(client->get(), client->root(), "_KESTO_HOST_INPUT_2"), XCB_NONE)
        << describe_slots(client->get(), client->root());
}

// The same, straight to the server, over 20 starts that each mend a dead
// layer: what the user's desktop feels of them.
TEST_F(XKeyRepeat, LayersStartingHoldTheServerBriefly) {
    input.reset();
    std::chrono::milliseconds longest{};
    {
        RoundTrips others(server->display());
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 20; ++i) {
            put_property(client->get(), client->root(), "_KESTO_HOST_INPUT_3", XCB_ATOM_INTEGER, 8,
                         64);
            client->sync();
            auto layer = open_system_input(server->display());
            ASSERT_TRUE(layer) << to_text(layer.error());
        }
        longest = others.longest();
    }
    std::cout << "another client's longest round trip over 20 layer starts: " << longest.count()
              << " ms\n";
}

}  // namespace
}  // namespace zel::platform
