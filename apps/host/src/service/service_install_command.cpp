#include "service/service_install_command.hpp"

#include <fmt/format.h>

#include <iostream>
#include <system_error>
#include <vector>

#include "config_load.hpp"
#include "zel/base/os_error.hpp"
#include "zel/winsvc/win/service.hpp"

namespace kesto::host {
namespace fs = std::filesystem;

std::expected<void, std::string> install_service_command(const fs::path& config_path,
                                                         zel::platform::ServiceManager& manager, std::ostream& out) {
    // The loaded configuration only proves the file is good.
    if (auto config = load_config(config_path); !config) return std::unexpected(config.error());

    std::error_code ec;
    // The final path of the file: absolute, links resolved.
    const fs::path canonical = fs::canonical(config_path, ec);
    if (ec)
        return std::unexpected(
            fmt::format("configuração {}: {}", config_path.string(), zel::base::os_error_text(ec)));
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(zel::base::os_error_text(ec));

    const std::vector<std::string> arguments = {"service", "run", "--config", canonical.string()};
    if (auto installed = zel::winsvc::install_service(manager, executable.string(), arguments); !installed)
        return installed;
    out << fmt::format(
        "Serviço {} instalado (LocalSystem, início automático). Inicie após o pareamento: sc.exe start {}\n",
        zel::winsvc::kServiceName, zel::winsvc::kServiceName);
    out.flush();
    return {};
}

std::expected<void, std::string> uninstall_service_command(zel::platform::ServiceManager& manager, std::ostream& out,
                                                           zel::winsvc::WaitClock& clock) {
    if (auto removed = zel::winsvc::uninstall_service(manager, clock); !removed) return removed;
    out << fmt::format("Serviço {} removido.\n", zel::winsvc::kServiceName);
    out.flush();
    return {};
}

std::expected<void, std::string> run_service_admin_command(const std::string& subcommand,
                                                           const fs::path& config_path) {
    auto manager = zel::platform::systemd_service_manager();
    if (subcommand == "install") return install_service_command(config_path, *manager, std::cout);
    return uninstall_service_command(*manager, std::cout);
}

}  // namespace kesto::host
