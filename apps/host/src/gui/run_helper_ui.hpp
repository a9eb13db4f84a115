#pragma once
// The session helper's interface: the model, the windows and the tray icon
// on the calling thread, and the bridge loop over the service connection on
// a worker thread. It returns when the interface closes: after the loop has
// ended (the service let the helper go), or when the display is lost, in
// which case the connection is shut down so that the loop still releases
// the input and stops the capture on its way out.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/hub/helper_run.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/platform/ui_platform.hpp"

namespace kesto::host::gui {

// Makes the consent adapter that the bridge loop asks, over the model the
// windows show. The default puts each question to the user in the consent
// window; an end-to-end test may answer in its own way.
using ConsentUiFactory = std::function<std::shared_ptr<zel::hub::HelperConsentUi>(
    std::shared_ptr<zel::gui_bridge::UiBridge>)>;

ConsentUiFactory window_consent_ui(std::chrono::nanoseconds timeout);

struct HelperUiOptions {
    ConsentUiFactory consent;  // window_consent_ui(60 s) when empty
    // The window layer; the display named by DISPLAY when empty.
    std::function<std::expected<std::unique_ptr<zel::platform::UiPlatform>, std::string>()>
        platform;
};

// "janela indisponível: {}" when the windows cannot be made; the display's
// error text when it is lost.
[[nodiscard]] std::expected<void, std::string> run_helper_ui(zel::ipc::IpcReader reader,
                                                             zel::ipc::IpcWriter writer,
                                                             zel::hub::DesktopFactory desktops,
                                                             HelperUiOptions options = {});

}  // namespace kesto::host::gui
