#pragma once
// The session helper's side: serves the service's messages over the
// authenticated connection. Consent questions go to the user interface on a
// thread each, captures run on a thread each and write their frames
// directly, input goes to the sink of the last successful InputOpen.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "zel/agent_core/ports.hpp"
#include "zel/ipc/message.hpp"

namespace zel::hub {

// Puts one question to the user: the granted names, or none for a refusal
// or the prompt's time-out. A stop request closes the prompt.
class HelperConsentUi {
  public:
    virtual ~HelperConsentUi() = default;
    [[nodiscard]] virtual std::optional<std::vector<std::string>> ask(const ipc::ConsentWire& request,
                                                        std::stop_token stop) = 0;
};

// What the helper's windows learn from the service.
class HelperUi {
  public:
    virtual ~HelperUi() = default;
    virtual void set_end_session_handler(std::function<void()> handler) = 0;
    virtual void apply_status(const ipc::StatusWire& status) = 0;
    // The service has gone: show it, and refuse any pending prompt.
    virtual void service_lost() = 0;
};

// Turns a CaptureStart payload into the in-process desktop (the default
// video settings when it does not read as such).
using DesktopFactory =
    std::function<std::shared_ptr<agent_core::MediaPort>(std::span<const std::uint8_t> settings)>;

// At most this many Input messages that wait together go to the sink in one
// batch.
inline constexpr std::size_t helper_input_batch = 256;

// Runs until the service says Shutdown or closes the pipe (success), or the
// connection fails. On the way out it tells the interface, stops the
// capture, releases everything held through the input and joins its threads.
[[nodiscard]] std::expected<void, ipc::IpcError> helper_run(
    ipc::IpcReader reader, ipc::IpcWriter writer, std::shared_ptr<HelperConsentUi> consent,
    DesktopFactory desktops, std::shared_ptr<HelperUi> ui);

// The same with an interface that discards the status and the handler.
[[nodiscard]] std::expected<void, ipc::IpcError> helper_run_boxed(
    ipc::IpcReader reader, ipc::IpcWriter writer, std::shared_ptr<HelperConsentUi> consent,
    DesktopFactory desktops);

}  // namespace zel::hub
