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
//
// What no handler catches (a kill, a crash) must not leave the user's
// keyboard changed for good: each layer keeps, in a property of the root
// window named after a slot it holds as a selection, the keys whose
// autorepeat it turned off (while the user's bit is on, or not yet known),
// the keys it holds down and the window that holds the selection. The
// server drops the selection with the layer's connection and forgets
// properties and settings alike when it resets, so a record whose slot is
// not held by the window it names is a dead layer's: the next layer gives
// those bits back and lets those keys up before it reads the user's
// setting. Any client, an untrusted one too, may take a selection nobody
// holds, but only a trusted one writes the root's properties. A key another
// live layer turned off counts as the user's own bit, on.

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <string>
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

KeyBits to_bits(const std::uint8_t* bytes) {
    KeyBits out;
    for (std::size_t k = 0; k < 256; ++k)
        out[k] = (bytes[k / 8] >> (k % 8)) & 1;
    return out;
}

void put_bits(const KeyBits& bits, std::uint8_t* out) {
    for (std::size_t k = 0; k < 256; ++k)
        out[k / 8] = static_cast<std::uint8_t>(out[k / 8] | (bits[k] ? 1u << (k % 8) : 0u));
}

// The slots of the layers of one display; a layer that finds all taken
// keeps no record.
constexpr std::size_t record_slots = 8;
constexpr std::string_view record_prefix = "_KESTO_HOST_INPUT_";
// Two sets of 256 bits: the autorepeat to give back, the keys held down;
// then the window that holds the slot, four bytes, least significant first.
constexpr std::size_t record_bytes = 68;
constexpr std::size_t record_owner_at = 64;

struct Record {
    KeyBits repeat;
    KeyBits down;
    xcb_window_t owner = XCB_NONE;
    bool empty() const { return repeat.none() && down.none(); }
    friend bool operator==(const Record&, const Record&) = default;
};

