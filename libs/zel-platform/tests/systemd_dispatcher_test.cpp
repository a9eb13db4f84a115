// The systemd dispatcher for real: a notify socket of the test's own stands
// in for systemd, and the stop is a real SIGTERM (or SIGINT) to the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "required_peers.hpp"
#include "zel/platform/fakes/notify_socket.hpp"
#include "zel/platform/service_control.hpp"

namespace zel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fakes::NotifySocket;

struct ServiceRun {
    std::unique_ptr<ServiceDispatcher> dispatcher = systemd_service_dispatcher();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> controls;

    // Registers, reports running, waits for a stop control, reports stopping.
    std::function<void()> service_main() {
        return [this] {
            auto status = dispatcher->register_control_handler("KestoHost", [this](std::uint32_t code,
                                                                                    std::uint32_t event) {
                std::lock_guard lock(mutex);
                controls.emplace_back(code, event);
                changed.notify_all();
                return 0u;
            });
            ASSERT_TRUE(status.has_value());
            ServiceStatus running;
            running.current_state = service_state::running;
            ASSERT_TRUE((*status)->set_status(running).has_value());
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 30s, [&] { return !controls.empty(); });
            lock.unlock();
            ServiceStatus stopping;
            stopping.current_state = service_state::stop_pending;
            stopping.wait_hint_ms = 20000;
            (void)(*status)->set_status(stopping);
        };
    }
};

class SystemdDispatcher : public ::testing::TestWithParam<int> {};

TEST_P(SystemdDispatcher, ASignalStopsTheServiceAfterItsReadyReport) {
    NotifySocket systemd;
    ServiceRun run;
    std::optional<std::string> ready;
    std::jthread manager([&] {
        ready = systemd.next();
        if (ready) ::kill(::getpid(), GetParam());
    });
    auto ran = run.dispatcher->run("KestoHost", run.service_main());
    manager.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ready, "READY=1\nSTATUS=Running");
    EXPECT_EQ(systemd.next(), "STOPPING=1\nSTATUS=StopPending\nEXTEND_TIMEOUT_USEC=20000000");
    ASSERT_EQ(run.controls.size(), 1u);
    EXPECT_EQ(run.controls[0], (std::pair<std::uint32_t, std::uint32_t>{service_control::stop, 0}));

    // The handlers are gone again: the signal's own action is back.
    struct sigaction now {};
    ::sigaction(GetParam(), nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, SystemdDispatcher, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return info.param == SIGTERM  ? std::string("SIGTERM")
                                    : info.param == SIGINT ? std::string("SIGINT")
                                                           : "signal_" + std::to_string(info.param);
                         });

TEST(SystemdDispatcherStart, AStopBeforeTheHandlerIsHeldForIt) {
    NotifySocket systemd;
    ServiceRun run;
    auto ran = run.dispatcher->run("KestoHost", [&] {
        // Sent before the handler exists: whether the dispatcher reads it
        // before or after the registration, it must reach the handler.
        ::kill(::getpid(), SIGTERM);
        run.service_main()();
    });
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(run.controls.size(), 1u);
    EXPECT_EQ(run.controls[0].first, service_control::stop);
}

// Session notices as logind gives them: a descriptor that turns readable.
class EventWatch final : public SessionWatch {
  public:
    explicit EventWatch(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    short events() const override { return POLLIN; }
    void flush() override {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
    }

  private:
    int fd_;
};

TEST(SystemdDispatcherStart, SessionNoticesBecomeSessionChangesAndStopStillEnds) {
    NotifySocket systemd;
    const int notices = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(notices, 0);
    ServiceRun run;
    run.dispatcher = systemd_service_dispatcher(
        {.session_watch = [notices] { return std::make_unique<EventWatch>(notices); }});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    auto ran = run.dispatcher->run("KestoHost", [&] {
        std::mutex mutex;
        std::condition_variable changed;
        auto status = run.dispatcher->register_control_handler("KestoHost", [&](std::uint32_t code, std::uint32_t e) {
            std::lock_guard lock(mutex);
            seen.emplace_back(code, e);
            changed.notify_all();
            return 0u;
        });
        ASSERT_TRUE(status.has_value());
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(notices, &one, sizeof one), 8);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !seen.empty(); }));
        lock.unlock();
        ::kill(::getpid(), SIGTERM);
        lock.lock();
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return seen.size() == 2; }));
    });
    ::close(notices);
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::uint32_t, std::uint32_t>{service_control::session_change,
                                                                 session_change_reason::console_connect}));
    EXPECT_EQ(seen[1].first, service_control::stop);
}

bool write_file(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// `body` in a child with user and mount namespaces of its own and a fresh
// /run, which holds /run/systemd/system (what systemd as PID 1 makes) when
// `systemd_booted`; what it said, or why the child could not be made.
std::expected<std::string, std::string> with_own_run(bool systemd_booted,
                                                     const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe"));
    const pid_t child = ::fork();
    if (child < 0)
        return std::unexpected(std::string("fork"));
    if (child == 0) {
        ::close(out[0]);
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        std::string said;
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
            !write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            (systemd_booted &&
             (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/system", 0755) != 0)))
            said = fmt::format("-{}", std::strerror(errno));
        else
            said = "+" + body();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (said.empty())
        return std::unexpected(fmt::format("the child died (status {:#x})", status));
    if (said[0] == '-')
        return std::unexpected(said.substr(1));
    return said.substr(1);
}

// Not started by a service manager, the dispatcher starts nothing. Where
// systemd runs as PID 1 that is all there is to it; where it does not, no
// service manager can start the service, and the text says so.
TEST(SystemdDispatcherStart, OutsideAServiceManagerItRefusesToStart) {
    const struct {
        const char* name;
        bool systemd_booted;
        std::string_view text;
    } cases[] = {
        {"systemd as PID 1", true, "IO error in winapi call"},
        {"no systemd", false,
         "gerenciador de serviços (systemd) inacessível: é preciso um sistema iniciado pelo "
         "systemd (PID 1), com o barramento do sistema (D-Bus)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = with_own_run(c.systemd_booted, [] {
            ::unsetenv("NOTIFY_SOCKET");
            bool ran_main = false;
            auto ran = systemd_service_dispatcher()->run("KestoHost", [&] { ran_main = true; });
            return (ran ? std::string("started") : ran.error()) + (ran_main ? " (main ran)" : "");
        });
        if (!zel::test::require_conditions(
                {said ? std::nullopt
                      : std::optional<std::string>("user and mount namespaces: " + said.error())}))
            return;
        EXPECT_EQ(*said, c.text);
    }
}

}  // namespace
}  // namespace zel::platform
