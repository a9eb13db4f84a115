#pragma once
// The X screen's monitors: RandR 1.5's list in the server's order, each with
// the rotation of its first output's CRTC.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "x_connection.hpp"

namespace zel::platform::x11 {

struct XMonitor {
    std::string name;
    bool primary = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t rotation = 0;  // as DXGI_MODE_ROTATION; 0 without a CRTC
    friend bool operator==(const XMonitor&, const XMonitor&) = default;
};

// RandR 1.5 or later.
bool has_randr_monitors(const Connection& conn);

[[nodiscard]] std::expected<std::vector<XMonitor>, XFailure> list_monitors(const Connection& conn);

// The whole root window as the one primary monitor, where RandR has none.
XMonitor root_monitor(const Connection& conn);

// RandR's rotation bits (1, 2, 4, 8) as DXGI_MODE_ROTATION (1 to 4).
std::uint32_t dxgi_rotation(std::uint16_t randr_rotation);

}  // namespace zel::platform::x11
