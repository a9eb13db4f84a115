#pragma once
// What desktop duplication needs of DXGI and Direct3D 11: adapters and
// outputs, a device on an adapter, output duplication with its frames and
// their move and dirty rectangles, and CPU-readable staging textures.
//
// Linux: one X connection is the adapter and its device, each RandR monitor
// an output; duplication grabs the monitor's area over MIT-SHM and learns of
// new images and their dirty rectangles from DAMAGE. It never reports moves.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zel/platform/system_error.hpp"

namespace zel::platform {

// DXGI_OUTPUT_DESC: the device name, the desktop coordinates (right and
// bottom exclusive) and the DXGI_MODE_ROTATION value.
struct OutputDesc {
    std::string device_name;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint32_t rotation = 0;
};

// RECT and DXGI_OUTDUPL_MOVE_RECT as the system reports them, unclipped.
struct SystemRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};
struct SystemMoveRect {
    std::int32_t source_x = 0;
    std::int32_t source_y = 0;
    SystemRect destination;
};

// The desktop image of one acquired frame (the ID3D11Texture2D behind the
// frame's resource); valid until the frame is released.
class DesktopTexture {
  public:
    virtual ~DesktopTexture() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

// DXGI_OUTDUPL_FRAME_INFO's fields that capture reads, and the frame's
// desktop resource (none when the frame came without one).
struct AcquiredFrame {
    std::int64_t last_present_time = 0;
    std::uint32_t total_metadata_buffer_size = 0;
    std::shared_ptr<DesktopTexture> resource;
};

class OutputDuplication {
  public:
    virtual ~OutputDuplication() = default;
    // Waits at most timeout_ms; dxgi_wait_timeout when nothing came.
    [[nodiscard]] virtual std::expected<AcquiredFrame, SystemError> acquire_next_frame(
        std::uint32_t timeout_ms) = 0;
    // The held frame's rectangles, replacing the contents of `out`.
    [[nodiscard]] virtual std::expected<void, SystemError> get_frame_move_rects(
        std::vector<SystemMoveRect>& out) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> get_frame_dirty_rects(
        std::vector<SystemRect>& out) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> release_frame() = 0;
};

// D3D11_MAPPED_SUBRESOURCE: rows of row_pitch bytes, height rows.
struct MappedTexture {
    const std::uint8_t* data = nullptr;
    std::uint64_t row_pitch = 0;
};

class StagingTexture {
  public:
    virtual ~StagingTexture() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    [[nodiscard]] virtual std::expected<MappedTexture, SystemError> map() = 0;
    virtual void unmap() = 0;
};

// The Direct3D 11 device with its immediate context.
class D3dDevice {
  public:
    virtual ~D3dDevice() = default;
    // A B8G8R8A8 staging texture readable by the CPU.
    [[nodiscard]] virtual std::expected<std::unique_ptr<StagingTexture>, SystemError>
    create_staging_texture(std::uint32_t width, std::uint32_t height) = 0;
    // CopyResource and CopySubresourceRegion (same position in both). The
    // immediate context reports no failure here; a failed copy shows at map.
    virtual void copy_resource(StagingTexture& dst, DesktopTexture& src) = 0;
    virtual void copy_subresource_region(StagingTexture& dst, DesktopTexture& src,
                                         const SystemRect& box) = 0;
};

class DxgiOutput {
  public:
    virtual ~DxgiOutput() = default;
    virtual OutputDesc desc() const = 0;
    // IDXGIOutput1::DuplicateOutput; a null result is a success without an
    // object, which callers treat as a failure.
    [[nodiscard]] virtual std::expected<std::unique_ptr<OutputDuplication>, SystemError>
    duplicate_output(D3dDevice& device) = 0;
};

class DxgiAdapter {
  public:
    virtual ~DxgiAdapter() = default;
    virtual std::string description() const = 0;
    // EnumOutputs: dxgi_not_found past the last one.
    [[nodiscard]] virtual std::expected<std::shared_ptr<DxgiOutput>, SystemError> enum_outputs(
        std::uint32_t index) = 0;
    // D3D11CreateDevice on this adapter with BGRA support.
    [[nodiscard]] virtual std::expected<std::unique_ptr<D3dDevice>, SystemError>
    create_device() = 0;
};

class DxgiFactory {
  public:
    virtual ~DxgiFactory() = default;
    // EnumAdapters1: dxgi_not_found past the last one.
    [[nodiscard]] virtual std::expected<std::shared_ptr<DxgiAdapter>, SystemError> enum_adapters(
        std::uint32_t index) = 0;
};

}  // namespace zel::platform
