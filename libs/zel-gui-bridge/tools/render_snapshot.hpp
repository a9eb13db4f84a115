#pragma once
// Rendering one window of the interface from a JSON snapshot, without a
// display: the view the window would show, its controls, and its picture.
//
//     {"window": "main" | "indicator", "language": "pt" | "en" | "es", "dpi": 96,
//      "host": {"device_name": "...", "tenant": null, "device_id": null,
//               "online": true, "service_connected": true},
//      "prompt": {"name": "...", "email": "...", "company": "...", "permissions": ["view"],
//                 "id": 1, "timeout_secs": 60, "unattended": false},
//      "session": {"permissions": ["view"], "requester": {"name": "...", "email": "...", "company":
//      "..."}}}
//
// Every member may be left out (main window, Portuguese, 96 dpi, nothing in
// the model); undeclared members and invalid UTF-8 are refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zel/gui_bridge/image_surface.hpp"
#include "zel/gui_bridge/text_measurer.hpp"
#include "zel/gui_bridge/text_tables.hpp"
#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/gui_bridge/view.hpp"
#include "zel/gui_bridge/window_paint.hpp"

namespace zel::gui_bridge {

enum class RenderWindow : std::uint8_t { Main, Indicator };

struct RenderRequest {
    RenderWindow window = RenderWindow::Main;
    Language language = Language::Portuguese;
    std::uint32_t dpi = 96;
    UiSnapshot snapshot;
};

inline constexpr std::uint32_t kMaxRenderDpi = 960;

[[nodiscard]] std::expected<RenderRequest, std::string> parse_render_request(std::string_view json);

struct Rendered {
    View view;
    WindowPaint record;
    ImageSurface image;
};

// The main window shows the consent view while a prompt is on screen, else
// the host view; the indicator shows the session banner, and nothing (an
// error) without a session.
[[nodiscard]] std::expected<Rendered, std::string> render_window(const RenderRequest& request,
                                                                 TextMeasurer& measurer);

}  // namespace zel::gui_bridge
