#pragma once
// The session helper's side of the service: the loop over the authenticated
// connection with this process's desktop, run under the windows of
// gui/run_helper_ui.hpp; the stand-ins below (refuse every question, log the
// status) serve tests where no window is wanted.
#include <expected>
#include <memory>
#include <string>

#include "zel/hub/helper_run.hpp"
#include "zel/ipc/frame.hpp"

namespace kesto::host {

// Builds the in-process desktop from a CaptureStart payload; settings that
// do not read as video settings give the defaults.
zel::hub::DesktopFactory local_desktop_factory();

// No way to say yes without the windows: every question is refused.
class RefusingConsentUi final : public zel::hub::HelperConsentUi {
  public:
    std::optional<std::vector<std::string>> ask(const zel::ipc::ConsentWire& request,
                                                std::stop_token stop) override;
};

class LoggingHelperUi final : public zel::hub::HelperUi {
  public:
    void set_end_session_handler(std::function<void()> handler) override;
    void apply_status(const zel::ipc::StatusWire& status) override;
    void service_lost() override;
};

// The worker's body: runs the loop to its end and logs a failed connection
// ("ponte com o serviço: {}").
void helper_bridge_thread(zel::ipc::IpcReader reader, zel::ipc::IpcWriter writer,
                          zel::hub::DesktopFactory desktops,
                          std::shared_ptr<zel::hub::HelperConsentUi> consent,
                          std::shared_ptr<zel::hub::HelperUi> ui);

// The `service helper` command: the bootstrap from standard input, the
// session check, the connection and its handshake, then the interface.
[[nodiscard]] std::expected<void, std::string> run_session_helper();

}  // namespace kesto::host
