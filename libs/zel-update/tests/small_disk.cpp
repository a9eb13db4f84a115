#include "small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace zel::update::testing {
namespace {

bool write_proc(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: the namespace, this account as its root.
std::string enter_namespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return fmt::format("unshare: {}", std::strerror(errno));
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
        return fmt::format("id maps: {}", std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fmt::format("private mounts: {}", std::strerror(errno));
    return {};
}

// Then the small disk.
std::string enter(const std::filesystem::path& at, std::uint64_t bytes) {
    if (auto failed = enter_namespace(); !failed.empty())
        return failed;
    const std::string options = fmt::format("size={},mode=0700", bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return fmt::format("tmpfs: {}", std::strerror(errno));
    return {};
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// `body` in a child that `enter` prepared first.
std::expected<std::string, std::string> in_child(const std::function<std::string()>& enter,
                                                 const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe"));
    const pid_t child = ::fork();
    if (child < 0)
        return std::unexpected(std::string("fork"));
    if (child == 0) {
        ::close(out[0]);
        std::string failed = enter();
        // The first byte tells the parent which of the two follows.
        write_all(out[1], failed.empty() ? "+" + body() : "-" + failed);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text = read_until_closed(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        return std::unexpected(
            fmt::format("the child on the small disk died (status {:#x})", status));
    if (text[0] == '-')
        return std::unexpected(text.substr(1));
    return text.substr(1);
}

}  // namespace

std::expected<std::string, std::string> on_small_disk(const std::filesystem::path& at,
                                                      std::uint64_t bytes,
                                                      const std::function<std::string()>& body) {
    return in_child([&] { return enter(at, bytes); }, body);
}

std::expected<std::string, std::string> in_own_mounts(const std::function<std::string()>& body) {
    return in_child(enter_namespace, body);
}

bool resize_small_disk(const std::filesystem::path& at, std::uint64_t bytes) {
    const std::string options = fmt::format("size={}", bytes);
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
}

std::string read_until_closed(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::uint64_t free_bytes(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace zel::update::testing
