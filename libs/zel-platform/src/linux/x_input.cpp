// SendInput through XTEST: every record becomes fake core events of the
// XTEST devices, sent unchecked; one sync at the end of the batch brings
// back the errors of the refused ones, so a call costs one round trip.
//
// SendInput's keys never repeat by themselves; an X server repeats a held
// key, the XTEST one too, for as long as its release is late. So a key goes
// down with its autorepeat turned off (per key, in the same stream of
// requests, before the press) and gets the local user's own bit back right
// after its release, or when the layer goes. A repeated key-down of a held
// key is a new press on Windows; X takes no second press of a key it holds,
// so it goes out as a release and a press.

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "x_connection.hpp"
#include "zel/platform/input.hpp"
#include "zel/platform/key_codes.hpp"

namespace zel::platform {
namespace {

using x11::Connection;

// Core button numbers; the wheel is buttons 4 (away from the user) and 5,
// the horizontal wheel 6 (left) and 7 (right), one press and release a notch.
constexpr std::uint8_t button_left = 1;
constexpr std::uint8_t button_middle = 2;
constexpr std::uint8_t button_right = 3;
constexpr std::uint8_t wheel_up = 4;
constexpr std::uint8_t wheel_down = 5;
constexpr std::uint8_t wheel_left = 6;
constexpr std::uint8_t wheel_right = 7;
// X keycodes of an evdev keymap are the evdev codes plus 8.
constexpr std::uint16_t evdev_keycode_offset = 8;
// A record's wheel delta is unbounded; one record never floods the server.
constexpr std::int64_t max_notches_per_record = 100;
// The normalised range of absolute coordinates.
constexpr double absolute_span = 65535.0;

// Not an event type: the autorepeat of key `detail` off, or back to the
// user's bit, by ChangeKeyboardControl.
constexpr std::uint8_t repeat_off = 0;
constexpr std::uint8_t repeat_back = 1;

struct FakeEvent {
    std::uint8_t type = 0;
    std::uint8_t detail = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
};

using KeyBits = std::bitset<256>;

KeyBits to_bits(const std::uint8_t (&bytes)[32]) {
    KeyBits out;
    for (std::size_t k = 0; k < 256; ++k)
        out[k] = (bytes[k / 8] >> (k % 8)) & 1;
    return out;
}

std::int16_t clamp16(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

// The pixel of a normalised coordinate on an axis that starts at `origin`
// and is `size` pixels long: 0 is the first pixel, 65535 the last.
std::int16_t to_pixel(std::int32_t normalised, std::int32_t origin, std::int32_t size) {
    const std::int64_t last = std::max<std::int64_t>(std::int64_t{size} - 1, 0);
    const auto offset = static_cast<std::int64_t>(
        std::round(static_cast<double>(normalised) * static_cast<double>(last) / absolute_span));
    return clamp16(origin + std::clamp<std::int64_t>(offset, 0, last));
}

void add_click(std::vector<FakeEvent>& out, std::uint8_t button) {
    out.push_back({XCB_BUTTON_PRESS, button});
    out.push_back({XCB_BUTTON_RELEASE, button});
}

class XtestInput final : public InputApi {
  public:
    explicit XtestInput(std::shared_ptr<Connection> c) : c_(std::move(c)) {
        watch_layout();
        read_modifiers();
    }

    // The keys still down get the user's autorepeat back; they stay down,
    // as SendInput's do, until someone releases them.
    ~XtestInput() override {
        if (held_.none() || c_->broken())
            return;
        for (std::size_t k = 0; k < held_.size(); ++k) {
            if (held_[k])
                set_repeat(static_cast<std::uint8_t>(k), user_repeat_[k]);
        }
        (void)c_->reply(xcb_get_input_focus_reply, xcb_get_input_focus(c_->get()));
    }

    VirtualScreen virtual_screen() override {
        take_events();
        if (screen_ && notices_)
            return *screen_;
        auto g = c_->reply(xcb_get_geometry_reply, xcb_get_geometry(c_->get(), c_->root()));
        if (!g)
            return {};
        screen_ = VirtualScreen{(*g)->x, (*g)->y, (*g)->width, (*g)->height};
        return *screen_;
    }

    std::uint32_t send_input(std::span<const InputRecord> records) override {
        if (records.empty() || c_->broken())
            return 0;
        take_events();
        refused_.clear();
        if (!modifiers_)
            read_modifiers();
        Batch batch;
        if (presses_a_new_key(records)) {
            // Read before this batch turns any autorepeat off: for a key not
            // yet down, the bit the server shows is the user's own.
            batch.user = xcb_get_keyboard_control(c_->get());
        }
        std::optional<VirtualScreen> screen;
        std::vector<FakeEvent> events;
        // Per record: whether it could be expressed, and the sequence numbers
        // of its first and last fake input.
        struct Sent {
            bool expressed = false;
            bool requests = false;
            unsigned first = 0;
            unsigned last = 0;
        };
        std::vector<Sent> sent;
        sent.reserve(records.size());
        for (const InputRecord& r : records) {
            events.clear();
            Sent& s = sent.emplace_back();
            s.expressed = translate(r, screen, events, batch);
            if (!s.expressed)
                continue;
            for (const FakeEvent& e : events) {
                if (e.type == repeat_off || e.type == repeat_back) {
                    set_repeat(e.detail, e.type == repeat_back && user_repeat_[e.detail]);
                    continue;
                }
                s.last = xcb_test_fake_input(c_->get(), e.type, e.detail, XCB_CURRENT_TIME,
                                             c_->root(), e.x, e.y, XCB_NONE)
                             .sequence;
                if (!s.requests)
                    s.first = s.last;
                s.requests = true;
            }
        }
        // Once the sync is answered, every request before it has been: the
        // errors of the refused ones wait in the event queue.
        const bool synced =
            c_->reply(xcb_get_input_focus_reply, xcb_get_input_focus(c_->get())).has_value();
        // Already here: its answer came before the sync's.
        learn_user_repeat(batch);
        // A key released is the server's to show again; pressed anew, its
        // bit is read anew.
        known_ &= held_;
        if (!synced)
            return 0;
        take_events();
        std::uint32_t inserted = 0;
        for (const Sent& s : sent) {
            const bool refused =
                s.requests && std::ranges::any_of(refused_, [&](unsigned seq) {
                    return seq - s.first <= s.last - s.first;  // within [first, last], wrapping
                });
            inserted += s.expressed && !refused ? 1 : 0;
        }
        return inserted;
    }

  private:
    // The user's autorepeat bits as one batch reads them: asked for at its
    // start, answered with its sync.
    struct Batch {
        std::optional<xcb_get_keyboard_control_cookie_t> user;
        KeyBits pending;        // pressed in this batch, their user bit not yet read
        KeyBits restore_after;  // pending ones released in it: restored once read
    };

    bool translate(const InputRecord& r, std::optional<VirtualScreen>& screen,
                   std::vector<FakeEvent>& out, Batch& batch) {
        if (r.type == input_type::mouse)
            return translate_mouse(r, screen, out);
        if (r.type == input_type::keyboard) {
            const auto key = keycode_of(r);
            if (!key)
                return false;
            translate_key(key->first, key->second, out, batch);
            return true;
        }
        return false;
    }

    bool translate_mouse(const InputRecord& r, std::optional<VirtualScreen>& screen,
                         std::vector<FakeEvent>& out) {
        if (r.flags & mouse_flag::move) {
            if (r.flags & mouse_flag::absolute) {
                // Without the virtual-desk flag Windows maps onto the primary
                // monitor; the root window is the one desktop X has.
                if (!screen)
                    screen = virtual_screen();
                out.push_back({XCB_MOTION_NOTIFY, 0, to_pixel(r.dx, screen->x, screen->width),
                               to_pixel(r.dy, screen->y, screen->height)});
            } else {
                out.push_back({XCB_MOTION_NOTIFY, 1, clamp16(r.dx), clamp16(r.dy)});
            }
        }
        constexpr std::pair<std::uint32_t, std::uint8_t> presses[] = {
            {mouse_flag::left_down, button_left},     {mouse_flag::left_up, button_left},
            {mouse_flag::right_down, button_right},   {mouse_flag::right_up, button_right},
            {mouse_flag::middle_down, button_middle}, {mouse_flag::middle_up, button_middle},
        };
        for (std::size_t i = 0; i < std::size(presses); ++i) {
            if (r.flags & presses[i].first) {
                out.push_back(
                    {static_cast<std::uint8_t>(i % 2 == 0 ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE),
                     presses[i].second});
            }
        }
        if (r.flags & mouse_flag::wheel)
            add_notches(out, wheel_rest_, r.mouse_data, wheel_up, wheel_down);
        else if (r.flags & mouse_flag::hwheel)
            add_notches(out, hwheel_rest_, r.mouse_data, wheel_right, wheel_left);
        return true;
    }

    // Whole notches of the delta plus what smaller deltas left over.
    static void add_notches(std::vector<FakeEvent>& out, std::int64_t& rest, std::int32_t delta,
                            std::uint8_t positive, std::uint8_t negative) {
        const std::int64_t total = rest + delta;
        const std::int64_t notches =
            std::clamp(total / wheel_delta, -max_notches_per_record, max_notches_per_record);
        rest = total % wheel_delta;
        for (std::int64_t i = 0; i < std::abs(notches); ++i)
            add_click(out, notches > 0 ? positive : negative);
    }

    // The X keycode of a keyboard record, and whether it is a release.
    static std::optional<std::pair<std::uint8_t, bool>> keycode_of(const InputRecord& r) {
        // Virtual keys and characters depend on a layout the server does not
        // share with us; only scan codes name a physical key.
        if ((r.flags & key_flag::unicode) || !(r.flags & key_flag::scan_code))
            return std::nullopt;
        std::uint16_t scan = r.scan;
        bool extended = (r.flags & key_flag::extended_key) != 0;
        if ((scan & 0xFF00) == 0xE000) {
            extended = true;
            scan &= 0x00FF;
        }
        const auto key = key_by_scan(scan, extended);
        if (!key)
            return std::nullopt;
        return std::pair{static_cast<std::uint8_t>(key->evdev + evdev_keycode_offset),
                         (r.flags & key_flag::key_up) != 0};
    }

    void translate_key(std::uint8_t keycode, bool up, std::vector<FakeEvent>& out, Batch& batch) {
        if (up) {
            out.push_back({XCB_KEY_RELEASE, keycode});
            if (held_[keycode]) {
                held_[keycode] = false;
                if (batch.pending[keycode])
                    batch.restore_after[keycode] = true;
                else
                    out.push_back({repeat_back, keycode});
            }
            return;
        }
        if (!held_[keycode]) {
            // Released earlier in this batch, a key keeps the bit learnt at
            // its press: the batch's answer would show ours.
            if (!known_[keycode])
                batch.pending[keycode] = true;
            held_[keycode] = true;
            out.push_back({repeat_off, keycode});
            out.push_back({XCB_KEY_PRESS, keycode});
            return;
        }
        // X never repeats a modifier, and a lock key pressed again would
        // toggle at every key-down: held, it stays one press.
        if (modifiers_ && (*modifiers_)[keycode])
            return;
        out.push_back({XCB_KEY_RELEASE, keycode});
        out.push_back({XCB_KEY_PRESS, keycode});
    }

    bool presses_a_new_key(std::span<const InputRecord> records) const {
        return std::ranges::any_of(records, [&](const InputRecord& r) {
            if (r.type != input_type::keyboard)
                return false;
            const auto key = keycode_of(r);
            return key && !key->second && !held_[key->first] && !known_[key->first];
        });
    }

    // The batch's answer into the bits of its pending keys; those already
    // released get theirs back now, behind the batch's input.
    void learn_user_repeat(Batch& batch) {
        if (!batch.user)
            return;
        auto r = c_->reply(xcb_get_keyboard_control_reply, *batch.user);
        // Unreadable: the server's own default for a key, on.
        const KeyBits user = r ? to_bits((*r)->auto_repeats) : KeyBits{}.set();
        for (std::size_t k = 0; k < user.size(); ++k) {
            if (batch.pending[k]) {
                user_repeat_[k] = user[k];
                known_[k] = true;
            }
            if (batch.restore_after[k] && !held_[k])
                set_repeat(static_cast<std::uint8_t>(k), user_repeat_[k]);
        }
        if (batch.restore_after.any())
            xcb_flush(c_->get());
    }

    void set_repeat(std::uint8_t keycode, bool on) {
        const std::uint32_t values[] = {keycode,
                                        on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
        xcb_change_keyboard_control(c_->get(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
    }

    // The keys of the modifier map, read again after the map changes.
    void read_modifiers() {
        auto r = c_->reply(xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(c_->get()));
        if (!r)
            return;
        KeyBits mods;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r->get());
        const int n = xcb_get_modifier_mapping_keycodes_length(r->get());
        for (int i = 0; i < n; ++i) {
            if (codes[i] != 0)
                mods[codes[i]] = true;
        }
        modifiers_ = mods;
    }

    // The root's geometry changes only with the screen's configuration: it is
    // kept, and read again after RandR tells of a change. Without RandR it is
    // read at every call.
    void watch_layout() {
        const auto* randr = c_->extension(&xcb_randr_id);
        if (!randr)
            return;
        auto v = c_->reply(xcb_randr_query_version_reply, xcb_randr_query_version(c_->get(), 1, 2));
        if (!v)
            return;
        if (!c_->check(xcb_randr_select_input_checked(c_->get(), c_->root(),
                                                      XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE)))
            return;
        randr_event_ = randr->first_event;
        notices_ = true;
    }

    // Layout notices drop the kept geometry; errors are of refused fake input.
    void take_events() {
        while (auto e = c_->poll_event()) {
            const std::uint8_t type = e->response_type & 0x7F;
            if (type == 0) {
                refused_.push_back(
                    reinterpret_cast<const xcb_generic_error_t*>(e.get())->full_sequence);
            } else if (notices_ && type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                screen_.reset();
            } else if (type == XCB_MAPPING_NOTIFY) {
                const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e.get());
                if (m->request != XCB_MAPPING_POINTER)
                    modifiers_.reset();
            }
        }
    }

    std::shared_ptr<Connection> c_;
    std::optional<VirtualScreen> screen_;
    bool notices_ = false;
    std::uint8_t randr_event_ = 0;
    std::vector<unsigned> refused_;
    std::int64_t wheel_rest_ = 0;
    std::int64_t hwheel_rest_ = 0;
    // Keys this layer pressed and has not released, their autorepeat off;
    // the user's own bit of each, known once the batch's answer is read.
    KeyBits held_;
    KeyBits known_;
    KeyBits user_repeat_;
    std::optional<KeyBits> modifiers_;
};

}  // namespace

std::string to_text(const InputOpenError& error) {
    return error.text;
}

std::expected<std::unique_ptr<InputApi>, InputOpenError> open_system_input(
    std::optional<std::string> display) {
    auto c = Connection::open(std::move(display));
    if (!c) {
        if (c.error().kind == x11::ConnectError::Kind::NoDisplay)
            return std::unexpected(
                InputOpenError{InputOpenError::Kind::NoDesktop,
                               "DISPLAY não definido: nenhuma tela X para a entrada"});
        return std::unexpected(InputOpenError{InputOpenError::Kind::NoDesktop, c.error().text});
    }
    const Connection& conn = **c;
    if (!conn.extension(&xcb_test_id)) {
        return std::unexpected(
            InputOpenError{InputOpenError::Kind::NoInjection,
                           fmt::format("a tela X {} não tem a extensão XTEST", conn.display())});
    }
    auto version = conn.reply(xcb_test_get_version_reply, xcb_test_get_version(conn.get(), 2, 2));
    if (!version) {
        return std::unexpected(InputOpenError{InputOpenError::Kind::NoInjection,
                                              "XTEST: " + x11::to_text(version.error())});
    }
    return std::make_unique<XtestInput>(std::move(*c));
}

}  // namespace zel::platform
