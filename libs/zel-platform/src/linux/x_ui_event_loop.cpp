// The window layer on X11, its event loop: one poll over the X connection,
// the posted messages' eventfd and a timerfd per timer, and the X events
// turned into the layer's events (input, close requests, the tray, DPI).
#include <fmt/format.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "x_ui_platform.hpp"

namespace zel::platform::x11 {

namespace {

// Turns what arrives on the X connection, the posted messages' eventfd and the timers into one
// queue, events_, which next_event hands out one entry at a time. handle sorts an X event to its
// handler; some handlers only act on the window layer, such as repainting, while others push one
// or more entries. An open menu takes button and key input before a drag or any window sees it.
// XPoster is the way in from outside the loop: it sets a bit in the shared box and wakes the poll.
constexpr std::uint32_t kKeysymReturn = 0xff0d;
constexpr std::uint32_t kKeysymKpEnter = 0xff8d;
constexpr std::uint32_t kKeysymEscape = 0xff1b;
constexpr std::uint32_t kKeysymTab = 0xff09;
constexpr std::uint32_t kKeysymIsoLeftTab = 0xfe20;
constexpr std::uint32_t kKeysymSpace = 0x20;
constexpr std::uint32_t kKeysymF4 = 0xffc1;

class XPoster final : public UiPoster {
  public:
    // Holds a share of the box and not of the platform, so a poster that outlives the platform
    // still has valid memory and gets false from post.
    explicit XPoster(std::shared_ptr<UiPostBox> box) : box_(std::move(box)) {}
    bool post(UiPosted what) override {
        if (box_->closed.load())
            return false;
        // The bit is set before the eventfd is written, so a loop woken by the write finds it.
        // Posting the same kind twice before the loop looks leaves one bit and gives one event.
        box_->pending.fetch_or(static_cast<std::uint8_t>(what));
        const std::uint64_t one = 1;
        return ::write(box_->fd.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one) ||
               errno == EAGAIN;  // the counter is full: the loop has a wake-up already
    }

  private:
    std::shared_ptr<UiPostBox> box_;
};

// X numbers the buttons from 1. Other numbers give nullopt, which handle_button drops once the
// menu and a drag have had their turn.
std::optional<UiMouseButton> mouse_button(std::uint8_t detail) {
    switch (detail) {
        case 1:
            return UiMouseButton::Left;
        case 2:
            return UiMouseButton::Middle;
        case 3:
            return UiMouseButton::Right;
        default:
            return std::nullopt;  // the wheel
    }
}

}  // namespace

std::shared_ptr<UiPoster> XUiPlatform::poster() {
    return std::make_shared<XPoster>(box_);
}

// An id that already has a timer keeps its descriptor and is only set again with the new period.
bool XUiPlatform::set_timer(std::uint32_t id, std::chrono::milliseconds period) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        base::UniqueFd made(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!made.valid())
            return false;
        it = timers_.emplace(id, std::move(made)).first;
    }
    const int fd = it->second.get();
    // A zero it_value would disarm a timerfd, so the period is raised to at least 1 ms.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(period, std::chrono::milliseconds(1)))
                        .count();
    itimerspec spec{};
    // Seconds and the rest are split because tv_nsec must stay below one second: 1500 ms is
    // 1'500'000'000 ns, which becomes 1 s and 500'000'000 ns.
    spec.it_interval.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_interval.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // The first tick comes after one full period, not at once.
    spec.it_value = spec.it_interval;
    return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

// Erasing the entry closes its descriptor, and an unknown id does nothing. A tick already in
// events_ is still delivered.
void XUiPlatform::kill_timer(std::uint32_t id) {
    timers_.erase(id);
}

