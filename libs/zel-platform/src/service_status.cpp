#include <fmt/format.h>

#include "zel/platform/service_control.hpp"

namespace zel::platform {

std::string service_state_name(std::uint32_t state) {
    switch (state) {
        case service_state::stopped: return "Stopped";
        case service_state::start_pending: return "StartPending";
        case service_state::stop_pending: return "StopPending";
        case service_state::running: return "Running";
        case service_state::continue_pending: return "ContinuePending";
        case service_state::pause_pending: return "PausePending";
        case service_state::paused: return "Paused";
        default: return fmt::format("Unknown({})", state);
    }
}

std::string notify_text(const ServiceStatus& status) {
    std::string text;
    if (status.current_state == service_state::running) text += "READY=1\n";
    if (status.current_state == service_state::stop_pending) text += "STOPPING=1\n";
    text += fmt::format("STATUS={}", service_state_name(status.current_state));
    if (status.win32_exit_code != 0)
        text += fmt::format(" ({}, {})", status.win32_exit_code, status.service_specific_exit_code);
    // A wait hint only ever lengthens systemd's own start or stop timeout.
    if (status.wait_hint_ms != 0)
        text += fmt::format("\nEXTEND_TIMEOUT_USEC={}", std::uint64_t{status.wait_hint_ms} * 1000);
    return text;
}

}  // namespace zel::platform
