#pragma once
// The fallback backend ("gdi"): a paced screen copy of one monitor into a DIB
// section, reporting a new image only when a pixel changed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "zel/capture/frame.hpp"
#include "zel/platform/display_apis.hpp"

namespace zel::capture {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock and the sleep that pace the copies; tests drive both.
struct PacingClock {
    std::function<Instant()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    static PacingClock monotonic();
};

class GdiCapturer final : public Capturer {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<GdiCapturer>, CaptureError> create(
        const platform::DisplayApis& apis, std::uint64_t monitor_index,
        PacingClock clock = PacingClock::monotonic());
    [[nodiscard]] static std::expected<std::unique_ptr<GdiCapturer>, CaptureError> create(
        std::uint64_t monitor_index);

    std::string_view name() const override { return "gdi"; }
    // At most one screen copy per wait (0 counts as 1 ms), measured from the
    // start of one copy to the start of the next.
    [[nodiscard]] std::expected<bool, CaptureError> next_frame(std::uint32_t wait_ms) override;
    const CapturedFrame* frame() const override { return &frame_; }

  private:
    GdiCapturer(std::unique_ptr<platform::Gdi> gdi, std::unique_ptr<platform::DibSection> dib,
                std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                PacingClock clock);

    CapturedFrame frame_;
    std::optional<Instant> last_capture_;
    std::unique_ptr<platform::Gdi> gdi_;
    std::unique_ptr<platform::DibSection> dib_;
    std::int32_t x_, y_, width_, height_;
    PacingClock clock_;
    bool first_ = true;
};

}  // namespace zel::capture
