#pragma once
// Plumbing shared by the tests against real headless Chromium: a network
// namespace of the test's own (unshare -rn, a veth pair 10.77.0.1/10.77.0.2
// whose ends both stay inside it, so Chromium sees an ordinary interface
// and gathers a host candidate without loopback flags or mDNS hiding), a
// tiny HTTP server for the page and the signalling, real UDP sockets, and
// the browser process itself, and the loop that drives the endpoint
// against the browser's page.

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

#include <gtest/gtest.h>

#include "required_peers.hpp"
#include "zel/rtc/address.hpp"
#include "zel/rtc/endpoint.hpp"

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

// This test binary, filtered to one test, inside a fresh namespace.
inline int rerun_in_namespace(const std::string& gtest_filter) {
    return run_self_in_namespace("--gtest_filter=" + gtest_filter);
}

// Outside the namespace: checks the peers the test needs, runs the current
// test again inside a fresh namespace and checks that run; gives false (the
// caller returns). Inside it: gives true, and the test goes on.
inline bool inside_test_namespace() {
    if (in_namespace()) {
        return true;
    }
    if (zel::test::require_peers({zel::test::missing_program("chromium"),
                                  zel::test::missing_program("unshare"),
                                  zel::test::missing_program("ip"),
                                  zel::test::missing_user_namespaces()})) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(rerun_in_namespace(std::string(info->test_suite_name()) + "." + info->name()), 0)
            << "the run inside the network namespace failed";
    }
    return false;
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

// One session of the endpoint against the browser's page.
struct BrowserRun {
    std::string_view page{};
    std::chrono::seconds deadline{60};
    // Longest wait between turns of the loop.
    std::chrono::milliseconds tick{10};
    // Called at the start of every turn (e.g. to write the next frame).
    std::function<void()> each_turn{};
    std::function<void(const Event&)> on_event{};
    // Sees every datagram the endpoint receives, before it does.
    std::function<void(const SocketAddr& from, std::span<const std::uint8_t> data)> on_datagram{};
    // When the run is over; by default once the page has reported.
    std::function<bool(const std::optional<std::string>& report)> done{};
    // Whether handle_timeout's errors count as the endpoint's failure.
    bool timeout_errors_count = false;
    // Applied to the browser's offer before the endpoint reads it.
    std::function<void(std::string& offer)> edit_offer{};
};

struct BrowserOutcome {
    std::optional<std::string> report;  // what the page posted to /result
    std::optional<Error> failure;       // the endpoint's first refusal
};

// The endpoint, with a host candidate on the namespace's address, and the
// sockets it is served on.
class BrowserPeer {
  public:
    BrowserPeer() {
        if (!sockets.ok()) {
            ADD_FAILURE() << "sockets on " << kNamespaceHost;
            return;
        }
        auto made = make_endpoint({}, WallClock::now());
        if (!made) {
            ADD_FAILURE() << to_text(made.error());
            return;
        }
        endpoint_ = std::move(*made);
        if (auto added = endpoint_->add_local_candidate(
                {CandidateType::Host, sockets.host, sockets.host, "udp"});
            !added) {
            ADD_FAILURE() << to_text(added.error());
            endpoint_.reset();
        }
    }
    bool ready() const { return endpoint_ != nullptr; }
    Endpoint& endpoint() { return *endpoint_; }

    // Starts Chromium on the page and serves it: the page, our answer to its
    // offer, its report; the endpoint over real UDP in between.
    BrowserOutcome run(const BrowserRun& run) {
        BrowserOutcome out;
        Chromium browser(sockets.url);
        if (!browser.running()) {
            ADD_FAILURE() << "chromium did not start";
            return out;
        }
        auto& ep = *endpoint_;
        const auto done = [&] { return run.done ? run.done(out.report) : out.report.has_value(); };
        const auto note = [&](const std::expected<void, Error>& r) {
            if (!r && !out.failure) {
                out.failure = r.error();
            }
        };
        const auto deadline = WallClock::now() + run.deadline;
        while (!done() && WallClock::now() < deadline) {
            auto wake = WallClock::now() + run.tick;
            if (run.each_turn) {
                run.each_turn();
            }
            while (true) {
                auto o = ep.poll_output();
                if (!o) {
                    ADD_FAILURE() << "poll_output: " << to_text(o.error());
                    return out;
                }
                if (auto* t = std::get_if<Transmit>(&*o)) {
                    sockets.send_to(t->destination, t->data);
                } else if (auto* e = std::get_if<Event>(&*o)) {
                    if (run.on_event) {
                        run.on_event(*e);
                    }
                } else {
                    wake = std::min(wake, std::get<Timeout>(*o).at);
                    break;
                }
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - WallClock::now());
            pollfd fds[2] = {{sockets.udp, POLLIN, 0}, {sockets.listener, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(std::max<long>(0, wait.count())));
            // Everything that is waiting, so that a flood cannot queue up.
            while (fds[0].revents & POLLIN) {
                std::uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                auto n = recvfrom(sockets.udp, buf, sizeof buf, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) {
                    break;
                }
                const std::span<const std::uint8_t> got(buf, static_cast<std::size_t>(n));
                if (run.on_datagram) {
                    run.on_datagram(to_socket_addr(from), got);
                }
                note(ep.handle_receive({to_socket_addr(from), sockets.host, got}, WallClock::now()));
            }
            if ((fds[1].revents & POLLIN) && !serve(ep, run, out)) {
                return out;
            }
            auto timed = ep.handle_timeout(WallClock::now());
            if (run.timeout_errors_count) {
                note(timed);
            }
        }
        return out;
    }

    TestSockets sockets;

  private:
    // One request of the page; false when our side refused the offer.
    bool serve(Endpoint& ep, const BrowserRun& run, BrowserOutcome& out) {
        int conn = accept(sockets.listener, nullptr, nullptr);
        bool ok = true;
        if (auto req = read_request(conn)) {
            if (req->method == "GET") {
                reply(conn, "text/html", run.page);
            } else if (req->path == "/offer") {
                if (run.edit_offer) {
                    run.edit_offer(req->body);
                }
                auto offer = parse_offer(req->body);
                auto answer = offer ? ep.accept_offer(*offer)
                                    : std::expected<std::string, Error>(
                                          std::unexpected(offer.error()));
                if (answer) {
                    reply(conn, "application/sdp", *answer);
                } else {
                    ADD_FAILURE() << "the browser's offer: " << to_text(answer.error());
                    ok = false;
                }
            } else if (req->path == "/result") {
                out.report = req->body;
                reply(conn, "text/plain", "");
            }
        }
        if (conn >= 0) {
            close(conn);
        }
        return ok;
    }

    std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace zel::rtc::test
