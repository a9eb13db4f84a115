// The window layer on X11: XCB for the windows, the tray and input, cairo to
// upload the ARGB32 surfaces, and one poll over the X connection, an eventfd
// for posted messages and a timerfd per timer.
#include <cairo-xcb.h>
#include <cairo.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "x_connection.hpp"
#include "x_monitors.hpp"
#include "zel/platform/ui_platform.hpp"

namespace zel::platform {

namespace {

using x11::Connection;

constexpr std::uint32_t kKeysymReturn = 0xff0d;
constexpr std::uint32_t kKeysymKpEnter = 0xff8d;
constexpr std::uint32_t kKeysymEscape = 0xff1b;
constexpr std::uint32_t kKeysymTab = 0xff09;
constexpr std::uint32_t kKeysymIsoLeftTab = 0xfe20;
constexpr std::uint32_t kKeysymSpace = 0x20;
constexpr std::uint32_t kKeysymF4 = 0xffc1;

constexpr std::uint32_t kUrgencyHint = 1u << 8;
constexpr std::uint32_t kInputHint = 1u;
constexpr std::int32_t kIndicatorBorder = 1;
constexpr std::uint16_t kTrayIconSize = 22;
constexpr std::uint32_t kIndicatorBorderPixel = 0xCFD6DF;

// The posted messages' mailbox: one bit per kind and an eventfd to wake the
// loop. Shared by the loop and every poster; the fd closes with the last.
struct PostBox {
    int fd = -1;
    std::atomic<std::uint8_t> pending{0};
    std::atomic<bool> closed{false};
    ~PostBox() {
        if (fd >= 0)
            ::close(fd);
    }
};

class XPoster final : public UiPoster {
  public:
    explicit XPoster(std::shared_ptr<PostBox> box) : box_(std::move(box)) {}
    bool post(UiPosted what) override {
        if (box_->closed.load())
            return false;
        box_->pending.fetch_or(static_cast<std::uint8_t>(what));
        const std::uint64_t one = 1;
        return ::write(box_->fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ||
               errno == EAGAIN;  // the counter is full: the loop has a wake-up already
    }

  private:
    std::shared_ptr<PostBox> box_;
};

struct Atoms {
    xcb_atom_t wm_protocols, wm_delete_window, net_wm_name, utf8_string, net_wm_state,
        net_wm_state_above, net_wm_state_skip_taskbar, net_wm_state_skip_pager,
        net_wm_state_demands_attention, net_wm_window_type, net_wm_window_type_normal,
        net_wm_window_type_utility, motif_wm_hints, net_workarea, net_current_desktop,
        net_supporting_wm_check, net_active_window, net_frame_extents, net_wm_user_time,
        tray_selection, tray_opcode, manager, xembed_info;
};

struct Win {
    UiWindowSpec::Kind kind;
    bool mapped = false;
    bool topmost = false;
    bool urgent = false;
    std::int32_t width = 1;  // client size
    std::int32_t height = 1;
    xcb_pixmap_t pixmap = XCB_NONE;
    std::int32_t pixmap_w = 0;
    std::int32_t pixmap_h = 0;
};

struct Drag {
    xcb_window_t window;
    std::int32_t start_x, start_y;    // pointer on the screen
    std::int32_t origin_x, origin_y;  // the window's outer corner
};

struct Menu {
    xcb_window_t window = XCB_NONE;
    std::int32_t width = 0, height = 0;
    std::vector<UiMenuItem> items;
    xcb_pixmap_t pixmap = XCB_NONE;
};

std::uint32_t parse_xft_dpi(std::string_view resources) {
    // "Xft.dpi:\t96\n": the value may be fractional (96.0).
    std::size_t at = 0;
    while ((at = resources.find("Xft.dpi:", at)) != std::string_view::npos) {
        if (at == 0 || resources[at - 1] == '\n') {
            const std::string text(resources.substr(at + 8, 32));
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end != text.c_str() && v > 0 && v < 10000)
                return static_cast<std::uint32_t>(std::lround(v));
            return 0;
        }
        at += 8;
    }
    return 0;
}

class XUiPlatform final : public UiPlatform {
  public:
    XUiPlatform(std::shared_ptr<Connection> conn, std::shared_ptr<PostBox> box)
        : conn_(std::move(conn)), box_(std::move(box)) {
        c_ = conn_->get();
        screen_number_ = screen_number();
        intern_atoms();
        read_keymap();
        find_visual();
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(c_, conn_->root(), XCB_CW_EVENT_MASK, mask);
        dpi_ = read_dpi();
        xcb_flush(c_);
    }

    ~XUiPlatform() override {
        box_->closed.store(true);
        for (auto& [id, t] : timers_)
            ::close(t);
        close_menu();
        tray_delete();
        for (auto& [id, w] : windows_) {
            if (w.pixmap != XCB_NONE)
                xcb_free_pixmap(c_, w.pixmap);
            xcb_destroy_window(c_, id);
        }
        xcb_flush(c_);
        // cairo keeps one device per xcb connection, looked up by its
        // address: left unfinished, it outlives the connection and a later
        // connection at the same address meets the stale one.
        if (cairo_device_) {
            cairo_device_finish(cairo_device_);
            cairo_device_destroy(cairo_device_);
        }
    }

