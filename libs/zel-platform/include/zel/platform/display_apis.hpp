#pragma once
// The entry points of the display layer, passed to capture as values so that
// tests can put scripted fakes in their place.

#include <expected>
#include <functional>
#include <memory>

#include "zel/platform/dxgi.hpp"
#include "zel/platform/gdi.hpp"

namespace zel::platform {

struct DisplayApis {
    // CreateDXGIFactory1.
    std::function<std::expected<std::unique_ptr<DxgiFactory>, SystemError>()> create_dxgi_factory;
    // The GDI and user32 calls of the interactive desktop; none when there is
    // no desktop to reach.
    std::function<std::unique_ptr<Gdi>()> open_gdi;
};

// The system's own: on Linux the X display named by DISPLAY.
DisplayApis system_display_apis();

}  // namespace zel::platform
