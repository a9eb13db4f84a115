#pragma once
// What screen grabbing needs of GDI and user32: the monitors with their
// information, a 32-bit top-down DIB section in a memory DC, and BitBlt from
// the screen DC.
//
// Linux: the monitors are RandR's (the whole root window when RandR has
// none); BitBlt is a core GetImage of the root window, converted to
// blue, green, red, X by the visual's masks and the server's byte order.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/platform/system_error.hpp"

namespace zel::platform {

// MONITORINFOEXW: rcMonitor, the primary flag and the device name.
struct GdiMonitorInfo {
    std::string device_name;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool primary = false;
};

// A DIB section selected into a memory DC; bits() is empty when the system
// gave the bitmap no pixel memory. Destroying it restores the DC's previous
// object and deletes both.
class DibSection {
  public:
    virtual ~DibSection() = default;
    virtual std::span<std::uint8_t> bits() = 0;
};

class ScreenDc {
  public:
    virtual ~ScreenDc() = default;
    // BitBlt SRCCOPY | CAPTUREBLT of the screen area (x, y, width, height)
    // to (0, 0) of the DIB.
    [[nodiscard]] virtual std::expected<void, SystemError> bit_blt(DibSection& dst, std::int32_t x,
                                                                   std::int32_t y,
                                                                   std::int32_t width,
                                                                   std::int32_t height) = 0;
};

class Gdi {
  public:
    virtual ~Gdi() = default;
    // EnumDisplayMonitors over the virtual desktop with GetMonitorInfoW for
    // each: none where the information could not be read.
    virtual std::vector<std::optional<GdiMonitorInfo>> enum_display_monitors() = 0;
    // CreateDIBSection (width, -height, 32 bits, BI_RGB) on the screen DC,
    // selected into a new compatible memory DC.
    [[nodiscard]] virtual std::expected<std::unique_ptr<DibSection>, SystemError>
    create_dib_section(std::int32_t width, std::int32_t height) = 0;
    // GetDC(NULL); none when the system gives no DC.
    virtual std::unique_ptr<ScreenDc> get_screen_dc() = 0;
};

}  // namespace zel::platform
