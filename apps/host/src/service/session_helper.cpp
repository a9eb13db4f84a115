#include "service/session_helper.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <thread>

#include "gui/helper_ui.hpp"
#include "gui/run_helper_ui.hpp"
#include "platform/local_desktop.hpp"
#include "zel/base/exception_text.hpp"
#include "zel/base/log.hpp"
#include "zel/platform/input.hpp"
#include "zel/platform/named_pipe.hpp"
#include "zel/platform/termination_request.hpp"
#include "zel/proto/config.hpp"
#include "zel/winsvc/win/manager/helper_launch.hpp"

namespace kesto::host {

namespace {
constexpr std::string_view kGui = "kesto_host::gui";
}  // namespace

zel::hub::DesktopFactory local_desktop_factory() {
    return
        [](std::span<const std::uint8_t> settings) -> std::shared_ptr<zel::agent_core::MediaPort> {
            const std::string_view text(reinterpret_cast<const char*>(settings.data()),
                                        settings.size());
            return std::make_shared<LocalDesktop>(zel::proto::video_settings_from_json(text));
        };
}

std::optional<std::vector<std::string>> RefusingConsentUi::ask(const zel::ipc::ConsentWire&,
                                                               std::stop_token) {
    zel::log::info(kGui, "pedido de consentimento recusado: auxiliar sem janelas");
    return std::nullopt;
}

void LoggingHelperUi::set_end_session_handler(std::function<void()>) {}

void LoggingHelperUi::apply_status(const zel::ipc::StatusWire& status) {
    gui::log_host_status(status);
}

void LoggingHelperUi::service_lost() {
    zel::log::info(kGui, "serviço saiu");
}

void helper_bridge_thread(zel::ipc::IpcReader reader, zel::ipc::IpcWriter writer,
                          zel::hub::DesktopFactory desktops,
                          std::shared_ptr<zel::hub::HelperConsentUi> consent,
                          std::shared_ptr<zel::hub::HelperUi> ui) {
    try {
        auto ran = zel::hub::helper_run(std::move(reader), std::move(writer), std::move(consent),
                                        std::move(desktops), std::move(ui));
        if (!ran)
            zel::log::warn(kGui,
                           fmt::format("ponte com o serviço: {}", zel::ipc::to_text(ran.error())));
    } catch (...) {
        // A worker that throws must not end the process, nor leave no trace.
        zel::log::warn(kGui, fmt::format("ponte com o serviço: {}",
                                         zel::base::exception_text(std::current_exception())));
    }
}

std::expected<void, std::string> run_session_helper() {
    auto connection = zel::winsvc::helper_connect();
    if (!connection)
        return std::unexpected(connection.error());
    // Asked to end (SIGTERM), the helper ends as at the service's Shutdown:
    // its loop sees the pipe end, lets go of the keys and buttons it holds
    // and gives the user's autorepeat back, and the windows close.
    auto on_end = zel::platform::on_termination_request(
        [pipe = connection->reader.pipe()] { zel::platform::pipe_shutdown(pipe); });
    if (!on_end)
        zel::log::warn(kGui, fmt::format("pedido de encerramento sem tratador: {}",
                                         zel::platform::to_text(on_end.error())));
    // A helper killed before this one (nothing can catch a kill) may have
    // left keys down and their autorepeat off: an input layer's start mends
    // that, so one starts now rather than at the next session's input.
    (void)zel::platform::open_system_input();
    return gui::run_helper_ui(std::move(connection->reader), std::move(connection->writer),
                              local_desktop_factory());
}

}  // namespace kesto::host
