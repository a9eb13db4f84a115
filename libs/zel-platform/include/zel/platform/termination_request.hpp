#pragma once
// A request from outside to end the process, in place of a console control
// handler (CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT): while the handler lives,
// the first such request runs its callback once, on a thread of its own,
// and the process goes on to end the way its own work ends.
//
// Linux form: SIGTERM, SIGINT and SIGHUP write to a self-pipe that the
// handler's thread watches; one handler per process at a time. A signal
// the process was started ignoring stays ignored. Once the handler goes,
// the earlier actions are back.

#include <expected>
#include <functional>
#include <memory>

#include "zel/platform/io_error.hpp"

namespace zel::platform {

inline constexpr std::string_view kTerminationHandlerTaken =
    "já há um tratador de pedidos de encerramento";

class TerminationRequestHandler {
  public:
    virtual ~TerminationRequestHandler() = default;
};

// `on_request` must not throw; it runs at most once.
[[nodiscard]] std::expected<std::unique_ptr<TerminationRequestHandler>, IoError>
on_termination_request(std::function<void()> on_request);

}  // namespace zel::platform
