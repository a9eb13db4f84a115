/*
 * Declares the state that the window layer keeps for one X connection and the class that works on
 * it. XUiPlatform holds the connection, its windows, timers, tray and menu, and the queue that
 * next_event hands out. Setup fills in the atoms, keymap, visual and DPI once, and the painting
 * and event code then reads them. Only UiPostBox is meant to be shared with posters, so its flags
 * are atomic; the rest has no locking of its own.
 */
#pragma once
// The window layer's state on one X connection, shared by the files that
// implement it: setup (x_ui_platform.cpp), windows (x_ui_window.cpp),
// painting (x_ui_painting.cpp), the tray and its menu (x_ui_tray.cpp) and
// the event loop (x_ui_event_loop.cpp).

#include <cairo.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x_connection.hpp"
#include "zel/base/unique_fd.hpp"
#include "zel/platform/ui_platform.hpp"

namespace zel::platform::x11 {

// The posted messages' mailbox: one bit per kind and an eventfd to wake the
// loop. Shared by the loop and every poster; the fd closes with the last.
struct UiPostBox {
    // Posters write to it and next_event polls and reads it.
    base::UniqueFd fd;
    // A poster sets its bit before it writes to fd; the loop takes all bits at once and leaves 0.
    std::atomic<std::uint8_t> pending{0};
    // Set by the platform's destructor, after which post returns false.
    std::atomic<bool> closed{false};
};

// Filled by intern_atoms. An atom whose request failed is XCB_ATOM_NONE.
struct UiAtoms {
    xcb_atom_t wm_protocols, wm_delete_window, net_wm_name, utf8_string, net_wm_state,
        net_wm_state_above, net_wm_state_skip_taskbar, net_wm_state_skip_pager,
        net_wm_state_demands_attention, net_wm_window_type, net_wm_window_type_normal,
        net_wm_window_type_utility, motif_wm_hints, net_workarea, net_current_desktop,
        net_supporting_wm_check, net_active_window, net_frame_extents, net_wm_user_time,
        tray_selection, tray_opcode, manager, xembed_info;
};

struct UiWindowState {
    UiWindowSpec::Kind kind;
    bool mapped = false;
    bool topmost = false;
    // Cleared when the window gets the focus, which also rewrites the hint.
    bool urgent = false;
    std::int32_t width = 1;  // client size
    std::int32_t height = 1;
    // The picture last presented, copied again on exposure. It belongs to this entry and is freed
    // when the size changes or the platform goes.
    xcb_pixmap_t pixmap = XCB_NONE;
    // The size the pixmap was made with, which present compares with the surface's to decide
    // whether it can be reused.
    std::int32_t pixmap_w = 0;
    std::int32_t pixmap_h = 0;
};

// The two starting points of a drag. Both stay unchanged while it lasts, and the window's place is
// the origin plus the distance the pointer has gone.
struct UiDrag {
    xcb_window_t window;
    std::int32_t start_x, start_y;    // pointer on the screen
    std::int32_t origin_x, origin_y;  // the window's outer corner
};

struct UiMenu {
    // XCB_NONE means that no menu is open; the event code tests this before anything else in the
    // menu.
    xcb_window_t window = XCB_NONE;
    std::int32_t width = 0, height = 0;
    // Their rectangles are in the menu window's own coordinates, as clicks are compared with them
    // directly.
    std::vector<UiMenuItem> items;
    xcb_pixmap_t pixmap = XCB_NONE;
};

class XUiPlatform final : public UiPlatform {
  public:
    XUiPlatform(std::shared_ptr<Connection> conn, std::shared_ptr<UiPostBox> box);
    ~XUiPlatform() override;

    // Windows.
    [[nodiscard]] std::expected<UiWindow, std::string> create_window(
        const UiWindowSpec& spec) override;
    void destroy_window(UiWindow window) override;
    void set_title(UiWindow window, const std::string& title) override;
    void show(UiWindow window, UiShow how) override;
    bool visible(UiWindow window) const override;
    void set_foreground(UiWindow window) override;
    void set_topmost(UiWindow window, bool topmost) override;
    UiRect window_rect(UiWindow window) const override;
    void move(UiWindow window, std::int32_t x, std::int32_t y) override;
    void resize_client(UiWindow window, std::int32_t width, std::int32_t height) override;
    void set_rect(UiWindow window, const UiRect& rect) override;
    UiRect work_area(UiWindow window) const override;
    void flash(UiWindow window) override;
    void begin_drag(UiWindow window, std::int32_t screen_x, std::int32_t screen_y) override;
    std::pair<std::int32_t, std::int32_t> client_to_screen(UiWindow window, std::int32_t x,
                                                           std::int32_t y) const override;

