#pragma once
// The session helper's side of the service: the loop over the authenticated
// connection with this process's desktop. The windows come later; until
// then the stand-in interface refuses every consent question and only logs
// the host status.
#include <expected>
#include <memory>
#include <string>

#include "zel/winsvc/bridge/helper_run.hpp"
#include "zel/winsvc/frame.hpp"

namespace kesto::host {

// Builds the in-process desktop from a CaptureStart payload; settings that
// do not read as video settings give the defaults.
zel::winsvc::DesktopFactory local_desktop_factory();

// No way to say yes without the windows: every question is refused.
class RefusingConsentUi final : public zel::winsvc::HelperConsentUi {
  public:
    std::optional<std::vector<std::string>> ask(const zel::winsvc::ConsentWire& request,
                                                std::stop_token stop) override;
};

class LoggingHelperUi final : public zel::winsvc::HelperUi {
  public:
    void set_end_session_handler(std::function<void()> handler) override;
    void apply_status(const zel::winsvc::StatusWire& status) override;
    void service_lost() override;
};

// The worker's body: runs the loop to its end and logs a failed connection
// ("ponte com o serviço: {}").
void helper_bridge_thread(zel::winsvc::IpcReader reader, zel::winsvc::IpcWriter writer,
                          zel::winsvc::DesktopFactory desktops,
                          std::shared_ptr<zel::winsvc::HelperConsentUi> consent,
                          std::shared_ptr<zel::winsvc::HelperUi> ui);

// The interface over the connection until it ends. Stand-in until the
// windows: the bridge loop on a worker thread, the stand-in interface.
[[nodiscard]] std::expected<void, std::string> run_helper_ui(zel::winsvc::IpcHalves connection,
                                                             zel::winsvc::DesktopFactory desktops);

// The `service helper` command: the bootstrap from standard input, the
// session check, the connection and its handshake, then the interface.
[[nodiscard]] std::expected<void, std::string> run_session_helper();

}  // namespace kesto::host
