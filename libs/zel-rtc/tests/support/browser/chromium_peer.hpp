#pragma once
// What a real headless Chromium needs as a peer, with no test framework:
// a network namespace of the program's own (unshare -rn, a veth pair
// 10.77.0.1/10.77.0.2 whose ends both stay inside it, so Chromium sees an
// ordinary interface and gathers a host candidate without loopback flags
// or mDNS hiding), a tiny HTTP server for the page and the signalling, real
// UDP sockets, and the browser process itself. The demo uses it as it is;
// the tests add their harness on top (browser_harness.hpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/rtc/address.hpp"

extern char** environ;

namespace zel::rtc::test {

using WallClock = std::chrono::steady_clock;

inline constexpr const char* kNamespaceHost = "10.77.0.1";

inline bool in_namespace() {
    return std::getenv("ZEL_RTC_IN_NETNS") != nullptr;
}

// Runs this program again with `args` (no single quotes in them) inside a
// fresh namespace; gives the exit status of that run.
inline int run_self_in_namespace(const std::string& args) {
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd =
        "ZEL_RTC_IN_NETNS=1 unshare -rn sh -c 'ip link set lo up && "
        "ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
        "ip addr add 10.77.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up && "
        "ip route add default via 10.77.0.2 dev v0 && exec \"" +
        self + "\" " + args + "'";
    return std::system(cmd.c_str());
}

inline SocketAddr to_socket_addr(const sockaddr_in& a) {
    SocketAddr s{IpAddr::v4(0, 0, 0, 0), ntohs(a.sin_port)};
    std::memcpy(s.ip.octets.data(), &a.sin_addr, 4);
    return s;
}

inline sockaddr_in to_sockaddr(const SocketAddr& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    std::memcpy(&a.sin_addr, s.ip.octets.data(), 4);
    return a;
}

inline int bound_socket(int type, sockaddr_in& addr) {
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
};

// Reads one whole request (headers and a Content-Length body), or nothing.
inline std::optional<HttpRequest> read_request(int fd) {
    std::string data;
    char buf[8192];
    auto until = WallClock::now() + std::chrono::seconds(5);
    while (WallClock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) {
            continue;
        }
        std::size_t length = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
            length = std::stoul(data.substr(cl + 16));
        }
        if (data.size() < end + 4 + length) {
            continue;
        }
        HttpRequest r;
        auto sp1 = data.find(' ');
        auto sp2 = data.find(' ', sp1 + 1);
        r.method = data.substr(0, sp1);
        r.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        r.body = data.substr(end + 4, length);
        return r;
    }
    return std::nullopt;
}

inline void reply(int fd, std::string_view type, std::string_view body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    std::string all = head + std::string(body);
    (void)send(fd, all.data(), all.size(), MSG_NOSIGNAL);
}

// Headless Chromium on one page, with a profile directory of its own;
// killed and cleaned up when this goes away.
class Chromium {
  public:
    explicit Chromium(const std::string& url) {
        char dir_template[] = "/tmp/zel-rtc-chromium-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) {
            return;
        }
        dir_ = dir_template;
        std::string data_dir = "--user-data-dir=" + dir_;
        const char* argv[] = {"chromium",
                              "--headless",
                              "--no-sandbox",
                              "--disable-gpu",
                              "--disable-quic",
                              "--no-first-run",
                              "--disable-sync",
                              "--disable-background-networking",
                              "--disable-component-update",
                              "--autoplay-policy=no-user-gesture-required",
                              data_dir.c_str(),
                              url.c_str(),
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "chromium", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Chromium() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    std::string dir_;
};

// The HTTP listener and the UDP socket of the endpoint, both on the
// namespace's address.
struct TestSockets {
    int listener = -1;
    int udp = -1;
    SocketAddr host;
    std::string url;

    TestSockets() {
        sockaddr_in http_addr = to_sockaddr(*SocketAddr::parse(std::string(kNamespaceHost) + ":0"));
        sockaddr_in udp_addr = http_addr;
        listener = bound_socket(SOCK_STREAM, http_addr);
        udp = bound_socket(SOCK_DGRAM, udp_addr);
        if (listener >= 0 && listen(listener, 8) != 0) {
            close(listener);
            listener = -1;
        }
        host = to_socket_addr(udp_addr);
        url = "http://" + std::string(kNamespaceHost) + ":" +
              std::to_string(ntohs(http_addr.sin_port)) + "/";
    }
    ~TestSockets() {
        if (udp >= 0) {
            close(udp);
        }
        if (listener >= 0) {
            close(listener);
        }
    }
    TestSockets(const TestSockets&) = delete;
    TestSockets& operator=(const TestSockets&) = delete;
    bool ok() const { return listener >= 0 && udp >= 0; }

    void send_to(const SocketAddr& destination, std::span<const std::uint8_t> data) const {
        auto to = to_sockaddr(destination);
        (void)sendto(udp, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

// A test page: the browser makes a peer connection (`setup` adds its
// transceivers and channels to `pc`), gathers, posts its offer to /offer,
// applies our answer, runs `after_answer` (which sets `result`) and posts
// `result` to /result; an exception on the way is reported as "error ...".
inline std::string browser_page(std::string_view setup, std::string_view after_answer) {
    std::string page = R"(<!doctype html><html><body><script>
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
)";
    page += setup;
    page += R"(
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => { if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 3000); });
  const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
  let result;
  try {
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
)";
    page += after_answer;
    page += R"(
  } catch (e) { result = 'error ' + e; }
  await fetch('/result', {method: 'POST', body: result});
})();
</script></body></html>)";
    return page;
}

}  // namespace zel::rtc::test
