#pragma once
// `service install` and `service uninstall`: register the program with the
// service manager for a configuration file, and remove it again.

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "zel/platform/service_manager.hpp"
#include "zel/winsvc/service_install.hpp"

namespace kesto::host {

// Checks the configuration, registers the running executable with
// `service run --config <canonical path>` and prints the confirmation.
[[nodiscard]] std::expected<void, std::string> install_service_command(const std::filesystem::path& config_path,
                                                                       zel::platform::ServiceManager& manager,
                                                                       std::ostream& out);

// Stops the service if it runs and deletes it; prints "Serviço KestoHost removido."
[[nodiscard]] std::expected<void, std::string> uninstall_service_command(
    zel::platform::ServiceManager& manager, std::ostream& out,
    zel::winsvc::WaitClock& clock = zel::winsvc::steady_wait_clock());

// The two over systemd ("install" or "uninstall").
[[nodiscard]] std::expected<void, std::string> run_service_admin_command(const std::string& subcommand,
                                                                         const std::filesystem::path& config_path);

}  // namespace kesto::host
