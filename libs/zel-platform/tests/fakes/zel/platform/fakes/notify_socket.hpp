#pragma once
// systemd's notify socket as a test or a supervisor standing in for systemd
// holds it: a datagram socket in a fresh folder, named by NOTIFY_SOCKET in
// this process's environment while it lives (children inherit it).

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace zel::platform::fakes {

class NotifySocket {
  public:
    NotifySocket() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "notify-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir_ = tmpl;
        path_ = dir_ / "notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ready_ = true;
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) ::close(fd_);
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path& path() const { return path_; }

    // The next message ("READY=1\nSTATUS=Running"), or none within `wait`.
    std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool ready_ = false;
};

}  // namespace zel::platform::fakes
