// The window layer on X11, its setup: one X connection's atoms, keymap,
// visual and DPI, and the teardown of all that the layer made on it. The
// windows, painting, tray and event loop have files of their own.
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "x_ui_platform.hpp"

namespace zel::platform {

namespace x11 {

namespace {

// Sets up the window layer on one X connection and takes it down again. open_ui_platform opens the
// connection and the post box and hands both to the constructor, which fills in the atoms, keymap,
// visual and DPI that the other methods rely on. Most lookups that fail leave a neutral value,
// such as no atom, an empty keymap or DPI 0, instead of stopping the setup. The DPI comes from the
// Xft.dpi resource, read by parse_xft_dpi, or else from the screen's physical size.
std::uint32_t parse_xft_dpi(std::string_view resources) {
    // "Xft.dpi:\t96\n": the value may be fractional (96.0).
    std::size_t at = 0;
    while ((at = resources.find("Xft.dpi:", at)) != std::string_view::npos) {
        // Only a name at the start of a line counts; the same text at the end of a longer resource
        // name is passed over.
        if (at == 0 || resources[at - 1] == '\n') {
            // The copy gives strtod the terminating null that the view lacks. 8 is the length of
            // "Xft.dpi:", and strtod itself skips the tab after it.
            const std::string text(resources.substr(at + 8, 32));
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // A value such as 120.4 gives 120. Text that is no number, or a value out of range,
            // gives 0 and the search ends, so read_dpi turns to the screen size.
            if (end != text.c_str() && v > 0 && v < 10000)
                return static_cast<std::uint32_t>(std::lround(v));
            return 0;
        }
        // Steps over this match, or find would return it again forever.
        at += 8;
    }
    return 0;
}

}  // namespace

// The order matters: c_ is used by the calls after it, and the screen number is part of an atom's
// name in intern_atoms.
XUiPlatform::XUiPlatform(std::shared_ptr<Connection> conn, std::shared_ptr<UiPostBox> box)
    : conn_(std::move(conn)), box_(std::move(box)) {
    c_ = conn_->get();
    screen_number_ = screen_number();
    intern_atoms();
    read_keymap();
    find_visual();
    // Property changes on the root bring new DPI settings, and the structure mask is the one under
    // which a new tray host's MANAGER message is sent.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c_, conn_->root(), XCB_CW_EVENT_MASK, mask);
    // Read after the events are selected, so that a change made in between is still announced.
    dpi_ = read_dpi();
    xcb_flush(c_);
}

XUiPlatform::~XUiPlatform() {
    // Comes first so that posters which outlive this object are refused from here on; they keep
    // the box itself alive.
    box_->closed.store(true);
    timers_.clear();
    close_menu();
    tray_delete();
    for (auto& [id, w] : windows_) {
        if (w.pixmap != XCB_NONE)
            xcb_free_pixmap(c_, w.pixmap);
        xcb_destroy_window(c_, id);
    }
    // Sends the requests above while the connection is certainly still open, as conn_ is released
    // only after this body.
    xcb_flush(c_);
    // cairo keeps one device per xcb connection, looked up by its
    // address: left unfinished, it outlives the connection and a later
    // connection at the same address meets the stale one.
    if (cairo_device_) {
        cairo_device_finish(cairo_device_);
        // Gives back the reference that hold_cairo_device took; finishing alone does not release
        // it.
        cairo_device_destroy(cairo_device_);
    }
}

// Variables that are not set are passed on as null.
std::uint16_t XUiPlatform::user_ui_language() const {
    return langid_from_locale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                              std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// The index of the connection's root among the server's screens, or 0 if it is not found.
int XUiPlatform::screen_number() const {
    int n = 0;
    for (auto it = xcb_setup_roots_iterator(conn_->setup()); it.rem > 0; xcb_screen_next(&it), ++n)
        if (it.data->root == conn_->root())
            return n;
    return 0;
}

void XUiPlatform::intern_atoms() {
    // names only views this string, so it must live until the requests are made. On screen 0 it
    // reads _NET_SYSTEM_TRAY_S0.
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
    // All requests go out before the first reply is awaited, so the whole table costs about one
    // round trip instead of one per atom.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [slot, name] : names)
        cookies.push_back(
            xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    // Cookies and names share their order, so index i finds the slot to fill. A failed reply
    // stores XCB_ATOM_NONE there.
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        auto r = conn_->reply(xcb_intern_atom_reply, cookies[i]);
        *names[i].first = r ? (*r)->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
}

void XUiPlatform::read_keymap() {
    const xcb_setup_t* setup = conn_->setup();
    min_keycode_ = setup->min_keycode;
    // Keycodes lie between 8 and 255, so the count is at most 248 and fits in the byte that the
    // request takes.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto r = conn_->reply(xcb_get_keyboard_mapping_reply,
                          xcb_get_keyboard_mapping(c_, setup->min_keycode, count));
    // keysyms_ stays empty then, keysym returns 0 for every code, and handle_key finds no key it
    // knows.
    if (!r)
        return;
    const int per = (*r)->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(r->get());
    if (per <= 0)
        return;
    // The reply lists `per` keysyms for each keycode in turn, and only the first, unshifted one is
    // kept. With 7 per keycode, entries 0, 7 and 14 belong to the first three codes.
    for (int i = 0; i + per <= n; i += per)
        keysyms_.push_back(syms[i]);
}

void XUiPlatform::find_visual() {
    for (auto d = xcb_screen_allowed_depths_iterator(conn_->screen()); d.rem > 0;
         xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
            if (v.data->visual_id == conn_->screen()->root_visual) {
                // Points into the setup data owned by the connection, so it is valid as long as
                // conn_ holds that. If no visual matches it stays null, and the painting code
                // checks for this.
                visual_ = v.data;
                return;
            }
}

std::uint32_t XUiPlatform::read_dpi() const {
    // The length is counted in units of four bytes, so up to 256 KiB of resources are read.
    auto p = conn_->reply(xcb_get_property_reply,
                          xcb_get_property(c_, 0, conn_->root(), XCB_ATOM_RESOURCE_MANAGER,
                                           XCB_ATOM_STRING, 0, 1 << 16));
    if (p) {
        // The property has no terminating null, so its length must come from the reply.
        const std::string_view text(
            static_cast<const char*>(xcb_get_property_value(p->get())),
            static_cast<std::size_t>(xcb_get_property_value_length(p->get())));
        if (const std::uint32_t dpi = parse_xft_dpi(text))
            return dpi;
    }
    const xcb_screen_t* s = conn_->screen();
    // Some servers report no physical size. 0 then stands for an unknown DPI and avoids the
    // division by zero.
    if (s->width_in_millimeters == 0)
        return 0;
    // An inch is 25.4 mm: 1920 pixels over 508 mm give 1920 * 25.4 / 508 = 96.
    return static_cast<std::uint32_t>(
        std::lround(s->width_in_pixels * 25.4 / s->width_in_millimeters));
}

}  // namespace x11

// A connection or eventfd that cannot be opened comes back as text, and no platform is made.
std::expected<std::unique_ptr<UiPlatform>, std::string> open_ui_platform(
    std::optional<std::string> display) {
    auto conn = x11::Connection::open(std::move(display));
    if (!conn)
        return std::unexpected(conn.error().text);
    auto box = std::make_shared<x11::UiPostBox>();
    // Non-blocking, so that a read in next_event cannot hang and a write to a full counter returns
    // EAGAIN, which post counts as success.
    box->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!box->fd.valid())
        return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    return std::make_unique<x11::XUiPlatform>(std::move(*conn), std::move(box));
}

}  // namespace zel::platform
