#pragma once
// The primary backend ("dxgi"): desktop duplication of one monitor, copying
// only what changed while the changes cover at most half of the image.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "zel/capture/frame.hpp"
#include "zel/capture/regions.hpp"
#include "zel/platform/display_apis.hpp"

namespace zel::capture {

class DxgiCapturer final : public Capturer {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<DxgiCapturer>, CaptureError> create(
        const platform::DisplayApis& apis, std::uint64_t monitor_index);
    [[nodiscard]] static std::expected<std::unique_ptr<DxgiCapturer>, CaptureError> create(
        std::uint64_t monitor_index);

    std::string_view name() const override { return "dxgi"; }
    [[nodiscard]] std::expected<bool, CaptureError> next_frame(std::uint32_t wait_ms) override;
    const CapturedFrame* frame() const override { return frame_ ? &*frame_ : nullptr; }

  private:
    DxgiCapturer(std::shared_ptr<platform::DxgiOutput> output,
                 std::unique_ptr<platform::D3dDevice> device,
                 std::unique_ptr<platform::OutputDuplication> duplication, bool rotated);

    // Steps between acquiring and releasing a frame.
    [[nodiscard]] std::expected<bool, CaptureError> copy_frame(
        const platform::AcquiredFrame& acquired);

    std::vector<platform::SystemMoveRect> move_buffer_;
    std::vector<platform::SystemRect> dirty_buffer_;
    std::vector<MoveRect> moves_;
    std::vector<Rect> dirty_;
    std::vector<std::uint8_t> scratch_;
    std::optional<CapturedFrame> frame_;
    std::shared_ptr<platform::DxgiOutput> output_;
    std::unique_ptr<platform::D3dDevice> device_;
    std::unique_ptr<platform::OutputDuplication> duplication_;
    std::unique_ptr<platform::StagingTexture> staging_;
    bool rotated_ = false;
    bool full_copy_needed_ = true;
};

}  // namespace zel::capture
