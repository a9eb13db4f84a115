#include "zel/winsvc/service_install.hpp"

#include <fmt/format.h>

#include <thread>

#include "zel/winsvc/win/service.hpp"

namespace zel::winsvc {
namespace {

namespace access = platform::service_access;
namespace scm_access = platform::scm_access;
namespace state = platform::service_state;
using namespace std::chrono_literals;

std::unexpected<std::string> scm(std::string_view error) { return std::unexpected(fmt::format("SCM: {}", error)); }

std::unexpected<std::string> scm_step(std::string_view step, std::string_view error) {
    return std::unexpected(fmt::format("SCM ({}): {}", step, error));
}

class SteadyWaitClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

bool needs_quotes(std::string_view argument) {
    if (argument.empty()) return true;
    for (const char c : argument)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
    return false;
}

// Opens the manager with `manager_access` and the service with `access`.
std::expected<std::pair<std::unique_ptr<platform::ScmManager>, std::unique_ptr<platform::ScmService>>, std::string>
open_both(platform::ServiceManager& manager, std::uint32_t manager_access, std::uint32_t service_access) {
    auto scm_handle = manager.open(manager_access);
    if (!scm_handle) return scm(scm_handle.error());
    auto service = (*scm_handle)->open_service(kServiceName, service_access);
    if (!service) return scm(service.error());
    return std::pair{std::move(*scm_handle), std::move(*service)};
}

}  // namespace

WaitClock& steady_wait_clock() {
    static SteadyWaitClock clock;
    return clock;
}

std::string quote_windows_argument(std::string_view argument) {
    if (!needs_quotes(argument)) return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(std::span<const std::string> parts) {
    std::string line;
    for (const auto& part : parts) {
        if (!line.empty()) line += ' ';
        line += quote_windows_argument(part);
    }
    return line;
}

std::string required_privileges_multi_sz() {
    constexpr std::string_view names[] = {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                          "SeIncreaseQuotaPrivilege", "SeChangeNotifyPrivilege"};
    std::string out;
    for (const auto name : names) {
        out += name;
        out += '\0';
    }
    out += '\0';
    return out;
}

platform::FailureActions service_failure_actions() {
    return {86400s, {{platform::kScActionRestart, 5000ms}, {platform::kScActionRestart, 30000ms},
                     {platform::kScActionRestart, 120000ms}}};
}

platform::ServiceConfig service_config(std::string_view executable, std::span<const std::string> arguments) {
    platform::ServiceConfig config;
    config.arguments.emplace_back(executable);
    config.arguments.insert(config.arguments.end(), arguments.begin(), arguments.end());
    config.command_line = windows_command_line(config.arguments);
    config.display_name = std::string(kServiceDisplayName);
    return config;
}

std::expected<void, std::string> set_required_privileges(platform::ScmService& service) {
    auto set = service.set_required_privileges(required_privileges_multi_sz());
    if (!set)
        return std::unexpected(
            fmt::format("privilégios exigidos: {} (0x{:08X})", set.error().message, set.error().hresult));
    return {};
}

std::expected<void, std::string> install_service(platform::ServiceManager& manager, std::string_view executable,
                                                 std::span<const std::string> arguments) {
    auto scm_handle = manager.open(scm_access::connect | scm_access::create_service);
    if (!scm_handle) return scm(scm_handle.error());
    const auto config = service_config(executable, arguments);
    constexpr std::uint32_t service_access = access::change_config | access::query_status | access::start;

    std::unique_ptr<platform::ScmService> service;
    if (auto opened = (*scm_handle)->open_service(kServiceName, service_access)) {
        service = std::move(*opened);
        if (auto changed = service->change_config(config); !changed) return scm(changed.error());
    } else {
        // Whatever kept it from opening, it is created; that error is dropped.
        auto created = (*scm_handle)->create_service(kServiceName, config, service_access);
        if (!created) return scm(created.error());
        service = std::move(*created);
    }
    if (auto r = service->set_description(kServiceDescription); !r) return scm_step("descrição", r.error());
    if (auto r = service->set_delayed_auto_start(true); !r) return scm_step("início atrasado", r.error());
    if (auto r = service->set_failure_actions(service_failure_actions()); !r)
        return scm_step("ações de falha", r.error());
    if (auto r = service->set_failure_actions_on_non_crash(true); !r) return scm_step("falha sem queda", r.error());
    if (auto r = service->set_sid_type(platform::kServiceSidTypeUnrestricted); !r)
        return scm_step("SID do serviço", r.error());
    return set_required_privileges(*service);
}

std::expected<void, std::string> service_wait_state(platform::ScmService& service, std::uint32_t wanted,
                                                    WaitClock& clock) {
    const auto started = clock.now();
    for (;;) {
        auto status = service.query_status();
        if (!status) return scm(status.error());
        // The state counts before the time: one reached at the last poll wins.
        if (status->current_state == wanted) return {};
        if (clock.now() - started > kServiceStateWait)
            return std::unexpected(
                fmt::format("o serviço não chegou a {} no prazo", platform::service_state_name(wanted)));
        clock.sleep(kServiceStatePoll);
    }
}

std::expected<void, std::string> uninstall_service(platform::ServiceManager& manager, WaitClock& clock) {
    auto opened = open_both(manager, scm_access::connect, access::delete_ | access::stop | access::query_status);
    if (!opened) return std::unexpected(opened.error());
    auto& service = *opened->second;
    auto status = service.query_status();
    if (!status) return scm(status.error());
    if (status->current_state != state::stopped) {
        // Also when the service does not take the control right now.
        (void)service.control_stop();
        if (auto waited = service_wait_state(service, state::stopped, clock); !waited) return waited;
    }
    if (auto removed = service.remove(); !removed) return scm(removed.error());
    return {};
}

std::expected<void, std::string> start_service(platform::ServiceManager& manager, WaitClock& clock) {
    auto opened = open_both(manager, scm_access::connect, access::start | access::query_status);
    if (!opened) return std::unexpected(opened.error());
    auto& service = *opened->second;
    auto status = service.query_status();
    if (!status) return scm(status.error());
    if (status->current_state == state::running) return {};
    if (auto started = service.start(); !started) return scm(started.error());
    return service_wait_state(service, state::running, clock);
}

std::expected<void, std::string> stop_service(platform::ServiceManager& manager, WaitClock& clock) {
    auto opened = open_both(manager, scm_access::connect, access::stop | access::query_status);
    if (!opened) return std::unexpected(opened.error());
    auto& service = *opened->second;
    auto status = service.query_status();
    if (!status) return scm(status.error());
    if (status->current_state == state::stopped) return {};
    // Unlike removal, a refused control ends the operation here.
    if (auto stopped = service.control_stop(); !stopped) return scm(stopped.error());
    return service_wait_state(service, state::stopped, clock);
}

}  // namespace zel::winsvc
