#pragma once
// One window's picture: a 32-bit ARGB image in memory (premultiplied alpha,
// native-endian words, rows `stride` bytes apart), as the painter leaves it
// for the window system to copy out in one go.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zel::gui_bridge {

// The largest side an image may have; larger sizes are cut to it.
inline constexpr std::int32_t kMaxSurfaceSide = 32767;

class ImageSurface {
  public:
    // A width x height image, each side clamped to 1 .. kMaxSurfaceSide,
    // every pixel transparent black.
    ImageSurface(std::int32_t width, std::int32_t height);
    ImageSurface(ImageSurface&& other) noexcept;
    ImageSurface& operator=(ImageSurface&& other) noexcept;
    ImageSurface(const ImageSurface&) = delete;
    ImageSurface& operator=(const ImageSurface&) = delete;
    ~ImageSurface();

    std::int32_t width() const;
    std::int32_t height() const;
    std::int32_t stride() const;
    // The pixel words, stride() × height() bytes.
    std::span<const std::uint8_t> bytes() const;
    // 0xAARRGGBB of one pixel; 0 outside the image.
    std::uint32_t argb(std::int32_t x, std::int32_t y) const;
    // 0xRRGGBB of one opaque pixel (the painter leaves every pixel opaque).
    std::uint32_t rgb(std::int32_t x, std::int32_t y) const { return argb(x, y) & 0xFFFFFF; }

    // Writes the image as a PNG file; the error names the file and the cause.
    [[nodiscard]] std::expected<void, std::string> write_png(const std::string& path) const;

    // The cairo image surface (cairo_surface_t*), for the painter.
    void* native() const { return surface_; }

  private:
    void* surface_ = nullptr;
};

}  // namespace zel::gui_bridge
