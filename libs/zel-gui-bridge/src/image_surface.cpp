/*
 * Owns one cairo ARGB32 image through an untyped pointer, cast back by as_cairo at each use. A
 * move hands the pointer over and leaves null behind; the accessors then report zero sizes and
 * empty bytes, and write_png an error. Pixel reads go through bytes(), which flushes cairo first.
 */
#include "zel/gui_bridge/image_surface.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zel::gui_bridge {
namespace {

cairo_surface_t* as_cairo(void* s) { return static_cast<cairo_surface_t*>(s); }

}  // namespace

// Sides are clamped rather than refused: 0 × -5 becomes 1 × 1. When cairo cannot create the image
// it returns a surface in an error state, not null.
ImageSurface::ImageSurface(std::int32_t width, std::int32_t height)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                          std::clamp(width, 1, kMaxSurfaceSide),
                                          std::clamp(height, 1, kMaxSurfaceSide))) {}

ImageSurface::ImageSurface(ImageSurface&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)) {}

ImageSurface& ImageSurface::operator=(ImageSurface&& other) noexcept {
    // Without this test a self-move would destroy the surface and then keep the dangling pointer.
    if (this != &other) {
        if (surface_ != nullptr) cairo_surface_destroy(as_cairo(surface_));
        surface_ = std::exchange(other.surface_, nullptr);
    }
    return *this;
}

ImageSurface::~ImageSurface() {
    if (surface_ != nullptr) cairo_surface_destroy(as_cairo(surface_));
}

std::int32_t ImageSurface::width() const {
    return surface_ == nullptr ? 0 : cairo_image_surface_get_width(as_cairo(surface_));
}

std::int32_t ImageSurface::height() const {
    return surface_ == nullptr ? 0 : cairo_image_surface_get_height(as_cairo(surface_));
}

std::int32_t ImageSurface::stride() const {
    return surface_ == nullptr ? 0 : cairo_image_surface_get_stride(as_cairo(surface_));
}

std::span<const std::uint8_t> ImageSurface::bytes() const {
    if (surface_ == nullptr) return {};
    // Cairo may still hold drawing back; the flush completes it before the memory is read
    // directly.
    cairo_surface_flush(as_cairo(surface_));
    const unsigned char* data = cairo_image_surface_get_data(as_cairo(surface_));
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height())};
}

std::uint32_t ImageSurface::argb(std::int32_t x, std::int32_t y) const {
    // A moved-from surface has width 0, so every point falls out here.
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    const auto data = bytes();
    if (data.empty()) return 0;
    std::uint32_t word = 0;
    // Rows are stride bytes apart. With a stride of 40, pixel (3, 2) starts at 2 × 40 + 3 × 4 =
    // 92. The word is in native byte order, with colour premultiplied by alpha.
    std::memcpy(&word, data.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()) +
                           static_cast<std::size_t>(x) * 4,
                sizeof word);
    return word;
}

std::expected<void, std::string> ImageSurface::write_png(const std::string& path) const {
    if (surface_ == nullptr) return std::unexpected(path + ": imagem vazia");
    const cairo_status_t status = cairo_surface_write_to_png(as_cairo(surface_), path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(path + ": " + cairo_status_to_string(status));
    }
    return {};
}

}  // namespace zel::gui_bridge
