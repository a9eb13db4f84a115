#include "zel/winsvc/win/service.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "zel/base/log.hpp"

namespace zel::winsvc {
namespace {

namespace state = platform::service_state;
namespace control = platform::service_control;
namespace accept = platform::service_accept;
namespace reason = platform::session_change_reason;
namespace win32 = platform::win32_error;

constexpr std::string_view kLogTarget = "zel_winsvc::win::service";

platform::ServiceStatus status_row(std::uint32_t current_state, std::uint32_t controls, std::uint32_t wait_hint) {
    platform::ServiceStatus status;
    status.current_state = current_state;
    status.controls_accepted = controls;
    status.wait_hint_ms = wait_hint;
    return status;
}

void report(const std::shared_ptr<platform::ServiceStatusHandle>& handle, const platform::ServiceStatus& status) {
    if (!handle) return;
    (void)handle->set_status(status);
}

}  // namespace

std::string_view to_text(ScmEvent event) {
    return event == ScmEvent::Stop ? "Stop" : "SessionChange";
}

std::pair<ScmEventQueue::Sender, ScmEventQueue::Receiver> make_scm_event_queue() {
    return ScmEventQueue::make(std::numeric_limits<std::size_t>::max());
}

platform::ServiceStatus starting_status() { return status_row(state::start_pending, 0, 30000); }

platform::ServiceStatus running_status() {
    return status_row(state::running, accept::stop | accept::shutdown | accept::session_change, 0);
}

platform::ServiceStatus stop_pending_status() { return status_row(state::stop_pending, 0, 20000); }

platform::ServiceStatus stopped_status(bool failed) {
    auto status = status_row(state::stopped, 0, 0);
    if (failed) {
        status.win32_exit_code = win32::service_specific_error;
        status.service_specific_exit_code = 1;
    }
    return status;
}

void report_running(const ServiceContext& context) { report(context.status, running_status()); }

void report_stop_pending(const ServiceContext& context) { report(context.status, stop_pending_status()); }

std::uint32_t service_control_handler(std::uint32_t code, std::uint32_t event_type, ScmEventQueue::Sender& events) {
    switch (code) {
        case control::stop:
        case control::shutdown:
            (void)events.try_send(ScmEvent::Stop);
            return win32::no_error;
        case control::interrogate:
            return win32::no_error;
        case control::session_change:
            if (event_type >= reason::console_connect && event_type <= reason::session_terminate) {
                (void)events.try_send(ScmEvent::SessionChange);
                return win32::no_error;
            }
            return win32::call_not_implemented;
        default:
            return win32::call_not_implemented;
    }
}

ServiceEntry::ServiceEntry(std::shared_ptr<platform::ServiceDispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)) {}

std::expected<void, std::string> ServiceEntry::run_dispatcher(ServiceBody body) {
    {
        std::lock_guard lock(mutex_);
        if (filled_) return std::unexpected(std::string("despachante já iniciado"));
        filled_ = true;
        body_ = std::move(body);
    }
    auto ran = dispatcher_->run(kServiceName, [this] { service_main(); });
    if (!ran) return std::unexpected(fmt::format("despachante do SCM (rodar só pelo SCM): {}", ran.error()));
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
}

void ServiceEntry::service_main() {
    auto [sender, receiver] = make_scm_event_queue();
    // The handler owns the sending end; it lives as long as the dispatcher
    // keeps the handler.
    auto shared_sender = std::make_shared<ScmEventQueue::Sender>(std::move(sender));
    auto registered = dispatcher_->register_control_handler(
        kServiceName, [shared_sender](std::uint32_t code, std::uint32_t event_type) {
            return service_control_handler(code, event_type, *shared_sender);
        });
    shared_sender.reset();
    if (!registered) {
        log::error(kLogTarget, fmt::format("registro do tratador do SCM falhou: {}", registered.error()));
        return;
    }
    ServiceContext context{std::move(receiver), std::move(*registered)};
    report(context.status, starting_status());

    std::optional<ServiceBody> body;
    {
        std::lock_guard lock(mutex_);
        body = std::move(body_);
        body_.reset();
    }
    std::expected<void, std::string> outcome =
        body ? [&]() -> std::expected<void, std::string> {
            try {
                return (*body)(context);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            } catch (...) {
                return std::unexpected(std::string("exceção desconhecida"));
            }
        }()
             : std::unexpected(std::string("serviço sem ponto de entrada"));
    body.reset();  // the body's captures (the configuration path) go with it
    if (!outcome) log::error(kLogTarget, fmt::format("serviço encerrado com erro: {}", outcome.error()));
    report(context.status, stopped_status(!outcome));
    if (!outcome) {
        std::lock_guard lock(mutex_);
        failure_ = outcome.error();
    }
    context.events.close();
}

std::expected<void, std::string> run_service_dispatcher(ServiceBody body) {
    static ServiceEntry entry(platform::systemd_service_dispatcher());
    return entry.run_dispatcher(std::move(body));
}

}  // namespace zel::winsvc
