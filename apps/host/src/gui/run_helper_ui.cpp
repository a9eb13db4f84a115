#include "gui/run_helper_ui.hpp"

#include <fmt/format.h>

#include <thread>

#include "gui/helper_ui.hpp"
#include "service/session_helper.hpp"
#include "zel/base/log.hpp"
#include "zel/gui_bridge/fonts.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/win32/painted_content.hpp"
#include "zel/gui_bridge/win32/ui_windows.hpp"
#include "zel/platform/named_pipe.hpp"

namespace kesto::host::gui {

namespace {
constexpr std::string_view kGui = "kesto_host::gui";
}  // namespace

ConsentUiFactory window_consent_ui(std::chrono::nanoseconds timeout) {
    return [timeout](std::shared_ptr<zel::gui_bridge::UiBridge> ui) {
        return std::make_shared<HelperConsentUi>(std::move(ui), timeout);
    };
}

std::expected<void, std::string> run_helper_ui(zel::ipc::IpcReader reader,
                                               zel::ipc::IpcWriter writer,
                                               zel::hub::DesktopFactory desktops,
                                               HelperUiOptions options) {
    auto model = zel::gui_bridge::UiBridge::create(true);

    auto platform = options.platform ? options.platform() : zel::platform::open_ui_platform();
    if (!platform)
        return std::unexpected(fmt::format("janela indisponível: {}", platform.error()));
    for (const auto& missing : zel::gui_bridge::missing_pinned_fonts())
        zel::log::warn(kGui, fmt::format("fonte ausente: {}", missing));

    zel::gui_bridge::PangoMeasurer measurer;
    auto windows = zel::gui_bridge::UiWindows::create(
        {platform->get(), &measurer, zel::gui_bridge::make_painted_content, {}}, model, true);
    if (!windows)
        return std::unexpected(fmt::format("janela indisponível: {}", windows.error()));

    const zel::platform::PipeHandle pipe = reader.pipe();
    auto consent =
        options.consent ? options.consent(model) : window_consent_ui(kConsentTimeout)(model);
    auto ui = std::make_shared<HelperUi>(model);
    auto poster = (*windows)->poster();
    std::jthread worker([reader = std::move(reader), writer = std::move(writer),
                         desktops = std::move(desktops), consent = std::move(consent),
                         ui = std::move(ui), poster]() mutable {
        helper_bridge_thread(std::move(reader), std::move(writer), std::move(desktops),
                             std::move(consent), std::move(ui));
        zel::gui_bridge::post_close(*poster);
    });

    auto ran = (*windows)->run();
    if (!ran)
        zel::log::warn(kGui, fmt::format("interface encerrada: {}", ran.error()));
    // The loop may still be reading: end the connection so that it stops,
    // releases the input and the capture, and returns.
    zel::platform::pipe_shutdown(pipe);
    worker.join();
    return ran;
}

}  // namespace kesto::host::gui