    std::expected<UiWindow, std::string> create_window(const UiWindowSpec& spec) override {
        if (conn_->broken())
            return std::unexpected(to_text(x11::XFailure{0, true}));
        const bool indicator = spec.kind == UiWindowSpec::Kind::Indicator;
        const xcb_window_t id = xcb_generate_id(c_);
        const std::uint32_t values[] = {
            kIndicatorBorderPixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                       XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                       XCB_EVENT_MASK_BUTTON_RELEASE |
                                       XCB_EVENT_MASK_BUTTON_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE |
                                       XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        const auto w = static_cast<std::uint16_t>(std::clamp(spec.width, 1, 32767));
        const auto h = static_cast<std::uint16_t>(std::clamp(spec.height, 1, 32767));
        auto made = conn_->check(xcb_create_window_checked(
            c_, XCB_COPY_FROM_PARENT, id, conn_->root(), static_cast<std::int16_t>(spec.x),
            static_cast<std::int16_t>(spec.y), w, h,
            static_cast<std::uint16_t>(indicator ? kIndicatorBorder : 0),
            XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen()->root_visual,
            XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values));
        if (!made)
            return std::unexpected(x11::to_text(made.error()));

        Win win{spec.kind};
        win.width = w;
        win.height = h;
        windows_[id] = win;

        std::string wm_class = "kesto-host";
        wm_class.push_back('\0');
        wm_class += spec.class_name;
        wm_class.push_back('\0');
        set_property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(),
                     static_cast<std::uint32_t>(wm_class.size()));
        set_property(id, atoms_.wm_protocols, XCB_ATOM_ATOM, 32, &atoms_.wm_delete_window, 1);
        const std::uint32_t hints[9] = {kInputHint, 1, 1, 0, 0, 0, 0, 0, 0};
        set_property(id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hints, 9);
        const xcb_atom_t type =
            indicator ? atoms_.net_wm_window_type_utility : atoms_.net_wm_window_type_normal;
        set_property(id, atoms_.net_wm_window_type, XCB_ATOM_ATOM, 32, &type, 1);
        if (indicator) {
            // No decorations: flags = decorations, decorations = none.
            const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
            set_property(id, atoms_.motif_wm_hints, atoms_.motif_wm_hints, 32, motif, 5);
            windows_[id].topmost = true;
            write_wm_state(id);
        }
        set_size_hints(id, w, h, spec.x, spec.y, indicator);
        set_title(id, spec.title);
        xcb_flush(c_);
        return id;
    }

    void destroy_window(UiWindow window) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        if (drag_ && drag_->window == window)
            end_drag();
        if (it->second.pixmap != XCB_NONE)
            xcb_free_pixmap(c_, it->second.pixmap);
        xcb_destroy_window(c_, window);
        windows_.erase(it);
        xcb_flush(c_);
    }

    void set_title(UiWindow window, const std::string& title) override {
        if (!windows_.contains(window))
            return;
        set_property(window, atoms_.net_wm_name, atoms_.utf8_string, 8, title.data(),
                     static_cast<std::uint32_t>(title.size()));
        set_property(window, XCB_ATOM_WM_NAME, atoms_.utf8_string, 8, title.data(),
                     static_cast<std::uint32_t>(title.size()));
        xcb_flush(c_);
    }

    void show(UiWindow window, UiShow how) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        Win& w = it->second;
        if (how == UiShow::Hide) {
            if (w.mapped) {
                xcb_unmap_window(c_, window);
                // ICCCM withdrawal: a window manager learns it from this.
                xcb_unmap_notify_event_t ev{};
                ev.response_type = XCB_UNMAP_NOTIFY;
                ev.event = conn_->root();
                ev.window = window;
                xcb_send_event(
                    c_, 0, conn_->root(),
                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                    reinterpret_cast<const char*>(&ev));
            }
            w.mapped = false;
            xcb_flush(c_);
            return;
        }
        if (!w.mapped) {
            if (how == UiShow::NoActivate) {
                const std::uint32_t zero = 0;  // "do not focus me on map"
                set_property(window, atoms_.net_wm_user_time, XCB_ATOM_CARDINAL, 32, &zero, 1);
            } else {
                xcb_delete_property(c_, window, atoms_.net_wm_user_time);
            }
            xcb_map_window(c_, window);
            w.mapped = true;
        }
        raise(window);
        if (how == UiShow::Normal)
            set_foreground(window);
        xcb_flush(c_);
    }

    bool visible(UiWindow window) const override {
        auto it = windows_.find(window);
        return it != windows_.end() && it->second.mapped;
    }

    void set_foreground(UiWindow window) override {
        auto it = windows_.find(window);
        if (it == windows_.end() || !it->second.mapped)
            return;
        if (const xcb_window_t wm = window_manager(); wm != XCB_NONE) {
            // Source 2 (a pager): the user asked for it, past focus-stealing rules.
            send_root_message(window, atoms_.net_active_window, {2, XCB_CURRENT_TIME, 0, 0, 0});
        } else {
            raise(window);
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        }
        xcb_flush(c_);
    }