    // Painting.
    void present(UiWindow window, const UiSurface& surface) override;

    // Setup.
    std::uint32_t dpi(UiWindow) const override { return dpi_; }
    std::uint16_t user_ui_language() const override;

    // The tray and its menu.
    [[nodiscard]] bool tray_add(const std::string& tip, const UiSurface& icon) override;
    void tray_delete() override;
    void popup_menu(const UiSurface& surface, const std::vector<UiMenuItem>& items) override;

    // The event loop.
    [[nodiscard]] bool set_timer(std::uint32_t id, std::chrono::milliseconds period) override;
    void kill_timer(std::uint32_t id) override;
    // The poster may be kept longer than the platform; it then refuses to post.
    std::shared_ptr<UiPoster> poster() override;
    // Waits without a time limit. An error means that the connection broke or the poll failed, not
    // that there was nothing to do.
    [[nodiscard]] std::expected<UiEvent, std::string> next_event() override;

  private:
    // Setup (x_ui_platform.cpp).
    int screen_number() const;
    void intern_atoms();
    void read_keymap();
    void find_visual();
    std::uint32_t read_dpi() const;

    // Window properties, stacking and geometry (x_ui_window.cpp).
    void set_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format,
                      const void* data, std::uint32_t count);
    void set_wm_class(xcb_window_t w, std::string_view class_name);
    void set_size_hints(xcb_window_t w, std::int32_t width, std::int32_t height, std::int32_t x,
                        std::int32_t y, bool positioned);
    void write_wm_state(xcb_window_t window);
    void write_urgency(xcb_window_t window);
    void send_root_message(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data);
    xcb_window_t window_manager() const;
    std::array<std::int32_t, 4> frame_extents(xcb_window_t window) const;
    std::optional<UiRect> net_workarea() const;
    void raise(xcb_window_t window);
    void restack_topmost();
    void end_drag();

    // Painting (x_ui_painting.cpp).
    void hold_cairo_device(cairo_surface_t* surface);
    void upload(xcb_pixmap_t pixmap, const UiSurface& surface);
    void copy_to_window(xcb_window_t window, xcb_pixmap_t pixmap, std::int32_t w, std::int32_t h);
    void paint_tray();

    // The tray (x_ui_tray.cpp).
    xcb_window_t tray_manager() const;
    void create_tray_window();
    void close_menu();

    // Events (x_ui_event_loop.cpp).
    std::uint32_t keysym(xcb_keycode_t code) const;
    void handle(const xcb_generic_event_t& ev);
    void handle_expose(const xcb_expose_event_t& e);
    void handle_client_message(const xcb_client_message_event_t& e);
    void handle_button(const xcb_button_press_event_t& e, bool down);
    void handle_key(const xcb_key_press_event_t& e, bool down);
    void handle_dpi_change();

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<UiPostBox> box_;
    // Borrowed from conn_, which must stay alive for as long as this is used.
    xcb_connection_t* c_ = nullptr;
    int screen_number_ = 0;
    UiAtoms atoms_{};
    // The root window's visual, or null if it was not found, in which case upload and paint_tray
    // draw nothing.
    xcb_visualtype_t* visual_ = nullptr;
    // An own reference, taken at the first drawing and released in the destructor; null until
    // then.
    cairo_device_t* cairo_device_ = nullptr;
    // Made by the first copy_to_window.
    xcb_gcontext_t gc_ = XCB_NONE;
    xcb_keycode_t min_keycode_ = 8;
    // One unshifted keysym per keycode, the first belonging to min_keycode_.
    std::vector<std::uint32_t> keysyms_;
    // 0 when unknown; handle_dpi_change then scales as if it had been 96.
    std::uint32_t dpi_ = 0;
    std::map<xcb_window_t, UiWindowState> windows_;
    // Keyed by the caller's id. Removing an entry closes its timerfd and so stops the timer.
    std::map<std::uint32_t, base::UniqueFd> timers_;
    xcb_window_t tray_window_ = XCB_NONE;
    // Kept after the icon is added because each repaint draws from these pixels.
    UiSurface tray_icon_;
    UiMenu menu_;
    // Set only during a drag. Pointer motion then moves the window, and button events are not
    // passed on.
    std::optional<UiDrag> drag_;
    // Needed because one X event or one wake-up can give several events, while next_event returns
    // one per call.
    std::deque<UiEvent> events_;
};

}  // namespace zel::platform::x11
