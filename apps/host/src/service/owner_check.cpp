#include "service/owner_check.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "zel/base/os_error.hpp"

namespace kesto::host {

std::expected<void, std::string> check_owned_by_service(const std::filesystem::path& path,
                                                        uid_t account) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(
            fmt::format("{}: {}", path.string(), zel::base::os_error_text(errno)));
    }
    if (st.st_uid != account && st.st_uid != 0) {
        return std::unexpected(
            fmt::format("{}: pertence a outra conta (uid {})", path.string(), st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fmt::format("{}: gravável por outras contas (modo {:04o})",
                                           path.string(), st.st_mode & 07777));
    }
    return {};
}

}  // namespace kesto::host
