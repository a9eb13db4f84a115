#include "store/data_dir_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "zel/base/os_error.hpp"
#include "zel/platform/private_dir.hpp"

namespace kesto::host {

std::expected<DataDirLock, std::string> DataDirLock::acquire(const std::filesystem::path& dir) {
    if (const auto ec = zel::platform::create_private_directories(dir)) {
        return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(ec)));
    }
    // The folder itself is locked: no lock file is left in it.
    zel::base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(
            fmt::format("diretório de dados: {}", zel::base::os_error_text(errno)));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EWOULDBLOCK) {
            return std::unexpected(
                fmt::format("outro pareamento em andamento em {}", dir.string()));
        }
        return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(e)));
    }
    return DataDirLock(std::move(fd));
}

}  // namespace kesto::host
