#pragma once
// The monitors of the virtual desktop: the duplication order when DXGI can
// enumerate, else GDI's, primary first.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zel/capture/capture_error.hpp"
#include "zel/platform/display_apis.hpp"

namespace zel::capture {

struct MonitorInfo {
    std::string source;  // the adapter's description, or "GDI"
    std::string device;
    std::uint64_t index = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t rotation = 0;  // DXGI_MODE_ROTATION; 0 for GDI
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct DxgiOutputEntry {
    std::shared_ptr<platform::DxgiAdapter> adapter;
    std::shared_ptr<platform::DxgiOutput> output;
    MonitorInfo info;
};

// Adapters in order, each adapter's outputs in order; nothing filtered or
// sorted.
[[nodiscard]] std::expected<std::vector<DxgiOutputEntry>, CaptureError> enumerate_dxgi_outputs(
    const platform::DisplayApis& apis);

[[nodiscard]] std::expected<std::vector<MonitorInfo>, CaptureError> enumerate_monitors(
    const platform::DisplayApis& apis);
[[nodiscard]] std::expected<std::vector<MonitorInfo>, CaptureError> enumerate_monitors();

}  // namespace zel::capture
