#pragma once
// The CPU copy of one monitor's image and the interface of every backend.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "zel/capture/capture_error.hpp"

namespace zel::capture {

// Blue, green, red, alpha per pixel, rows top to bottom, stride 4 x width.
struct CapturedFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t stride = 0;
};

// One backend, used by one thread at a time. The frame it lends stays valid
// until the next call of next_frame.
class Capturer {
  public:
    virtual ~Capturer() = default;
    virtual std::string_view name() const = 0;
    // True when the frame now holds a new image, false when nothing new came
    // within the wait.
    [[nodiscard]] virtual std::expected<bool, CaptureError> next_frame(std::uint32_t wait_ms) = 0;
    // None before the first image.
    virtual const CapturedFrame* frame() const = 0;
};

}  // namespace zel::capture
