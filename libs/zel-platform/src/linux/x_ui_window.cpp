// The window layer on X11, its top-level windows: creation, the properties
// a window manager reads, showing and stacking, geometry and work areas,
// flashing and dragging.
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "x_monitors.hpp"
#include "x_ui_platform.hpp"

namespace zel::platform::x11 {

namespace {

constexpr std::uint32_t kUrgencyHint = 1u << 8;
constexpr std::uint32_t kInputHint = 1u;
constexpr std::int32_t kIndicatorBorder = 1;
constexpr std::uint32_t kIndicatorBorderPixel = 0xCFD6DF;

}  // namespace

std::expected<UiWindow, std::string> XUiPlatform::create_window(const UiWindowSpec& spec) {
    if (conn_->broken())
        return std::unexpected(to_text(XFailure{0, true}));
    const bool indicator = spec.kind == UiWindowSpec::Kind::Indicator;
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {
        kIndicatorBorderPixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                   XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION |
                                   XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    const auto w = static_cast<std::uint16_t>(std::clamp(spec.width, 1, 32767));
    const auto h = static_cast<std::uint16_t>(std::clamp(spec.height, 1, 32767));
    auto made = conn_->check(xcb_create_window_checked(
        c_, XCB_COPY_FROM_PARENT, id, conn_->root(), static_cast<std::int16_t>(spec.x),
        static_cast<std::int16_t>(spec.y), w, h,
        static_cast<std::uint16_t>(indicator ? kIndicatorBorder : 0), XCB_WINDOW_CLASS_INPUT_OUTPUT,
        conn_->screen()->root_visual, XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values));
    if (!made)
        return std::unexpected(to_text(made.error()));

    UiWindowState win{spec.kind};
    win.width = w;
    win.height = h;
    windows_[id] = win;

    set_wm_class(id, spec.class_name);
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

void XUiPlatform::destroy_window(UiWindow window) {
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

void XUiPlatform::set_title(UiWindow window, const std::string& title) {
    if (!windows_.contains(window))
        return;
    set_property(window, atoms_.net_wm_name, atoms_.utf8_string, 8, title.data(),
                 static_cast<std::uint32_t>(title.size()));
    set_property(window, XCB_ATOM_WM_NAME, atoms_.utf8_string, 8, title.data(),
                 static_cast<std::uint32_t>(title.size()));
    xcb_flush(c_);
}

void XUiPlatform::show(UiWindow window, UiShow how) {
    auto it = windows_.find(window);
    if (it == windows_.end())
        return;
    UiWindowState& w = it->second;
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

bool XUiPlatform::visible(UiWindow window) const {
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.mapped;
}

void XUiPlatform::set_foreground(UiWindow window) {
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

void XUiPlatform::set_topmost(UiWindow window, bool topmost) {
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

UiRect XUiPlatform::window_rect(UiWindow window) const {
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
    return {x, y, (*t)->dst_x + (*g)->width + border + r, (*t)->dst_y + (*g)->height + border + b};
}

void XUiPlatform::move(UiWindow window, std::int32_t x, std::int32_t y) {
    if (!windows_.contains(window))
        return;
    const std::int32_t values[] = {x, y};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(c_);
}

void XUiPlatform::resize_client(UiWindow window, std::int32_t width, std::int32_t height) {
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
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c_);
}

void XUiPlatform::set_rect(UiWindow window, const UiRect& rect) {
    auto it = windows_.find(window);
    if (it == windows_.end())
        return;
    const auto [l, r, t, b] = frame_extents(window);
    const std::int32_t border =
        it->second.kind == UiWindowSpec::Kind::Indicator ? kIndicatorBorder : 0;
    resize_client(window, rect.width() - l - r - 2 * border, rect.height() - t - b - 2 * border);
    move(window, rect.left, rect.top);
}

UiRect XUiPlatform::work_area(UiWindow window) const {
    const UiRect at = window_rect(window);
    const std::int32_t cx = at.left + at.width() / 2;
    const std::int32_t cy = at.top + at.height() / 2;
    std::vector<XMonitor> monitors;
    if (has_randr_monitors(*conn_))
        if (auto list = list_monitors(*conn_))
            monitors = std::move(*list);
    if (monitors.empty())
        monitors.push_back(root_monitor(*conn_));
    // The monitor holding the window's centre, else the nearest one.
    const XMonitor* best = nullptr;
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
                         std::min(area.right, desk->right), std::min(area.bottom, desk->bottom)};
        if (cut.width() > 0 && cut.height() > 0)
            area = cut;
    }
    return area;
}

void XUiPlatform::flash(UiWindow window) {
    auto it = windows_.find(window);
    if (it == windows_.end())
        return;
    it->second.urgent = true;
    write_urgency(window);
    xcb_flush(c_);
}

void XUiPlatform::begin_drag(UiWindow window, std::int32_t screen_x, std::int32_t screen_y) {
    if (!windows_.contains(window))
        return;
    const UiRect at = window_rect(window);
    drag_ = UiDrag{window, screen_x, screen_y, at.left, at.top};
    auto grab = conn_->reply(
        xcb_grab_pointer_reply,
        xcb_grab_pointer(
            c_, 0, window, XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME));
    if (!grab || (*grab)->status != XCB_GRAB_STATUS_SUCCESS)
        drag_.reset();
}

std::pair<std::int32_t, std::int32_t> XUiPlatform::client_to_screen(UiWindow window, std::int32_t x,
                                                                    std::int32_t y) const {
    auto t = conn_->reply(
        xcb_translate_coordinates_reply,
        xcb_translate_coordinates(c_, window, conn_->root(), static_cast<std::int16_t>(x),
                                  static_cast<std::int16_t>(y)));
    if (!t)
        return {x, y};
    return {(*t)->dst_x, (*t)->dst_y};
}

void XUiPlatform::set_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                               std::uint8_t format, const void* data, std::uint32_t count) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, format, count, data);
}

// WM_CLASS: the program's instance name and the window's class, each ended
// by a NUL.
void XUiPlatform::set_wm_class(xcb_window_t w, std::string_view class_name) {
    std::string wm_class = "kesto-host";
    wm_class.push_back('\0');
    wm_class += class_name;
    wm_class.push_back('\0');
    set_property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(),
                 static_cast<std::uint32_t>(wm_class.size()));
}

