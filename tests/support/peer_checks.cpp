/*
 * Finds out what this machine offers by trying it: it searches PATH for a program, makes
 * namespaces in a child process and asks the kernel about a path's file system. The two missing_
 * checks give nothing on success and otherwise a text ready to show. Whether a missing peer is a
 * failure is a separate question, answered from the environment alone.
 */
#include "peer_checks.hpp"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace zel::test {
namespace {

// An unset variable matches nothing, and the match is exact: CI=1 does not count as "true".
bool env_is(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v != nullptr && value == v;
}

}  // namespace

bool peers_required() {
    return env_is("CI", "true") || env_is("ZEL_REQUIRE_PEERS", "1");
}

std::optional<std::string> missing_program(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        // Without a colon, substr takes all that is left, and the next line then empties dirs to
        // end the loop.
        auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        std::error_code ec;
        // The error code keeps an unreadable folder from throwing. The file type is checked too
        // because folders also pass X_OK.
        if (std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return std::nullopt;
        }
    }
    return std::string(program) + " (not found on PATH)";
}

std::optional<std::string> missing_user_namespaces() {
    // In a child, so that this process keeps its own namespaces.
    pid_t pid = ::fork();
    if (pid == 0) {
        // _exit leaves the parent's exit handlers and buffered output alone.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)
            ::_exit(0);
        // A sanitizer's runtime may keep a thread of its own in the child,
        // and a process of two threads may not take a user namespace: ask
        // a fresh program instead.
        if (errno == EINVAL)
            ::execlp("unshare", "unshare", "-rn", "true", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    int status = 0;
    // A failed fork gives -1 and counts as missing, as does a child killed by a signal.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    return std::string(
        "user namespaces (the kernel refused this account an unshare of a user and network "
        "namespace: see user.max_user_namespaces and kernel.unprivileged_userns_clone)");
}

std::string file_system_of(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0)
        return "?";
    switch (static_cast<unsigned long>(st.f_type)) {
        case TMPFS_MAGIC:
            return "tmpfs";
        case EXT4_SUPER_MAGIC:
            return "ext4";  // ext2 and ext3 share it
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlay";
        default:
            return fmt::format("0x{:x}", static_cast<unsigned long>(st.f_type));
    }
}

}  // namespace zel::test
