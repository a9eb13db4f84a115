// The systemd dispatcher for real: a notify socket of the test's own stands
// in for systemd, and the stop is a real SIGTERM (or SIGINT) to the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

TEST(SystemdDispatcherStart, OutsideAServiceManagerItRefusesToStart) {
    ::unsetenv("NOTIFY_SOCKET");
    bool ran_main = false;
    auto dispatcher = systemd_service_dispatcher();
    auto ran = dispatcher->run("KestoHost", [&] { ran_main = true; });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "IO error in winapi call");
    EXPECT_FALSE(ran_main);
}

}  // namespace
}  // namespace zel::platform