// Blocks until there is an event to return. What is queued goes out before a broken connection is
// reported, and the poll is reached only with an empty queue.
std::expected<UiEvent, std::string> XUiPlatform::next_event() {
    for (;;) {
        // Events that xcb has already read into its own memory do not make the socket readable, so
        // they must be drained before the poll or they could wait there.
        while (auto ev = conn_->poll_event())
            handle(*ev);
        if (!events_.empty()) {
            UiEvent next = events_.front();
            events_.pop_front();
            return next;
        }
        if (conn_->broken())
            return std::unexpected(to_text(XFailure{0, true}));
        // Requests still in xcb's buffer have to leave before the loop sleeps, otherwise the
        // server would not act on them and no answer would come.
        xcb_flush(c_);
        std::vector<pollfd> fds;
        // The order is fixed: slot 0 is the X connection, slot 1 the post box, and the timers
        // follow from slot 2, so that ids[i] belongs to fds[i + 2].
        fds.push_back({xcb_get_file_descriptor(c_), POLLIN, 0});
        fds.push_back({box_->fd.get(), POLLIN, 0});
        std::vector<std::uint32_t> ids;
        for (auto& [id, fd] : timers_) {
            fds.push_back({fd.get(), POLLIN, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal interrupted the wait; nothing is lost by starting the round again.
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
        }
        if (fds[1].revents & POLLIN) {
            // The counter is emptied before the bits are taken. A post that falls between the two
            // only causes one extra wake-up with no bits; in the opposite order its bit could stay
            // behind with its wake-up already used.
            std::uint64_t count = 0;
            (void)::read(box_->fd.get(), &count, sizeof count);
            const std::uint8_t bits = box_->pending.exchange(0);
            // When both bits are set, Refresh is queued ahead of Close.
            if (bits & static_cast<std::uint8_t>(UiPosted::Refresh))
                events_.push_back(ui_event::Posted{UiPosted::Refresh});
            if (bits & static_cast<std::uint8_t>(UiPosted::Close))
                events_.push_back(ui_event::Posted{UiPosted::Close});
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!(fds[i + 2].revents & POLLIN))
                continue;
            // Reading resets the timer's readiness. The number of expirations is not used, so a
            // loop that was busy for three periods gets one Timer event, not three.
            std::uint64_t expirations = 0;
            if (::read(fds[i + 2].fd, &expirations, sizeof expirations) > 0)
                events_.push_back(ui_event::Timer{ids[i]});
        }
    }
}

// Looks up the keysym that read_keymap stored for a keycode, or 0 when there is none. With
// min_keycode_ 8, keycode 36 is entry 28.
std::uint32_t XUiPlatform::keysym(xcb_keycode_t code) const {
    // For a code below min_keycode_ this wraps to a huge index, which is why the next line tests
    // the code first.
    const std::size_t i = static_cast<std::size_t>(code - min_keycode_);
    return code >= min_keycode_ && i < keysyms_.size() ? keysyms_[i] : 0;
}

void XUiPlatform::handle_button(const xcb_button_press_event_t& e, bool down) {
    const auto button = mouse_button(e.detail);
    // While the menu is open it takes the button events of all windows: a press outside closes it,
    // and a release inside picks an item. A press inside or a release outside leaves it as it is.
    if (menu_.window != XCB_NONE) {
        // event_x and event_y are relative to the window that got the event, so they can be
        // compared with the menu's size only when that window is the menu.
        const bool inside = e.event == menu_.window && e.event_x >= 0 && e.event_y >= 0 &&
                            e.event_x < menu_.width && e.event_y < menu_.height;
        if (down && !inside) {
            close_menu();
        } else if (!down && inside) {
            // The id is copied out before close_menu, so the choice does not depend on the items
            // surviving the close. A release that hits no item closes the menu without an event.
            std::optional<std::uint32_t> chosen;
            for (const auto& item : menu_.items)
                if (e.event_x >= item.rect.left && e.event_x < item.rect.right &&
                    e.event_y >= item.rect.top && e.event_y < item.rect.bottom)
                    chosen = item.id;
            close_menu();
            if (chosen)
                events_.push_back(ui_event::MenuChosen{*chosen});
        }
        return;
    }
    // During a drag, presses are swallowed and a release ends it, so the window sees no Mouse
    // event for that release.
    if (drag_) {
        if (!down)
            end_drag();
        return;
    }
    if (!button)
        return;
    // The tray reports a click on release only; the press is dropped.
    if (e.event == tray_window_ && tray_window_ != XCB_NONE) {
        if (!down)
            events_.push_back(ui_event::TrayClick{*button});
        return;
    }
    if (windows_.contains(e.event))
        events_.push_back(ui_event::Mouse{e.event, *button, down, e.event_x, e.event_y});
}

// With a menu open, keys do not reach the windows, and only Escape has an effect.
void XUiPlatform::handle_key(const xcb_key_press_event_t& e, bool down) {
    const std::uint32_t sym = keysym(e.detail);
    if (menu_.window != XCB_NONE) {
        if (down && sym == kKeysymEscape)
            close_menu();
        return;
    }
    if (!windows_.contains(e.event))
        return;
    const bool shift = (e.state & XCB_MOD_MASK_SHIFT) != 0;
    const bool alt = (e.state & XCB_MOD_MASK_1) != 0;
    std::optional<UiKey> key;
    switch (sym) {
        case kKeysymReturn:
        case kKeysymKpEnter:
            key = UiKey::Enter;
            break;
        case kKeysymEscape:
            key = UiKey::Escape;
            break;
        case kKeysymTab:
            // keysym reads the unshifted column of the keymap, so Shift+Tab normally arrives here
            // as plain Tab and the modifier state tells them apart.
            key = shift ? UiKey::ShiftTab : UiKey::Tab;
            break;
        case kKeysymIsoLeftTab:
            key = UiKey::ShiftTab;
            break;
        case kKeysymSpace:
            key = UiKey::Space;
            break;
        case kKeysymF4:
            // Alt+F4 without a window manager to turn it into a close request.
            if (alt && down && window_manager() == XCB_NONE)
                events_.push_back(ui_event::CloseRequested{e.event});
            // F4 never becomes a Key event, whether or not it closed anything.
            return;
        default:
            return;
    }
    // Space is the only key whose release is reported too; the others count on the press alone.
    if (!down && *key != UiKey::Space)
        return;
    events_.push_back(ui_event::Key{e.event, *key, down});
}

// Reads the DPI again and, if it changed, queues for each window a suggested rectangle with the
// same top left corner and a scaled size. The windows are not resized here.
void XUiPlatform::handle_dpi_change() {
    const std::uint32_t now = read_dpi();
    // 0 means that no DPI could be found, so the last known value stays.
    if (now == dpi_ || now == 0)
        return;
    const std::uint32_t before = dpi_ ? dpi_ : 96;
    dpi_ = now;
    for (const auto& [id, w] : windows_) {
        const UiRect r = window_rect(id);
        const auto scale = [&](std::int32_t v) {
            // The product is taken in 64 bits so that it cannot overflow before the division.
            // Going from 96 to 144, a width of 400 becomes 400 * 144 / 96 = 600.
            return static_cast<std::int32_t>(static_cast<std::int64_t>(v) * now / before);
        };
        events_.push_back(ui_event::DpiChanged{
            id, now, {r.left, r.top, r.left + scale(r.width()), r.top + scale(r.height())}});
    }
}

// Paints again from the kept pixmaps once the last of a run of exposures
// comes.
void XUiPlatform::handle_expose(const xcb_expose_event_t& e) {
    // count is the number of exposures still to follow, and the whole picture is copied anyway, so
    // one copy at 0 serves them all.
    if (e.count != 0)
        return;
    if (auto it = windows_.find(e.window); it != windows_.end()) {
        // A window that has not been presented yet has no pixmap and nothing to copy.
        if (it->second.pixmap != XCB_NONE)
            copy_to_window(e.window, it->second.pixmap, it->second.pixmap_w, it->second.pixmap_h);
    } else if (e.window == menu_.window && menu_.window != XCB_NONE) {
        copy_to_window(menu_.window, menu_.pixmap, menu_.width, menu_.height);
    } else if (e.window == tray_window_) {
        // The tray icon has no kept pixmap and is drawn anew from tray_icon_.
        paint_tray();
    }
}

// A window manager's close request, or a new tray host's announcement.
void XUiPlatform::handle_client_message(const xcb_client_message_event_t& e) {
    // The protocol's atom is in the first data word of a WM_PROTOCOLS message, while a MANAGER
    // message carries the selection in its second word.
    if (e.type == atoms_.wm_protocols && e.data.data32[0] == atoms_.wm_delete_window &&
        windows_.contains(e.window))
        events_.push_back(ui_event::CloseRequested{e.window});
    else if (e.type == atoms_.manager && e.data.data32[1] == atoms_.tray_selection)
        events_.push_back(ui_event::TrayHostAppeared{});
}

void XUiPlatform::handle(const xcb_generic_event_t& ev) {
    // The top bit marks events sent by another client with SendEvent, as close requests are;
    // without the mask they would match no case.
    switch (ev.response_type & 0x7f) {
        case XCB_EXPOSE:
            handle_expose(reinterpret_cast<const xcb_expose_event_t&>(ev));
            break;
        case XCB_CLIENT_MESSAGE:
            handle_client_message(reinterpret_cast<const xcb_client_message_event_t&>(ev));
            break;
        case XCB_KEY_PRESS:
            // xcb gives presses and releases the same layout, so one handler serves both and the
            // flag tells them apart.
            handle_key(reinterpret_cast<const xcb_key_press_event_t&>(ev), true);
            break;
        case XCB_KEY_RELEASE:
            handle_key(reinterpret_cast<const xcb_key_press_event_t&>(ev), false);
            break;
        case XCB_BUTTON_PRESS:
            handle_button(reinterpret_cast<const xcb_button_press_event_t&>(ev), true);
            break;
        case XCB_BUTTON_RELEASE:
            handle_button(reinterpret_cast<const xcb_button_press_event_t&>(ev), false);
            break;
        case XCB_MOTION_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(ev);
            // The position is worked out from where the drag began and not from the last motion,
            // so skipped events cause no drift. With origin_x 100 and start_x 500, a pointer at
            // 520 puts the window at 120.
            if (drag_)
                move(drag_->window, drag_->origin_x + (e.root_x - drag_->start_x),
                     drag_->origin_y + (e.root_y - drag_->start_y));
            break;
        }
        case XCB_FOCUS_IN: {
            const auto& e = reinterpret_cast<const xcb_focus_in_event_t&>(ev);
            // In front now: the flashing stops.
            if (auto it = windows_.find(e.event); it != windows_.end() && it->second.urgent) {
                it->second.urgent = false;
                write_urgency(e.event);
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
            // The root's RESOURCE_MANAGER property holds the Xft.dpi setting that read_dpi looks
            // for.
            if (e.window == conn_->root() && e.atom == XCB_ATOM_RESOURCE_MANAGER)
                handle_dpi_change();
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(ev);
            // The tray window may have a new size, and the icon is scaled to fit it.
            if (e.window == tray_window_)
                paint_tray();
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(ev);
            // The window is already gone on the server, so its id is forgotten: paint_tray then
            // returns early and button events no longer match it.
            if (e.window == tray_window_)
                tray_window_ = XCB_NONE;
            break;
        }
        default:
            break;
    }
}

}  // namespace zel::platform::x11
