/*
 * Turns the X server's monitor data into XMonitor values through blocking round trips. Callers
 * check has_randr_monitors before using list_monitors, and root_monitor gives a single entry when
 * RandR cannot supply a list. For each listed monitor the code makes further requests for its name
 * and then its rotation, so the cost grows with the number of monitors.
 */
#include "x_monitors.hpp"

#include <xcb/randr.h>

#include "zel/base/utf8.hpp"

namespace zel::platform::x11 {

bool has_randr_monitors(const Connection& conn) {
    // The lookup comes first because libxcb shuts down the connection when a request is sent for
    // an extension the server lacks.
    if (!conn.extension(&xcb_randr_id))
        return false;
    auto v = conn.reply(xcb_randr_query_version_reply, xcb_randr_query_version(conn.get(), 1, 5));
    return v && ((*v)->major_version > 1 || ((*v)->major_version == 1 && (*v)->minor_version >= 5));
}

std::uint32_t dxgi_rotation(std::uint16_t randr_rotation) {
    // The mask drops the reflection bits, so 0x12 gives 2 just as 0x02 does. Anything but a single
    // rotation bit gives 0.
    switch (randr_rotation & 0x0F) {
        case XCB_RANDR_ROTATION_ROTATE_0:
            return 1;
        case XCB_RANDR_ROTATION_ROTATE_90:
            return 2;
        case XCB_RANDR_ROTATION_ROTATE_180:
            return 3;
        case XCB_RANDR_ROTATION_ROTATE_270:
            return 4;
        default:
            return 0;
    }
}

namespace {

std::string atom_name(const Connection& conn, xcb_atom_t atom) {
    auto r = conn.reply(xcb_get_atom_name_reply, xcb_get_atom_name(conn.get(), atom));
    // A failed lookup leaves the name empty and keeps the monitor in the list.
    if (!r)
        return {};
    // The name in the reply has no terminating null, so its length must be passed along.
    return base::utf8_lossy(
        std::string_view(xcb_get_atom_name_name(r->get()),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(r->get()))));
}

std::uint32_t output_rotation(const Connection& conn, xcb_randr_output_t output) {
    auto info = conn.reply(xcb_randr_get_output_info_reply,
                           xcb_randr_get_output_info(conn.get(), output, XCB_CURRENT_TIME));
    // An output that is not driving a picture has no CRTC to ask about.
    if (!info || (*info)->crtc == XCB_NONE)
        return 0;
    auto crtc = conn.reply(xcb_randr_get_crtc_info_reply,
                           xcb_randr_get_crtc_info(conn.get(), (*info)->crtc, XCB_CURRENT_TIME));
    return crtc ? dxgi_rotation((*crtc)->rotation) : 0;
}

}  // namespace

std::expected<std::vector<XMonitor>, XFailure> list_monitors(const Connection& conn) {
    // The final 1 asks for active monitors only.
    auto r = conn.reply(xcb_randr_get_monitors_reply,
                        xcb_randr_get_monitors(conn.get(), conn.root(), 1));
    if (!r)
        return std::unexpected(r.error());
    std::vector<XMonitor> list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r->get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        XMonitor mon{atom_name(conn, m->name), m->primary != 0, m->x, m->y, m->width, m->height, 0};
        if (xcb_randr_monitor_info_outputs_length(m) > 0) {
            mon.rotation = output_rotation(conn, xcb_randr_monitor_info_outputs(m)[0]);
        }
        list.push_back(std::move(mon));
    }
    // The helpers turn failed replies into an empty name or rotation 0, so a connection lost
    // during the loop shows up only here. Without this check a partly filled list would pass for a
    // complete one.
    if (conn.broken())
        return std::unexpected(XFailure{0, true});
    return list;
}

XMonitor root_monitor(const Connection& conn) {
    // The setup's size is the one at connection; the root's is current.
    auto g = conn.reply(xcb_get_geometry_reply, xcb_get_geometry(conn.get(), conn.root()));
    // Rotation 1 in both results is what dxgi_rotation gives for an unrotated CRTC.
    if (!g)
        return {
            "default", true, 0, 0, conn.screen()->width_in_pixels, conn.screen()->height_in_pixels,
            1};
    return {"default", true, 0, 0, (*g)->width, (*g)->height, 1};
}

}  // namespace zel::platform::x11
