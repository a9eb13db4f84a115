// The window layer on X11, its painting: ARGB32 surfaces uploaded through
// cairo into each window's pixmap and copied to the window, and the tray
// icon drawn scaled into whatever size its host gave it.
#include <cairo-xcb.h>
#include <cairo.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>

#include "x_ui_platform.hpp"

namespace zel::platform::x11 {

// Draws ARGB32 surfaces on X through cairo. present checks the surface, makes or reuses the
// window's pixmap, fills it with upload and copies it with copy_to_window; the pixmap is kept so
// that a later exposure needs only the copy. paint_tray keeps no pixmap and draws the stored icon
// straight into the tray window at its current size. Both paths need visual_, and both hand their
// cairo surface to hold_cairo_device, so that the destructor can finish the device.
void XUiPlatform::present(UiWindow window, const UiSurface& surface) {
    auto it = windows_.find(window);
    if (it == windows_.end() || surface.width <= 0 || surface.height <= 0 ||
        surface.pixels.size() <
            static_cast<std::size_t>(surface.width) * static_cast<std::size_t>(surface.height))
        return;
    UiWindowState& w = it->second;
    // A pixmap cannot change size, so it is replaced when the surface's size differs and reused
    // otherwise.
    if (w.pixmap == XCB_NONE || w.pixmap_w != surface.width || w.pixmap_h != surface.height) {
        if (w.pixmap != XCB_NONE)
            xcb_free_pixmap(c_, w.pixmap);
        w.pixmap = xcb_generate_id(c_);
        // CopyArea needs source and target of equal depth, hence the depth of the root window.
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

// The connection's cairo device, kept so that it is finished before the
// connection closes.
void XUiPlatform::hold_cairo_device(cairo_surface_t* surface) {
    // One reference is enough, since cairo has one device per connection.
    if (cairo_device_)
        return;
    if (cairo_device_t* d = cairo_surface_get_device(surface))
        cairo_device_ = cairo_device_reference(d);
}

void XUiPlatform::upload(xcb_pixmap_t pixmap, const UiSurface& surface) {
    // Without a visual cairo cannot know the pixel layout, so nothing is drawn.
    if (!visual_)
        return;
    // cairo uses the pixels in place without copying them, so they must live until the image is
    // destroyed below. The const_cast is only for cairo's signature: the image serves purely as a
    // source.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(surface.pixels.data())),
        CAIRO_FORMAT_ARGB32, surface.width, surface.height, surface.width * 4);
    cairo_surface_t* target =
        cairo_xcb_surface_create(c_, pixmap, visual_, surface.width, surface.height);
    hold_cairo_device(target);
    cairo_t* cr = cairo_create(target);
    // A new pixmap has undefined contents and an old one holds the last picture, so white goes
    // under the blend. A half-transparent black pixel, 0x80000000, ends up as mid grey, about
    // 0x7F7F7F.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // cairo may hold drawing back; it must be issued before the copy request that follows, or the
    // window would get the old contents.
    cairo_surface_flush(target);
    cairo_device_flush(cairo_surface_get_device(target));
    cairo_surface_destroy(target);
    cairo_surface_destroy(image);
}

void XUiPlatform::copy_to_window(xcb_window_t window, xcb_pixmap_t pixmap, std::int32_t w,
                                 std::int32_t h) {
    // The graphics context is made on first use and then shared by all copies.
    if (gc_ == XCB_NONE) {
        gc_ = xcb_generate_id(c_);
        // Graphics exposures are on by default and would send back an event for each copy, waking
        // the loop for nothing.
        const std::uint32_t no_exposures[] = {0};
        xcb_create_gc(c_, gc_, conn_->root(), XCB_GC_GRAPHICS_EXPOSURES, no_exposures);
    }
    xcb_copy_area(c_, pixmap, window, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(h));
}

void XUiPlatform::paint_tray() {
    if (tray_window_ == XCB_NONE || !visual_ || tray_icon_.width <= 0 ||
        tray_icon_.pixels.size() < static_cast<std::size_t>(tray_icon_.width) *
                                       static_cast<std::size_t>(tray_icon_.height))
        return;
    // The tray host decides the size, so the server is asked each time; this waits for a reply,
    // and a failure skips the painting.
    auto g = conn_->reply(xcb_get_geometry_reply, xcb_get_geometry(c_, tray_window_));
    if (!g)
        return;
    const int w = (*g)->width, h = (*g)->height;
    // Zero width and height clear the whole window. The first 0 asks for no Expose event, which
    // would lead back here through handle_expose and repeat without end.
    xcb_clear_area(c_, 0, tray_window_, 0, 0, 0, 0);
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(tray_icon_.pixels.data()), CAIRO_FORMAT_ARGB32,
        tray_icon_.width, tray_icon_.height, tray_icon_.width * 4);
    cairo_surface_t* target = cairo_xcb_surface_create(c_, tray_window_, visual_, w, h);
    hold_cairo_device(target);
    cairo_t* cr = cairo_create(target);
    // The smaller ratio fits the whole icon without distortion: 32x32 in a 24x40 window gives
    // min(0.75, 1.25) = 0.75, drawn as 24x24.
    const double scale = std::min(static_cast<double>(w) / tray_icon_.width,
                                  static_cast<double>(h) / tray_icon_.height);
    // Centres the icon, at (0, 8) in that case. The shift comes before the scaling so that it
    // counts in window pixels.
    cairo_translate(cr, (w - tray_icon_.width * scale) / 2, (h - tray_icon_.height * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(image);
    xcb_flush(c_);
}

}  // namespace zel::platform::x11
