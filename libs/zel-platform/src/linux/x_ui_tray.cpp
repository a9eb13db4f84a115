// The window layer on X11, its tray: the notification-area icon docked in a
// freedesktop system tray (XEmbed), and its popup menu, an override-redirect
// window that holds the pointer and keyboard until an item is chosen.
#include <xcb/xcb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "x_ui_platform.hpp"

namespace zel::platform::x11 {

namespace {

constexpr std::uint16_t kTrayIconSize = 22;

}  // namespace

bool XUiPlatform::tray_add(const std::string& tip, const UiSurface& icon) {
    tray_icon_ = icon;
    const xcb_window_t manager = tray_manager();
    if (manager == XCB_NONE)
        return false;
    if (tray_window_ == XCB_NONE)
        create_tray_window();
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

// The icon's own window, docked by the host as an XEmbed client.
void XUiPlatform::create_tray_window() {
    tray_window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, tray_window_, conn_->root(), 0, 0, kTrayIconSize,
                      kTrayIconSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen()->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    const std::uint32_t info[2] = {0, 1};  // XEmbed version 0, mapped
    set_property(tray_window_, atoms_.xembed_info, atoms_.xembed_info, 32, info, 2);
    set_wm_class(tray_window_, "KestoTray");
    // Hosts size an icon from its minimum size (1 x 1 without one).
    set_size_hints(tray_window_, kTrayIconSize, kTrayIconSize, 0, 0, false);
}

void XUiPlatform::tray_delete() {
    if (tray_window_ == XCB_NONE)
        return;
    xcb_destroy_window(c_, tray_window_);
    tray_window_ = XCB_NONE;
    xcb_flush(c_);
}

void XUiPlatform::popup_menu(const UiSurface& surface, const std::vector<UiMenuItem>& items) {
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

xcb_window_t XUiPlatform::tray_manager() const {
    auto r = conn_->reply(xcb_get_selection_owner_reply,
                          xcb_get_selection_owner(c_, atoms_.tray_selection));
    return r ? (*r)->owner : XCB_NONE;
}

void XUiPlatform::close_menu() {
    if (menu_.window == XCB_NONE)
        return;
    xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    xcb_free_pixmap(c_, menu_.pixmap);
    xcb_destroy_window(c_, menu_.window);
    menu_ = UiMenu{};
    xcb_flush(c_);
}

}  // namespace zel::platform::x11
