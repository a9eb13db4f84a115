#pragma once
// The notify socket a service manager hands its Type=notify service: the
// tests' supervisor in place of systemd reads the service's reports on it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::host::test {

class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool ok() const { return ok_; }
    // True once a report holding `line` came; everything read is kept.
    bool wait_for(std::string_view line, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (seen_.find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
        }
        return true;
    }
    const std::string& seen() const { return seen_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string seen_;
};

}  // namespace kesto::host::test
