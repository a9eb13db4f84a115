#pragma once
// The helper's windows as a test sees them on the X server: found by their
// class, looked at through their properties, clicked through XTEST.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zel/gui_bridge/view.hpp"

namespace kesto::host::test {

inline std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
    auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    std::vector<xcb_window_t> out;
    if (t) {
        out.assign(xcb_query_tree_children(t), xcb_query_tree_children(t) + xcb_query_tree_children_length(t));
        std::free(t);
    }
    return out;
}

inline std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                     nullptr);
    std::string v;
    if (r) {
        v.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
    }
    return v;
}

// The top-level window of ours with that class, or none.
inline xcb_window_t find_window(xcb_connection_t* c, xcb_window_t root, const std::string& class_name) {
    const std::string wanted = std::string("kesto-host") + '\0' + class_name + '\0';
    for (xcb_window_t w : children(c, root))
        if (property(c, w, XCB_ATOM_WM_CLASS) == wanted) return w;
    return XCB_NONE;
}

inline std::string title(xcb_connection_t* c, xcb_window_t w) { return property(c, w, XCB_ATOM_WM_NAME); }

inline bool viewable(xcb_connection_t* c, xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return v;
}

// The window's top-left corner on the root.
inline std::pair<std::int16_t, std::int16_t> origin(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
    auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
    std::pair<std::int16_t, std::int16_t> at{t ? t->dst_x : 0, t ? t->dst_y : 0};
    std::free(t);
    return at;
}

// A left click in the middle of a client rectangle of `w`.
inline void click_at(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, const zel::gui_bridge::Rect& r) {
    const auto [ox, oy] = origin(c, root, w);
    const auto cx = static_cast<std::int16_t>(ox + (r.left + r.right) / 2);
    const auto cy = static_cast<std::int16_t>(oy + (r.top + r.bottom) / 2);
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, cx, cy, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace kesto::host::test
