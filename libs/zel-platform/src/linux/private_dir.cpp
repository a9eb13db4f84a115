#include "zel/platform/private_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zel::platform {

namespace {

std::error_code os(int code) {
    return {code, std::system_category()};
}

}  // namespace

bool trusted_step(const struct stat& step, bool last) {
    if (!S_ISDIR(step.st_mode))
        return false;
    if (step.st_uid != ::geteuid() && step.st_uid != 0)
        return false;
    const bool sticky_pass = !last && step.st_uid == 0 && (step.st_mode & S_ISVTX) != 0;
    return (step.st_mode & (S_IWGRP | S_IWOTH)) == 0 || sticky_pass;
}

std::expected<base::UniqueFd, std::error_code> make_private_steps(
    int parent, std::span<const std::string> steps, const StepJudge& judge) {
    base::UniqueFd held(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!held.valid())
        return std::unexpected(os(errno));
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string& name = steps[k];
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return std::unexpected(os(EINVAL));
        const bool made = ::mkdirat(held.get(), name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return std::unexpected(os(errno));
        base::UniqueFd next(
            ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return std::unexpected(os(errno));
        struct stat st {};
        if (::fstat(next.get(), &st) != 0)
            return std::unexpected(os(errno));
        if (made) {
            // What is open must still be what this process made: a folder
            // of its own. Only then is its mode set, through the descriptor
            // (mkdir's mode passed through the umask).
            if (st.st_uid != ::geteuid())
                return std::unexpected(os(EPERM));
            if (::fchmod(next.get(), 0700) != 0)
                return std::unexpected(os(errno));
        } else if (!judge || !judge(st, k + 1 == steps.size())) {
            // Made meanwhile by someone else: nothing is done in it unless
            // it passes as any step of the path would.
            return std::unexpected(os(EPERM));
        }
        held = std::move(next);
    }
    return held;
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
    // The deepest folder that exists, and the names below it.
    std::vector<std::string> missing;
    std::filesystem::path p = dir.lexically_normal();
    if (!p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return os(ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            return os(errno);
        if (p == p.parent_path() || !p.has_filename())
            break;
        missing.push_back(p.filename().string());
    }
    if (missing.empty())
        return {};
    const std::filesystem::path top = p.empty() ? std::filesystem::path(".") : p;
    base::UniqueFd parent(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return os(errno);
    std::vector<std::string> steps(missing.rbegin(), missing.rend());
    auto made = make_private_steps(parent.get(), steps);
    if (!made)
        return made.error();
    return {};
}

}  // namespace zel::platform
