#include "private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace zel::update {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool owned_and_closed(const struct stat& st, std::uint32_t account) {
    return st.st_uid == account && (st.st_mode & kOthersWrite) == 0;
}

UpdateError not_private(const std::filesystem::path& dir) {
    UpdateError e = UpdateError::io_error(std::make_error_code(std::errc::operation_not_permitted));
    e.text = fmt::format("{}: pasta de outro usuário ou gravável por outros", dir.string());
    return e;
}

enum class DirCheck { Missing, Private, Foreign };

std::expected<DirCheck, UpdateError> inspect(const std::filesystem::path& dir,
                                             std::uint32_t account) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return DirCheck::Missing;
        return std::unexpected(UpdateError::io_error(dir.string(), last_error()));
    }
    if (!S_ISDIR(st.st_mode) || !owned_and_closed(st, account))
        return DirCheck::Foreign;
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(UpdateError::io_error(dir.string(), last_error()));
    return DirCheck::Private;
}

}  // namespace

std::expected<bool, UpdateError> check_private_dir(const std::filesystem::path& dir,
                                                   std::uint32_t account) {
    auto check = inspect(dir, account);
    if (!check)
        return std::unexpected(check.error());
    if (*check == DirCheck::Foreign)
        return std::unexpected(not_private(dir));
    return *check == DirCheck::Private;
}

std::expected<void, UpdateError> ensure_private_dir(const std::filesystem::path& dir,
                                                    std::uint32_t account, StaleDir stale) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec)
            return std::unexpected(UpdateError::io_error(dir.parent_path().string(), ec));
    }
    auto check = inspect(dir, account);
    if (!check)
        return std::unexpected(check.error());
    if (*check == DirCheck::Private)
        return {};
    if (*check == DirCheck::Foreign) {
        if (stale == StaleDir::Refuse)
            return std::unexpected(not_private(dir));
        // remove_all takes a link away without following it.
        std::filesystem::remove_all(dir, ec);
        if (ec)
            return std::unexpected(UpdateError::io_error(dir.string(), ec));
    }
    if (::mkdir(dir.c_str(), 0700) != 0)
        return std::unexpected(UpdateError::io_error(dir.string(), last_error()));
    // What was made must pass the same check (a race, or an account that
    // is not this process's).
    check = inspect(dir, account);
    if (!check)
        return std::unexpected(check.error());
    if (*check != DirCheck::Private)
        return std::unexpected(not_private(dir));
    return {};
}

bool is_private_file(const std::filesystem::path& path, std::uint32_t account) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && owned_and_closed(st, account);
}

}  // namespace zel::update