// A record only as a layer writes it: another type or format, or any other
// size (the read asks for the record's length, so more shows as bytes left
// after it), is no layer's and is never applied.
std::optional<Record> read_record(const xcb_get_property_reply_t* r) {
    if (r == nullptr || r->type != XCB_ATOM_INTEGER || r->format != 8 || r->bytes_after != 0 ||
        xcb_get_property_value_length(r) != static_cast<int>(record_bytes))
        return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    xcb_window_t owner = 0;
    for (std::size_t i = 0; i < 4; ++i)
        owner |= xcb_window_t{bytes[record_owner_at + i]} << (8 * i);
    return Record{to_bits(bytes), to_bits(bytes + 32), owner};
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
        take_slot();
    }

    // The keys still down get the user's autorepeat back; they stay down,
    // as SendInput's do, until someone releases them: the record keeps
    // them for the next layer, which finds this one gone.
    ~XtestInput() override {
        if (c_->broken())
            return;
        for (std::size_t k = 0; k < held_.size(); ++k) {
            if (off_[k])
                give_back(static_cast<std::uint8_t>(k),
                          known_[k] ? user_repeat_[k] : assumed_user_[k]);
        }
        (void)publish();
        if (owner_ != XCB_NONE)
            xcb_destroy_window(c_->get(), owner_);  // and with it the slot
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
            // yet down, the bit the server shows is the user's own, unless
            // another layer turned it off.
            batch.user = xcb_get_keyboard_control(c_->get());
            for (std::size_t i = 0; i < record_slots; ++i) {
                if (slot_atoms_[i] != XCB_NONE && slot_ != i)
                    batch.others.push_back(read_slot(i));
            }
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
                if (e.type == repeat_off) {
                    // Recorded before the bit goes off, for a layer that
                    // comes after a kill between the two.
                    off_[e.detail] = true;
                    (void)publish();
                    set_repeat(e.detail, false);
                    continue;
                }
                if (e.type == repeat_back) {
                    give_back(e.detail, user_repeat_[e.detail]);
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
        const bool restored = learn_user_repeat(batch);
        // A key released is the server's to show again; pressed anew, its
        // bit is read anew.
        known_ &= held_;
        // What the batch's answer taught: out now, not with the next batch.
        // Bits given back behind the batch are in effect when the call
        // ends, as its input is: another client may ask at once.
        if (publish() && !restored)
            xcb_flush(c_->get());
        if (restored)
            (void)c_->reply(xcb_get_input_focus_reply, xcb_get_input_focus(c_->get()));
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
        std::vector<xcb_get_property_cookie_t> others;  // the other layers' records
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
    // released get theirs back now, behind the batch's input. True when
    // some did.
    bool learn_user_repeat(Batch& batch) {
        if (!batch.user)
            return false;
        auto r = c_->reply(xcb_get_keyboard_control_reply, *batch.user);
        // Unreadable: the server's own default for a key, on.
        KeyBits user = r ? to_bits((*r)->auto_repeats) : KeyBits{}.set();
        // What another layer turned off is on for the user.
        for (const auto cookie : batch.others) {
            auto other = c_->reply(xcb_get_property_reply, cookie);
            if (const auto record = read_record(other ? other->get() : nullptr))
                user |= record->repeat;
        }
        for (std::size_t k = 0; k < user.size(); ++k) {
            if (batch.pending[k]) {
                user_repeat_[k] = user[k];
                known_[k] = true;
            }
            // The answer came before this batch's own bits went off.
            if (batch.pending[k] || !off_[k])
                assumed_user_[k] = user[k];
            if (batch.restore_after[k] && !held_[k])
                give_back(static_cast<std::uint8_t>(k), user_repeat_[k]);
        }
        return batch.restore_after.any();
    }

    void set_repeat(std::uint8_t keycode, bool on) {
        const std::uint32_t values[] = {keycode,
                                        on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
        xcb_change_keyboard_control(c_->get(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
    }

    // The user's bit back, and out of the record after it.
    void give_back(std::uint8_t keycode, bool user_bit) {
        set_repeat(keycode, user_bit);
        off_[keycode] = false;
        (void)publish();
    }

    xcb_get_property_cookie_t read_slot(std::size_t i) const {
        return xcb_get_property(c_->get(), 0, c_->root(), slot_atoms_[i], XCB_ATOM_INTEGER, 0,
                                record_bytes / 4);
    }

    // The record as it stands: the bits turned off whose user's bit is on
    // or not yet known, and the keys held. Written when it changes.
    bool publish() {
        if (!slot_)
            return false;
        // A key pressed in a batch whose answer is still out counts with
        // the bit the user last had: a kill in between gives back no bit
        // the user had turned off.
        const Record now{off_ & ((known_ & user_repeat_) | (~known_ & assumed_user_)), held_,
                         owner_};
        if (now == published_)
            return false;
        const xcb_atom_t atom = slot_atoms_[*slot_];
        if (now.empty()) {
            xcb_delete_property(c_->get(), c_->root(), atom);
        } else {
            std::array<std::uint8_t, record_bytes> bytes{};
            put_bits(now.repeat, bytes.data());
            put_bits(now.down, bytes.data() + 32);
            for (std::size_t i = 0; i < 4; ++i)
                bytes[record_owner_at + i] = static_cast<std::uint8_t>(owner_ >> (8 * i));
            xcb_change_property(c_->get(), XCB_PROP_MODE_REPLACE, c_->root(), atom,
                                XCB_ATOM_INTEGER, 8, record_bytes, bytes.data());
        }
        published_ = now;
        return true;
    }

    // Under a grab of the server, so that two layers starting at once
    // neither take one slot nor both mend a dead one: the dead layers'
    // records are mended and removed, and a free slot becomes this one's.
    // The grab holds the user's desktop still, so it spans the records'
    // reads (one round trip) and their writes, sent with the ungrab; what
    // needs no grab (atoms, the window) is done before it.
    // Without atoms, a window or a free slot the layer works without a record.
    void take_slot() {
        xcb_connection_t* c = c_->get();
        std::array<xcb_intern_atom_cookie_t, record_slots> names{};
        for (std::size_t i = 0; i < record_slots; ++i) {
            const std::string name = std::string(record_prefix) + std::to_string(i);
            names[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
        }
        for (std::size_t i = 0; i < record_slots; ++i) {
            auto r = c_->reply(xcb_intern_atom_reply, names[i]);
            slot_atoms_[i] = r ? (*r)->atom : XCB_NONE;
        }
        // At the top of this client's XIDs: a client given this one's number
        // after its death makes its first windows at the bottom, so not by
        // chance the one a record names.
        const xcb_setup_t* setup = xcb_get_setup(c);
        owner_ = setup->resource_id_base | setup->resource_id_mask;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner_, c_->root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_grab_server(c);
        std::array<std::optional<xcb_get_selection_owner_cookie_t>, record_slots> owners{};
        std::array<std::optional<xcb_get_property_cookie_t>, record_slots> records{};
        for (std::size_t i = 0; i < record_slots; ++i) {
            if (slot_atoms_[i] == XCB_NONE)
                continue;
            owners[i] = xcb_get_selection_owner(c, slot_atoms_[i]);
            records[i] = read_slot(i);
        }
        auto keymap = c_->reply(xcb_query_keymap_reply, xcb_query_keymap(c));
        const KeyBits down_now = keymap ? to_bits((*keymap)->keys) : KeyBits{};
        // What live layers hold stays theirs to give back, even where a
        // dead one held the same key.
        Record live;
        std::array<bool, record_slots> free{};
        // A slot whose record names the window that holds it: a live layer's.
        std::array<bool, record_slots> alive{};
        std::array<x11::Reply<xcb_get_property_reply_t>, record_slots> found;
        for (std::size_t i = 0; i < record_slots; ++i) {
            if (!owners[i])
                continue;
            auto owner = c_->reply(xcb_get_selection_owner_reply, *owners[i]);
            auto record = c_->reply(xcb_get_property_reply, *records[i]);
            free[i] = owner && (*owner)->owner == XCB_NONE;
            if (record)
                found[i] = std::move(*record);
            const auto other = read_record(found[i].get());
            alive[i] = other && owner && !free[i] && other->owner == (*owner)->owner;
            if (alive[i]) {
                live.repeat |= other->repeat;
                live.down |= other->down;
            }
        }
        for (std::size_t i = 0; i < record_slots; ++i) {
            const bool present = found[i] && found[i]->type != XCB_NONE;
            const auto record = present ? read_record(found[i].get()) : std::nullopt;
            // A dead layer's, whoever holds its slot now.
            if (record && !alive[i])
                mend(*record, down_now & ~live.down, live.repeat);
            // Mended, or not a record: gone, under a live layer's slot too,
            // where a live layer writes nothing but records.
            if (present && !alive[i])
                xcb_delete_property(c, c_->root(), slot_atoms_[i]);
            if (!free[i])
                continue;
            if (!slot_) {
                xcb_set_selection_owner(c, owner_, slot_atoms_[i], XCB_CURRENT_TIME);
                slot_ = i;
            }
        }
        // The user's setting once mended, for the record of keys pressed
        // before a batch's own answer is in.
        const auto user = xcb_get_keyboard_control(c);
        xcb_ungrab_server(c);
        if (auto r = c_->reply(xcb_get_keyboard_control_reply, user))
            assumed_user_ = to_bits((*r)->auto_repeats) | live.repeat;
        if (!c_->reply(xcb_get_input_focus_reply, xcb_get_input_focus(c)))
            slot_.reset();
    }

    // A dead layer's keys: their autorepeat on, which is what its record
    // holds of the user's bit, and those still down let up; none that a
    // live layer holds.
    void mend(const Record& dead, const KeyBits& releasable, const KeyBits& live_off) {
        for (std::size_t k = 0; k < dead.repeat.size(); ++k) {
            if (dead.repeat[k] && !live_off[k])
                set_repeat(static_cast<std::uint8_t>(k), true);
            if (dead.down[k] && releasable[k])
                xcb_test_fake_input(c_->get(), XCB_KEY_RELEASE, static_cast<std::uint8_t>(k),
                                    XCB_CURRENT_TIME, c_->root(), 0, 0, XCB_NONE);
        }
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
    // Keys whose autorepeat this layer turned off and has not given back,
    // and the user's bits as last read (all on until read).
    KeyBits off_;
    KeyBits assumed_user_ = KeyBits{}.set();
    std::optional<KeyBits> modifiers_;
    // The slot of this layer's record, the selection window that holds it,
    // and what the record last said.
    std::array<xcb_atom_t, record_slots> slot_atoms_{};
    std::optional<std::size_t> slot_;
    xcb_window_t owner_ = XCB_NONE;
    Record published_;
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
