#pragma once
// The service control manager as installation and removal expect it: open
// the manager, open or create a service, configure it step by step, query
// its state, stop, start and delete it. Every failure of the system is the
// wrapper's one text, kScmIoError; a manager that cannot be reached at all
// is kScmUnreachable.
//
// Under systemd a service is a unit file "<name>.service" in the unit
// directory, and the manager is systemd's D-Bus API (sd-bus).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/platform/service_control.hpp"

namespace zel::platform {

namespace scm_access {
inline constexpr std::uint32_t connect = 0x0001;
inline constexpr std::uint32_t create_service = 0x0002;
}  // namespace scm_access

namespace service_access {
inline constexpr std::uint32_t change_config = 0x0002;
inline constexpr std::uint32_t query_status = 0x0004;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t stop = 0x0020;
inline constexpr std::uint32_t delete_ = 0x10000;
}  // namespace service_access

namespace service_start_type {
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t demand_start = 3;
}  // namespace service_start_type

inline constexpr std::uint32_t kServiceErrorNormal = 1;
inline constexpr std::uint32_t kServiceSidTypeUnrestricted = 1;
inline constexpr std::uint32_t kScActionRestart = 1;

// What CreateServiceW and ChangeServiceConfigW are given. No load-order
// group, tag, dependencies, account or password: a new service runs as
// LocalSystem (root), an existing one keeps its account.
struct ServiceConfig {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t start_type = service_start_type::auto_start;
    std::uint32_t error_control = kServiceErrorNormal;
    // The Windows command line, each part quoted by the Windows rule.
    std::string command_line;
    // The same parts as a list (the executable first): systemd's ExecStart
    // has quoting rules of its own.
    std::vector<std::string> arguments;
    std::string display_name;
    friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct ScAction {
    std::uint32_t type = kScActionRestart;
    std::chrono::milliseconds delay{0};
    friend bool operator==(const ScAction&, const ScAction&) = default;
};

struct FailureActions {
    std::chrono::seconds reset_period{0};
    std::vector<ScAction> actions;  // the last one repeats
    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// QueryServiceStatusEx (SC_STATUS_PROCESS_INFO), the part that is used.
struct ServiceStatusProcess {
    std::uint32_t current_state = service_state::stopped;
    std::uint32_t process_id = 0;
};

// The failure of ChangeServiceConfig2W with the required privileges, which
// the caller shows as the system's message and the HRESULT.
struct [[nodiscard]] PrivilegeError {
    std::string message;
    std::uint32_t hresult = 0;
};

template <class T>
using ScmResult = std::expected<T, std::string>;

// An open service; releasing it closes the handle.
class ScmService {
  public:
    virtual ~ScmService() = default;
    [[nodiscard]] virtual ScmResult<void> change_config(const ServiceConfig& config) = 0;
    [[nodiscard]] virtual ScmResult<void> set_description(std::string_view description) = 0;
    [[nodiscard]] virtual ScmResult<void> set_delayed_auto_start(bool on) = 0;
    [[nodiscard]] virtual ScmResult<void> set_failure_actions(const FailureActions& actions) = 0;
    [[nodiscard]] virtual ScmResult<void> set_failure_actions_on_non_crash(bool on) = 0;
    [[nodiscard]] virtual ScmResult<void> set_sid_type(std::uint32_t sid_type) = 0;
    // `privileges`: NUL-terminated names closed by a further NUL.
    [[nodiscard]] virtual std::expected<void, PrivilegeError> set_required_privileges(std::string_view privileges) = 0;
    [[nodiscard]] virtual ScmResult<ServiceStatusProcess> query_status() = 0;
    [[nodiscard]] virtual ScmResult<void> control_stop() = 0;
    [[nodiscard]] virtual ScmResult<void> start() = 0;
    [[nodiscard]] virtual ScmResult<void> remove() = 0;
};

// An open manager; releasing it closes the handle.
class ScmManager {
  public:
    virtual ~ScmManager() = default;
    [[nodiscard]] virtual ScmResult<std::unique_ptr<ScmService>> open_service(std::string_view name,
                                                                             std::uint32_t access) = 0;
    [[nodiscard]] virtual ScmResult<std::unique_ptr<ScmService>> create_service(std::string_view name,
                                                                               const ServiceConfig& config,
                                                                               std::uint32_t access) = 0;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // OpenSCManagerW on the local computer's default database.
    [[nodiscard]] virtual ScmResult<std::unique_ptr<ScmManager>> open(std::uint32_t access) = 0;
};

struct SystemdManagerOptions {
    // Where unit files are written; the administrator's own directory.
    std::filesystem::path unit_dir = "/etc/systemd/system";
    // The bus of systemd's manager; none: the system bus.
    std::optional<std::string> bus_address;
};

std::unique_ptr<ServiceManager> systemd_service_manager(SystemdManagerOptions options = {});

// What a unit file holds; `systemd_unit_text` writes it.
struct UnitSettings {
    ServiceConfig config;
    std::optional<std::string> description;
    bool delayed_auto_start = false;
    std::optional<FailureActions> failure_actions;
    bool failure_actions_on_non_crash = false;
};

std::string systemd_unit_text(const UnitSettings& settings);

// One word of an ExecStart line, quoted when systemd would split or
// expand it.
std::string systemd_exec_word(std::string_view word);

// "KestoHost" -> "KestoHost.service".
std::string systemd_unit_name(std::string_view service_name);

}  // namespace zel::platform