    void set_topmost(UiWindow window, bool topmost) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        it->second.topmost = topmost;
        write_wm_state(window);
        if (topmost)
            raise(window);
        else
            restack_topmost();
        xcb_flush(c_);
    }

    UiRect window_rect(UiWindow window) const override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return {};
        auto t = conn_->reply(xcb_translate_coordinates_reply,
                              xcb_translate_coordinates(c_, window, conn_->root(), 0, 0));
        auto g = conn_->reply(xcb_get_geometry_reply, xcb_get_geometry(c_, window));
        if (!t || !g)
            return {};
        const auto [l, r, top, b] = frame_extents(window);
        const std::int32_t border = (*g)->border_width;
        const std::int32_t x = (*t)->dst_x - border - l;
        const std::int32_t y = (*t)->dst_y - border - top;
        return {x, y, (*t)->dst_x + (*g)->width + border + r,
                (*t)->dst_y + (*g)->height + border + b};
    }

    void move(UiWindow window, std::int32_t x, std::int32_t y) override {
        if (!windows_.contains(window))
            return;
        const std::int32_t values[] = {x, y};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        xcb_flush(c_);
    }

    void resize_client(UiWindow window, std::int32_t width, std::int32_t height) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        const auto w = static_cast<std::uint32_t>(std::clamp(width, 1, 32767));
        const auto h = static_cast<std::uint32_t>(std::clamp(height, 1, 32767));
        it->second.width = static_cast<std::int32_t>(w);
        it->second.height = static_cast<std::int32_t>(h);
        set_size_hints(window, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 0, 0,
                       it->second.kind == UiWindowSpec::Kind::Indicator);
        const std::uint32_t values[] = {w, h};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(c_);
    }

    void set_rect(UiWindow window, const UiRect& rect) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        const auto [l, r, t, b] = frame_extents(window);
        const std::int32_t border =
            it->second.kind == UiWindowSpec::Kind::Indicator ? kIndicatorBorder : 0;
        resize_client(window, rect.width() - l - r - 2 * border,
                      rect.height() - t - b - 2 * border);
        move(window, rect.left, rect.top);
    }

    void present(UiWindow window, const UiSurface& surface) override {
        auto it = windows_.find(window);
        if (it == windows_.end() || surface.width <= 0 || surface.height <= 0 ||
            surface.pixels.size() <
                static_cast<std::size_t>(surface.width) * static_cast<std::size_t>(surface.height))
            return;
        Win& w = it->second;
        if (w.pixmap == XCB_NONE || w.pixmap_w != surface.width || w.pixmap_h != surface.height) {
            if (w.pixmap != XCB_NONE)
                xcb_free_pixmap(c_, w.pixmap);
            w.pixmap = xcb_generate_id(c_);
            xcb_create_pixmap(c_, conn_->screen()->root_depth, w.pixmap, window,
                              static_cast<std::uint16_t>(surface.width),
                              static_cast<std::uint16_t>(surface.height));
            w.pixmap_w = surface.width;
            w.pixmap_h = surface.height;
        }
        upload(w.pixmap, surface);
        copy_to_window(window, w.pixmap, w.pixmap_w, w.pixmap_h);
        xcb_flush(c_);
    }

    std::uint32_t dpi(UiWindow) const override { return dpi_; }

    UiRect work_area(UiWindow window) const override {
        const UiRect at = window_rect(window);
        const std::int32_t cx = at.left + at.width() / 2;
        const std::int32_t cy = at.top + at.height() / 2;
        std::vector<x11::XMonitor> monitors;
        if (x11::has_randr_monitors(*conn_))
            if (auto list = x11::list_monitors(*conn_))
                monitors = std::move(*list);
        if (monitors.empty())
            monitors.push_back(x11::root_monitor(*conn_));
        // The monitor holding the window's centre, else the nearest one.
        const x11::XMonitor* best = nullptr;
        std::int64_t best_distance = 0;
        for (const auto& m : monitors) {
            const std::int64_t dx = std::max({0, m.x - cx, cx - (m.x + m.width - 1)});
            const std::int64_t dy = std::max({0, m.y - cy, cy - (m.y + m.height - 1)});
            const std::int64_t d = dx * dx + dy * dy;
            if (!best || d < best_distance) {
                best = &m;
                best_distance = d;
            }
        }
        UiRect area{best->x, best->y, best->x + best->width, best->y + best->height};
        if (auto desk = net_workarea()) {
            const UiRect cut{std::max(area.left, desk->left), std::max(area.top, desk->top),
                             std::min(area.right, desk->right),
                             std::min(area.bottom, desk->bottom)};
            if (cut.width() > 0 && cut.height() > 0)
                area = cut;
        }
        return area;
    }

    void flash(UiWindow window) override {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        it->second.urgent = true;
        write_urgency(window);
        xcb_flush(c_);
    }

    void begin_drag(UiWindow window, std::int32_t screen_x, std::int32_t screen_y) override {
        if (!windows_.contains(window))
            return;
        const UiRect at = window_rect(window);
        drag_ = Drag{window, screen_x, screen_y, at.left, at.top};
        auto grab = conn_->reply(
            xcb_grab_pointer_reply,
            xcb_grab_pointer(
                c_, 0, window, XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME));
        if (!grab || (*grab)->status != XCB_GRAB_STATUS_SUCCESS)
            drag_.reset();
    }

    std::pair<std::int32_t, std::int32_t> client_to_screen(UiWindow window, std::int32_t x,
                                                           std::int32_t y) const override {
        auto t = conn_->reply(
            xcb_translate_coordinates_reply,
            xcb_translate_coordinates(c_, window, conn_->root(), static_cast<std::int16_t>(x),
                                      static_cast<std::int16_t>(y)));
        if (!t)
            return {x, y};
        return {(*t)->dst_x, (*t)->dst_y};
    }

    bool set_timer(std::uint32_t id, std::chrono::milliseconds period) override {
        int fd;
        if (auto it = timers_.find(id); it != timers_.end()) {
            fd = it->second;
        } else {
            fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            if (fd < 0)
                return false;
            timers_[id] = fd;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(period, std::chrono::milliseconds(1)))
                            .count();
        itimerspec spec{};
        spec.it_interval.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_interval.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        spec.it_value = spec.it_interval;
        return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
    }

    void kill_timer(std::uint32_t id) override {
        if (auto it = timers_.find(id); it != timers_.end()) {
            ::close(it->second);
            timers_.erase(it);
        }
    }

    bool tray_add(const std::string& tip, const UiSurface& icon) override {
        tray_icon_ = icon;
        const xcb_window_t manager = tray_manager();
        if (manager == XCB_NONE)
            return false;
        if (tray_window_ == XCB_NONE) {
            tray_window_ = xcb_generate_id(c_);
            const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE,
                                            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                                XCB_EVENT_MASK_BUTTON_RELEASE |
                                                XCB_EVENT_MASK_STRUCTURE_NOTIFY};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, tray_window_, conn_->root(), 0, 0,
                              kTrayIconSize, kTrayIconSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              conn_->screen()->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK,
                              values);
            const std::uint32_t info[2] = {0, 1};  // XEmbed version 0, mapped
            set_property(tray_window_, atoms_.xembed_info, atoms_.xembed_info, 32, info, 2);
            std::string wm_class = "kesto-host";
            wm_class.push_back('\0');
            wm_class += "KestoTray";
            wm_class.push_back('\0');
            set_property(tray_window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(),
                         static_cast<std::uint32_t>(wm_class.size()));
            // Hosts size an icon from its minimum size (1 x 1 without one).
            set_size_hints(tray_window_, kTrayIconSize, kTrayIconSize, 0, 0, false);
        }
        set_property(tray_window_, XCB_ATOM_WM_NAME, atoms_.utf8_string, 8, tip.data(),
                     static_cast<std::uint32_t>(tip.size()));
        set_property(tray_window_, atoms_.net_wm_name, atoms_.utf8_string, 8, tip.data(),
                     static_cast<std::uint32_t>(tip.size()));
        // Learn when this host goes.
        const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(c_, manager, XCB_CW_EVENT_MASK, mask);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = manager;
        ev.type = atoms_.tray_opcode;
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
        ev.data.data32[2] = tray_window_;
        auto sent = conn_->check(xcb_send_event_checked(c_, 0, manager, XCB_EVENT_MASK_NO_EVENT,
                                                        reinterpret_cast<const char*>(&ev)));
        return sent.has_value();
    }

    void tray_delete() override {
        if (tray_window_ == XCB_NONE)
            return;
        xcb_destroy_window(c_, tray_window_);
        tray_window_ = XCB_NONE;
        xcb_flush(c_);
    }

    void popup_menu(const UiSurface& surface, const std::vector<UiMenuItem>& items) override {
        close_menu();
        if (surface.width <= 0 || surface.height <= 0)
            return;
        auto p = conn_->reply(xcb_query_pointer_reply, xcb_query_pointer(c_, conn_->root()));
        std::int32_t x = p ? (*p)->root_x : 0;
        std::int32_t y = p ? (*p)->root_y : 0;
        const std::int32_t sw = conn_->screen()->width_in_pixels;
        const std::int32_t sh = conn_->screen()->height_in_pixels;
        x = std::max(0, std::min(x, sw - surface.width));
        y = std::max(0, std::min(y, sh - surface.height));
        menu_.window = xcb_generate_id(c_);
        menu_.width = surface.width;
        menu_.height = surface.height;
        menu_.items = items;
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                               XCB_EVENT_MASK_BUTTON_RELEASE |
                                               XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(
            c_, XCB_COPY_FROM_PARENT, menu_.window, conn_->root(), static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y), static_cast<std::uint16_t>(surface.width),
            static_cast<std::uint16_t>(surface.height), 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            conn_->screen()->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        menu_.pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, conn_->screen()->root_depth, menu_.pixmap, menu_.window,
                          static_cast<std::uint16_t>(surface.width),
                          static_cast<std::uint16_t>(surface.height));
        upload(menu_.pixmap, surface);
        xcb_map_window(c_, menu_.window);
        // Clicks anywhere come to the menu, so one outside closes it.
        xcb_grab_pointer(
            c_, 1, menu_.window, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
        xcb_grab_keyboard(c_, 1, menu_.window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                          XCB_GRAB_MODE_ASYNC);
        xcb_flush(c_);
    }

    std::uint16_t user_ui_language() const override {
        return langid_from_locale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                  std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    }

    std::shared_ptr<UiPoster> poster() override { return std::make_shared<XPoster>(box_); }

    std::expected<UiEvent, std::string> next_event() override {
        for (;;) {
            while (auto ev = conn_->poll_event())
                handle(*ev);
            if (!events_.empty()) {
                UiEvent next = events_.front();
                events_.pop_front();
                return next;
            }
            if (conn_->broken())
                return std::unexpected(x11::to_text(x11::XFailure{0, true}));
            xcb_flush(c_);
            std::vector<pollfd> fds;
            fds.push_back({xcb_get_file_descriptor(c_), POLLIN, 0});
            fds.push_back({box_->fd, POLLIN, 0});
            std::vector<std::uint32_t> ids;
            for (auto& [id, fd] : timers_) {
                fds.push_back({fd, POLLIN, 0});
                ids.push_back(id);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)::read(box_->fd, &count, sizeof count);
                const std::uint8_t bits = box_->pending.exchange(0);
                if (bits & static_cast<std::uint8_t>(UiPosted::Refresh))
                    events_.push_back(ui_event::Posted{UiPosted::Refresh});
                if (bits & static_cast<std::uint8_t>(UiPosted::Close))
                    events_.push_back(ui_event::Posted{UiPosted::Close});
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (!(fds[i + 2].revents & POLLIN))
                    continue;
                std::uint64_t expirations = 0;
                if (::read(fds[i + 2].fd, &expirations, sizeof expirations) > 0)
                    events_.push_back(ui_event::Timer{ids[i]});
            }
        }
    }

  private:
    int screen_number() const {
        int n = 0;
        for (auto it = xcb_setup_roots_iterator(conn_->setup()); it.rem > 0;
             xcb_screen_next(&it), ++n)
            if (it.data->root == conn_->root())
                return n;
        return 0;
    }

    void intern_atoms() {
        const std::string tray = fmt::format("_NET_SYSTEM_TRAY_S{}", screen_number_);
        const std::pair<xcb_atom_t*, std::string_view> names[] = {
            {&atoms_.wm_protocols, "WM_PROTOCOLS"},
            {&atoms_.wm_delete_window, "WM_DELETE_WINDOW"},
            {&atoms_.net_wm_name, "_NET_WM_NAME"},
            {&atoms_.utf8_string, "UTF8_STRING"},
            {&atoms_.net_wm_state, "_NET_WM_STATE"},
            {&atoms_.net_wm_state_above, "_NET_WM_STATE_ABOVE"},
            {&atoms_.net_wm_state_skip_taskbar, "_NET_WM_STATE_SKIP_TASKBAR"},
            {&atoms_.net_wm_state_skip_pager, "_NET_WM_STATE_SKIP_PAGER"},
            {&atoms_.net_wm_state_demands_attention, "_NET_WM_STATE_DEMANDS_ATTENTION"},
            {&atoms_.net_wm_window_type, "_NET_WM_WINDOW_TYPE"},
            {&atoms_.net_wm_window_type_normal, "_NET_WM_WINDOW_TYPE_NORMAL"},
            {&atoms_.net_wm_window_type_utility, "_NET_WM_WINDOW_TYPE_UTILITY"},
            {&atoms_.motif_wm_hints, "_MOTIF_WM_HINTS"},
            {&atoms_.net_workarea, "_NET_WORKAREA"},
            {&atoms_.net_current_desktop, "_NET_CURRENT_DESKTOP"},
            {&atoms_.net_supporting_wm_check, "_NET_SUPPORTING_WM_CHECK"},
            {&atoms_.net_active_window, "_NET_ACTIVE_WINDOW"},
            {&atoms_.net_frame_extents, "_NET_FRAME_EXTENTS"},
            {&atoms_.net_wm_user_time, "_NET_WM_USER_TIME"},
            {&atoms_.tray_selection, tray},
            {&atoms_.tray_opcode, "_NET_SYSTEM_TRAY_OPCODE"},
            {&atoms_.manager, "MANAGER"},
            {&atoms_.xembed_info, "_XEMBED_INFO"},
        };
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const auto& [slot, name] : names)
            cookies.push_back(
                xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            auto r = conn_->reply(xcb_intern_atom_reply, cookies[i]);
            *names[i].first = r ? (*r)->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }

    void read_keymap() {
        const xcb_setup_t* setup = conn_->setup();
        min_keycode_ = setup->min_keycode;
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto r = conn_->reply(xcb_get_keyboard_mapping_reply,
                              xcb_get_keyboard_mapping(c_, setup->min_keycode, count));
        if (!r)
            return;
        const int per = (*r)->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
        const int n = xcb_get_keyboard_mapping_keysyms_length(r->get());
        if (per <= 0)
            return;
        for (int i = 0; i + per <= n; i += per)
            keysyms_.push_back(syms[i]);
    }

    std::uint32_t keysym(xcb_keycode_t code) const {
        const std::size_t i = static_cast<std::size_t>(code - min_keycode_);
        return code >= min_keycode_ && i < keysyms_.size() ? keysyms_[i] : 0;
    }

    void find_visual() {
        for (auto d = xcb_screen_allowed_depths_iterator(conn_->screen()); d.rem > 0;
             xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
                if (v.data->visual_id == conn_->screen()->root_visual) {
                    visual_ = v.data;
                    return;
                }
    }

    void set_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format,
                      const void* data, std::uint32_t count) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, format, count, data);
    }

    void set_size_hints(xcb_window_t w, std::int32_t width, std::int32_t height, std::int32_t x,
                        std::int32_t y, bool positioned) {
        // WM_NORMAL_HINTS: a fixed size (no resizing frame); the indicator's
        // position is the program's, with north-west gravity.
        constexpr std::uint32_t kPPosition = 4, kPMinSize = 16, kPMaxSize = 32, kPWinGravity = 512;
        std::uint32_t hints[18] = {};
        hints[0] = kPMinSize | kPMaxSize | kPWinGravity | (positioned ? kPPosition : 0);
        hints[1] = static_cast<std::uint32_t>(x);
        hints[2] = static_cast<std::uint32_t>(y);
        hints[5] = hints[7] = static_cast<std::uint32_t>(width);
        hints[6] = hints[8] = static_cast<std::uint32_t>(height);
        hints[17] = 1;  // NorthWestGravity
        set_property(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints, 18);
    }

    // _NET_WM_STATE from our flags: written while unmapped, asked of the
    // window manager while mapped.
    void write_wm_state(xcb_window_t window) {
        const Win& w = windows_.at(window);
        const bool managed = window_manager() != XCB_NONE;
        if (w.mapped && managed) {
            send_root_message(window, atoms_.net_wm_state,
                              {w.topmost ? 1u : 0u, atoms_.net_wm_state_above, 0, 1, 0});
            if (w.kind == UiWindowSpec::Kind::Indicator)
                send_root_message(
                    window, atoms_.net_wm_state,
                    {1, atoms_.net_wm_state_skip_taskbar, atoms_.net_wm_state_skip_pager, 1, 0});
            send_root_message(window, atoms_.net_wm_state,
                              {w.urgent ? 1u : 0u, atoms_.net_wm_state_demands_attention, 0, 1, 0});
            return;
        }
        std::vector<xcb_atom_t> state;
        if (w.topmost)
            state.push_back(atoms_.net_wm_state_above);
        if (w.kind == UiWindowSpec::Kind::Indicator) {
            state.push_back(atoms_.net_wm_state_skip_taskbar);
            state.push_back(atoms_.net_wm_state_skip_pager);
        }
        if (w.urgent)
            state.push_back(atoms_.net_wm_state_demands_attention);
        set_property(window, atoms_.net_wm_state, XCB_ATOM_ATOM, 32, state.data(),
                     static_cast<std::uint32_t>(state.size()));
    }

    void write_urgency(xcb_window_t window) {
        const Win& w = windows_.at(window);
        const std::uint32_t hints[9] = {
            kInputHint | (w.urgent ? kUrgencyHint : 0), 1, 1, 0, 0, 0, 0, 0, 0};
        set_property(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hints, 9);
        write_wm_state(window);
    }

    void send_root_message(xcb_window_t window, xcb_atom_t type,
                           std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = type;
        std::copy(data.begin(), data.end(), ev.data.data32);
        xcb_send_event(c_, 0, conn_->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }

    // The running window manager's check window, if any.
    xcb_window_t window_manager() const {
        auto p = conn_->reply(xcb_get_property_reply,
                              xcb_get_property(c_, 0, conn_->root(), atoms_.net_supporting_wm_check,
                                               XCB_ATOM_WINDOW, 0, 1));
        if (!p || xcb_get_property_value_length(p->get()) < 4)
            return XCB_NONE;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(p->get()));
    }

    std::array<std::int32_t, 4> frame_extents(xcb_window_t window) const {
        auto p = conn_->reply(
            xcb_get_property_reply,
            xcb_get_property(c_, 0, window, atoms_.net_frame_extents, XCB_ATOM_CARDINAL, 0, 4));
        std::array<std::int32_t, 4> e{};  // left, right, top, bottom
        if (p && xcb_get_property_value_length(p->get()) >= 16) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p->get()));
            for (int i = 0; i < 4; ++i)
                e[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v[i]);
        }
        return e;
    }

    std::optional<UiRect> net_workarea() const {
        std::uint32_t desktop = 0;
        auto cur = conn_->reply(xcb_get_property_reply,
                                xcb_get_property(c_, 0, conn_->root(), atoms_.net_current_desktop,
                                                 XCB_ATOM_CARDINAL, 0, 1));
        if (cur && xcb_get_property_value_length(cur->get()) >= 4)
            desktop = *static_cast<const std::uint32_t*>(xcb_get_property_value(cur->get()));
        auto p = conn_->reply(xcb_get_property_reply,
                              xcb_get_property(c_, 0, conn_->root(), atoms_.net_workarea,
                                               XCB_ATOM_CARDINAL, desktop * 4, 4));
        if (!p || xcb_get_property_value_length(p->get()) < 16)
            return std::nullopt;
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p->get()));
        const auto x = static_cast<std::int32_t>(v[0]), y = static_cast<std::int32_t>(v[1]);
        return UiRect{x, y, x + static_cast<std::int32_t>(v[2]),
                      y + static_cast<std::int32_t>(v[3])};
    }

    std::uint32_t read_dpi() const {
        auto p = conn_->reply(xcb_get_property_reply,
                              xcb_get_property(c_, 0, conn_->root(), XCB_ATOM_RESOURCE_MANAGER,
                                               XCB_ATOM_STRING, 0, 1 << 16));
        if (p) {
            const std::string_view text(
                static_cast<const char*>(xcb_get_property_value(p->get())),
                static_cast<std::size_t>(xcb_get_property_value_length(p->get())));
            if (const std::uint32_t dpi = parse_xft_dpi(text))
                return dpi;
        }
        const xcb_screen_t* s = conn_->screen();
        if (s->width_in_millimeters == 0)
            return 0;
        return static_cast<std::uint32_t>(
            std::lround(s->width_in_pixels * 25.4 / s->width_in_millimeters));
    }

    xcb_window_t tray_manager() const {
        auto r = conn_->reply(xcb_get_selection_owner_reply,
                              xcb_get_selection_owner(c_, atoms_.tray_selection));
        return r ? (*r)->owner : XCB_NONE;
    }

    void raise(xcb_window_t window) {
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        restack_topmost();
    }

    // Without a window manager nobody keeps top-most windows on top: raise
    // them after every raise of another.
    void restack_topmost() {
        if (window_manager() != XCB_NONE)
            return;
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        for (auto& [id, w] : windows_)
            if (w.topmost && w.mapped && w.kind == UiWindowSpec::Kind::Main)
                xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
        for (auto& [id, w] : windows_)
            if (w.topmost && w.mapped && w.kind == UiWindowSpec::Kind::Indicator)
                xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
    }

    // The connection's cairo device, kept so that it is finished before the
    // connection closes.
    void hold_cairo_device(cairo_surface_t* surface) {
        if (cairo_device_)
            return;
        if (cairo_device_t* d = cairo_surface_get_device(surface))
            cairo_device_ = cairo_device_reference(d);
    }

    void upload(xcb_pixmap_t pixmap, const UiSurface& surface) {
        if (!visual_)
            return;
        cairo_surface_t* image = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(surface.pixels.data())),
            CAIRO_FORMAT_ARGB32, surface.width, surface.height, surface.width * 4);
        cairo_surface_t* target =
            cairo_xcb_surface_create(c_, pixmap, visual_, surface.width, surface.height);
        hold_cairo_device(target);
        cairo_t* cr = cairo_create(target);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(target);
        cairo_device_flush(cairo_surface_get_device(target));
        cairo_surface_destroy(target);
        cairo_surface_destroy(image);
    }

    void copy_to_window(xcb_window_t window, xcb_pixmap_t pixmap, std::int32_t w, std::int32_t h) {
        if (gc_ == XCB_NONE) {
            gc_ = xcb_generate_id(c_);
            const std::uint32_t no_exposures[] = {0};
            xcb_create_gc(c_, gc_, conn_->root(), XCB_GC_GRAPHICS_EXPOSURES, no_exposures);
        }
        xcb_copy_area(c_, pixmap, window, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h));
    }

    void paint_tray() {
        if (tray_window_ == XCB_NONE || !visual_ || tray_icon_.width <= 0 ||
            tray_icon_.pixels.size() < static_cast<std::size_t>(tray_icon_.width) *
                                           static_cast<std::size_t>(tray_icon_.height))
            return;
        auto g = conn_->reply(xcb_get_geometry_reply, xcb_get_geometry(c_, tray_window_));
        if (!g)
            return;
        const int w = (*g)->width, h = (*g)->height;
        xcb_clear_area(c_, 0, tray_window_, 0, 0, 0, 0);
        cairo_surface_t* image = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(tray_icon_.pixels.data()), CAIRO_FORMAT_ARGB32,
            tray_icon_.width, tray_icon_.height, tray_icon_.width * 4);
        cairo_surface_t* target = cairo_xcb_surface_create(c_, tray_window_, visual_, w, h);
        hold_cairo_device(target);
        cairo_t* cr = cairo_create(target);
        const double scale = std::min(static_cast<double>(w) / tray_icon_.width,
                                      static_cast<double>(h) / tray_icon_.height);
        cairo_translate(cr, (w - tray_icon_.width * scale) / 2,
                        (h - tray_icon_.height * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(target);
        cairo_surface_destroy(target);
        cairo_surface_destroy(image);
        xcb_flush(c_);
    }

    void close_menu() {
        if (menu_.window == XCB_NONE)
            return;
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        xcb_free_pixmap(c_, menu_.pixmap);
        xcb_destroy_window(c_, menu_.window);
        menu_ = Menu{};
        xcb_flush(c_);
    }

    void end_drag() {
        drag_.reset();
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        xcb_flush(c_);
    }

    static std::optional<UiMouseButton> mouse_button(std::uint8_t detail) {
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

    void handle_button(const xcb_button_press_event_t& e, bool down) {
        const auto button = mouse_button(e.detail);
        if (menu_.window != XCB_NONE) {
            const bool inside = e.event == menu_.window && e.event_x >= 0 && e.event_y >= 0 &&
                                e.event_x < menu_.width && e.event_y < menu_.height;
            if (down && !inside) {
                close_menu();
            } else if (!down && inside) {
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
        if (drag_) {
            if (!down)
                end_drag();
            return;
        }
        if (!button)
            return;
        if (e.event == tray_window_ && tray_window_ != XCB_NONE) {
            if (!down)
                events_.push_back(ui_event::TrayClick{*button});
            return;
        }
        if (windows_.contains(e.event))
            events_.push_back(ui_event::Mouse{e.event, *button, down, e.event_x, e.event_y});
    }

    void handle_key(const xcb_key_press_event_t& e, bool down) {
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
                return;
            default:
                return;
        }
        if (!down && *key != UiKey::Space)
            return;
        events_.push_back(ui_event::Key{e.event, *key, down});
    }

    void handle_dpi_change() {
        const std::uint32_t now = read_dpi();
        if (now == dpi_ || now == 0)
            return;
        const std::uint32_t before = dpi_ ? dpi_ : 96;
        dpi_ = now;
        for (const auto& [id, w] : windows_) {
            const UiRect r = window_rect(id);
            const auto scale = [&](std::int32_t v) {
                return static_cast<std::int32_t>(static_cast<std::int64_t>(v) * now / before);
            };
            events_.push_back(ui_event::DpiChanged{
                id, now, {r.left, r.top, r.left + scale(r.width()), r.top + scale(r.height())}});
        }
    }

    void handle(const xcb_generic_event_t& ev) {
        switch (ev.response_type & 0x7f) {
            case XCB_EXPOSE: {
                const auto& e = reinterpret_cast<const xcb_expose_event_t&>(ev);
                if (e.count != 0)
                    break;
                if (auto it = windows_.find(e.window); it != windows_.end()) {
                    if (it->second.pixmap != XCB_NONE)
                        copy_to_window(e.window, it->second.pixmap, it->second.pixmap_w,
                                       it->second.pixmap_h);
                } else if (e.window == menu_.window && menu_.window != XCB_NONE) {
                    copy_to_window(menu_.window, menu_.pixmap, menu_.width, menu_.height);
                } else if (e.window == tray_window_) {
                    paint_tray();
                }
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(ev);
                if (e.type == atoms_.wm_protocols && e.data.data32[0] == atoms_.wm_delete_window &&
                    windows_.contains(e.window))
                    events_.push_back(ui_event::CloseRequested{e.window});
                else if (e.type == atoms_.manager && e.data.data32[1] == atoms_.tray_selection)
                    events_.push_back(ui_event::TrayHostAppeared{});
                break;
            }
            case XCB_KEY_PRESS:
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
                if (e.window == conn_->root() && e.atom == XCB_ATOM_RESOURCE_MANAGER)
                    handle_dpi_change();
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(ev);
                if (e.window == tray_window_)
                    paint_tray();
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(ev);
                if (e.window == tray_window_)
                    tray_window_ = XCB_NONE;
                break;
            }
            default:
                break;
        }
    }

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<PostBox> box_;
    xcb_connection_t* c_ = nullptr;
    int screen_number_ = 0;
    Atoms atoms_{};
    xcb_visualtype_t* visual_ = nullptr;
    cairo_device_t* cairo_device_ = nullptr;
    xcb_gcontext_t gc_ = XCB_NONE;
    xcb_keycode_t min_keycode_ = 8;
    std::vector<std::uint32_t> keysyms_;
    std::uint32_t dpi_ = 0;
    std::map<xcb_window_t, Win> windows_;
    std::map<std::uint32_t, int> timers_;
    xcb_window_t tray_window_ = XCB_NONE;
    UiSurface tray_icon_;
    Menu menu_;
    std::optional<Drag> drag_;
    std::deque<UiEvent> events_;
};

}  // namespace

std::expected<std::unique_ptr<UiPlatform>, std::string> open_ui_platform(
    std::optional<std::string> display) {
    auto conn = Connection::open(std::move(display));
    if (!conn)
        return std::unexpected(conn.error().text);
    auto box = std::make_shared<PostBox>();
    box->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (box->fd < 0)
        return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    return std::make_unique<XUiPlatform>(std::move(*conn), std::move(box));
}

}  // namespace zel::platform
