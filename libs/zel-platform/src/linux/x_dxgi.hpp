#pragma once
// The X implementations of the display layer's entry points.

#include <optional>
#include <string>

#include "x_connection.hpp"
#include "zel/platform/dxgi.hpp"
#include "zel/platform/gdi.hpp"

namespace zel::platform::x11 {

// A display that cannot be reached, as the layer reports it.
SystemError connect_error(const ConnectError& e);

// `display` as in DISPLAY; none reads DISPLAY.
[[nodiscard]] std::expected<std::unique_ptr<DxgiFactory>, SystemError> create_dxgi_factory(
    std::optional<std::string> display = std::nullopt);
std::unique_ptr<Gdi> open_gdi(std::optional<std::string> display = std::nullopt);

}  // namespace zel::platform::x11
