#pragma once
// Registering the program as the service "KestoHost" and removing it again,
// over the platform's service control manager. Every failure is a text
// with the failed step's prefix.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zel/platform/service_manager.hpp"

namespace zel::winsvc {

inline constexpr std::string_view kServiceDisplayName = "KESTO Host";
inline constexpr std::string_view kServiceDescription =
    "Agente KESTO: acesso remoto autorizado e com consentimento a este computador.";

// How long a wanted state may take, and the pause between polls.
inline constexpr std::chrono::seconds kServiceStateWait{30};
inline constexpr std::chrono::milliseconds kServiceStatePoll{250};

// The status wait's time and sleep; tests drive a fake.
class WaitClock {
  public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds pause) = 0;
};
WaitClock& steady_wait_clock();

// One argument as the Windows command-line rule quotes it: bare unless it
// is empty or holds a space, tab, line feed, vertical tab or double quote;
// then between quotes, with backslashes doubled before a quote and at the
// end.
std::string quote_windows_argument(std::string_view argument);
// The parts quoted and joined with single spaces.
std::string windows_command_line(std::span<const std::string> parts);

// The four required privileges as NUL-terminated texts closed by a NUL.
std::string required_privileges_multi_sz();

// The failure actions installation sets: reset after 86400 s, restart after
// 5 s, 30 s, then 120 s.
platform::FailureActions service_failure_actions();

// The configuration of "KestoHost" for an executable and its arguments.
platform::ServiceConfig service_config(std::string_view executable, std::span<const std::string> arguments);

// Creates or reconfigures the service; what the steps before a failing
// one did stays done.
[[nodiscard]] std::expected<void, std::string> install_service(platform::ServiceManager& manager,
                                                               std::string_view executable,
                                                               std::span<const std::string> arguments);

// Stops a running service (waiting up to 30 s) and deletes it.
[[nodiscard]] std::expected<void, std::string> uninstall_service(platform::ServiceManager& manager,
                                                                 WaitClock& clock = steady_wait_clock());

// Polls every 250 ms until `wanted`; more than 30 s: "o serviço não chegou a
// {} no prazo".
[[nodiscard]] std::expected<void, std::string> service_wait_state(platform::ScmService& service,
                                                                  std::uint32_t wanted, WaitClock& clock);

// "privilégios exigidos: {}" on failure.
[[nodiscard]] std::expected<void, std::string> set_required_privileges(platform::ScmService& service);

// Offered, not used by any command.
[[nodiscard]] std::expected<void, std::string> start_service(platform::ServiceManager& manager,
                                                             WaitClock& clock = steady_wait_clock());
[[nodiscard]] std::expected<void, std::string> stop_service(platform::ServiceManager& manager,
                                                            WaitClock& clock = steady_wait_clock());

}  // namespace zel::winsvc