void XUiPlatform::set_size_hints(xcb_window_t w, std::int32_t width, std::int32_t height,
                                 std::int32_t x, std::int32_t y, bool positioned) {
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
void XUiPlatform::write_wm_state(xcb_window_t window) {
    const UiWindowState& w = windows_.at(window);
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

void XUiPlatform::write_urgency(xcb_window_t window) {
    const UiWindowState& w = windows_.at(window);
    const std::uint32_t hints[9] = {
        kInputHint | (w.urgent ? kUrgencyHint : 0), 1, 1, 0, 0, 0, 0, 0, 0};
    set_property(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hints, 9);
    write_wm_state(window);
}

void XUiPlatform::send_root_message(xcb_window_t window, xcb_atom_t type,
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
xcb_window_t XUiPlatform::window_manager() const {
    auto p = conn_->reply(xcb_get_property_reply,
                          xcb_get_property(c_, 0, conn_->root(), atoms_.net_supporting_wm_check,
                                           XCB_ATOM_WINDOW, 0, 1));
    if (!p || xcb_get_property_value_length(p->get()) < 4)
        return XCB_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(p->get()));
}

std::array<std::int32_t, 4> XUiPlatform::frame_extents(xcb_window_t window) const {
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

std::optional<UiRect> XUiPlatform::net_workarea() const {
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
    return UiRect{x, y, x + static_cast<std::int32_t>(v[2]), y + static_cast<std::int32_t>(v[3])};
}

void XUiPlatform::raise(xcb_window_t window) {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
    restack_topmost();
}

// Without a window manager nobody keeps top-most windows on top: raise
// them after every raise of another.
void XUiPlatform::restack_topmost() {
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

void XUiPlatform::end_drag() {
    drag_.reset();
    xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    xcb_flush(c_);
}

}  // namespace zel::platform::x11
