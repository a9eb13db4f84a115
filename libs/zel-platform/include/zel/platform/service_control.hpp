#pragma once
// The control side of a service, as the service entry expects it of the
// service control manager: a dispatcher that runs the service's main on a
// thread of its own and delivers control requests to a registered handler,
// and the status handle through which the service reports its state.
//
// Under systemd the status goes out through sd_notify, SIGTERM and SIGINT
// arrive as a stop and logind's changes as a session change.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zel::platform {

// The wrapper's text for any failure of the operating system's service
// API; the system's own code is not shown.
inline constexpr std::string_view kScmIoError = "IO error in winapi call";
// Where there is no service manager to ask at all: systemd does not run as
// PID 1, or its bus cannot be reached.
inline constexpr std::string_view kScmUnreachable =
    "gerenciador de serviços (systemd) inacessível: é preciso um sistema iniciado pelo systemd "
    "(PID 1), com o barramento do sistema (D-Bus)";

namespace service_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;
}  // namespace service_state

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
// "PausePending", "Paused"; "Unknown(n)" for anything else.
std::string service_state_name(std::uint32_t state);

namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t continue_ = 3;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t session_change = 14;
}  // namespace service_control

namespace service_accept {
inline constexpr std::uint32_t stop = 0x1;
inline constexpr std::uint32_t shutdown = 0x4;
inline constexpr std::uint32_t session_change = 0x80;
}  // namespace service_accept

// Reason codes of a session change: WTS_CONSOLE_CONNECT .. WTS_SESSION_TERMINATE.
namespace session_change_reason {
inline constexpr std::uint32_t console_connect = 1;
inline constexpr std::uint32_t session_lock = 7;
inline constexpr std::uint32_t session_terminate = 11;
}  // namespace session_change_reason

namespace win32_error {
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t call_not_implemented = 120;
inline constexpr std::uint32_t service_specific_error = 1066;
}  // namespace win32_error

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// One status report (SERVICE_STATUS).
struct ServiceStatus {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t current_state = service_state::stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint_ms = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The handle that registering the control handler returns
// (SetServiceStatus). Shared by the entry, the body and the manager.
class ServiceStatusHandle {
  public:
    virtual ~ServiceStatusHandle() = default;
    // The error's text; callers ignore it as the service entry does.
    [[nodiscard]] virtual std::expected<void, std::string> set_status(const ServiceStatus& status) = 0;
};

// (control code, event type) -> reply code. Runs on the dispatcher's
// thread; it must not wait.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

class ServiceDispatcher {
  public:
    virtual ~ServiceDispatcher() = default;
    // StartServiceCtrlDispatcherW for one service: runs `service_main` on a
    // thread of the dispatcher's own and returns once it has returned.
    // Fails (kScmIoError) when the process was not started as a service;
    // kScmUnreachable where systemd does not run as PID 1.
    [[nodiscard]] virtual std::expected<void, std::string> run(std::string_view service_name,
                                                                std::function<void()> service_main) = 0;
    // RegisterServiceCtrlHandlerExW, from inside `service_main`: controls go
    // to `handler` from now on.
    [[nodiscard]] virtual std::expected<std::shared_ptr<ServiceStatusHandle>, std::string>
    register_control_handler(std::string_view service_name, ControlHandler handler) = 0;
};

// A source of "the sessions changed" notices: a descriptor to poll, and a
// flush once it was readable. logind's monitor is the real one.
class SessionWatch {
  public:
    virtual ~SessionWatch() = default;
    virtual int fd() const = 0;
    virtual short events() const = 0;
    virtual void flush() = 0;
};

// logind's seats and sessions; none where logind does not run.
std::unique_ptr<SessionWatch> logind_session_watch();

struct SystemdDispatcherOptions {
    // Where session changes come from; an empty one: logind's.
    std::function<std::unique_ptr<SessionWatch>()> session_watch;
};

// The dispatcher under systemd: the process must have been started with
// NOTIFY_SOCKET (a Type=notify unit, or a supervisor standing in for one).
std::unique_ptr<ServiceDispatcher> systemd_service_dispatcher(SystemdDispatcherOptions options = {});

// The sd_notify text of one report: READY=1 for running, STOPPING=1 for
// stop pending, STATUS= with the state's name, EXTEND_TIMEOUT_USEC= from a
// wait hint.
std::string notify_text(const ServiceStatus& status);

}  // namespace zel::platform
