/*
 * Finds the running program's path through the /proc/self/exe link; a failure comes back as system
 * error text.
 */
#include "zel/platform/module_path.hpp"

#include "zel/base/os_error.hpp"

namespace zel::platform {

std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(base::os_error_text(ec));
    return path;
}

}  // namespace zel::platform
