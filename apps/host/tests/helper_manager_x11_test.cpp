// The helper manager with real launches of the real `kesto-host service
// helper` into this test's session on Xvfb: start, the helper's death and
// its relaunch once the back-off has passed on the manager's clock, a
// console session going and coming back, and the stop that kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_wait.hpp"
#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/winsvc/win/manager/helper_manager.hpp"
#include "eventually.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using namespace zel::winsvc;
using namespace zel::ipc;
using namespace zel::hub;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
constexpr auto kDeadline = 60s;

// The real launcher, keeping each launched pid.
class RecordingLauncher final : public zel::platform::ProcessLauncher {
  public:
    std::expected<std::unique_ptr<zel::platform::ChildProcess>, zel::platform::IoError> launch(
        const zel::platform::LaunchRequest& request) override {
        auto child = real_->launch(request);
        if (child) {
            std::lock_guard lock(mutex_);
            pids_.push_back(static_cast<pid_t>((*child)->pid()));
        }
        return child;
    }
    std::vector<pid_t> pids() {
        std::lock_guard lock(mutex_);
        return pids_;
    }

  private:
    std::shared_ptr<zel::platform::ProcessLauncher> real_ = zel::platform::system_process_launcher();
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

class Status final : public zel::platform::ServiceStatusHandle {
  public:
    std::expected<void, std::string> set_status(const zel::platform::ServiceStatus& s) override {
        if (s.current_state == zel::platform::service_state::running)
            ++running;
        if (s.current_state == zel::platform::service_state::stop_pending)
            ++stop_pending;
        return {};
    }
    std::atomic<int> running{0};
    std::atomic<int> stop_pending{0};
};

template <class Pred>
bool eventually(Pred done) {
    return zel::test::eventually(done, kDeadline, 5ms);
}

// Gone for good: ended and reaped.
bool process_gone(pid_t pid) {
    return !std::filesystem::exists(fmt::format("/proc/{}", pid));
}

TEST(HelperManagerOnX, KeepsTheRealHelperAliveAcrossDeathAndSessionChangesAndKillsItOnStop) {
    auto x = XServer::start(XServer::Kind::Xvfb);
    if (!zel::test::require_peers(
            {x ? std::nullopt : std::optional(x.error()),
             ::geteuid() == 0 ? std::nullopt
                              : std::optional<std::string>("root (the service's pipe folder)")}))
        return;
    auto client = XClient::connect((*x)->display());
    ASSERT_TRUE(client) << client.error();
    auto me = zel::platform::own_session_user((*x)->display());
    ASSERT_TRUE(me) << zel::platform::to_text(me.error());
    auto sessions = std::make_shared<zel::platform::FixedSessionInfo>(*me);
    auto launcher = std::make_shared<RecordingLauncher>();
    std::atomic<ManagerMs> now{0};
    ServiceBridge bridge{Bytes{}};
    auto status = std::make_shared<Status>();
    auto [events, receiver] = make_scm_event_queue();
    ServiceContext ctx{std::move(receiver), status};
    auto manager = manager_new(bridge, KESTO_HOST_BIN, std::string(kHelperArgs),
                               ManagerPlatform{sessions, launcher, {}, [&] { return now.load(); },
                                               20ms, kHelperConnectLimit});
    std::jthread runner([&] { manager_run(manager, ctx, std::make_shared<std::atomic<bool>>()); });

    // Up, and capturing the session's display.
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }));
    EXPECT_EQ(status->running.load(), 1);
    {
        auto frames = bridge.start_capture();
        ASSERT_TRUE(frames) << frames.error();
        client->fill(10, 10, 50, 50, 0x336699u);
        client->sync();
        const auto unit = testing::next_unit(**frames, kDeadline);
        EXPECT_TRUE(unit.keyframe);
        EXPECT_FALSE(unit.data.empty());
    }

    // Its death: no new helper until the clock passes the back-off.
    const pid_t first = launcher->pids().at(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !bridge.helper_present(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(launcher->pids().size(), 1u);
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    now = 1000;
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }));
    ASSERT_EQ(launcher->pids().size(), 2u);
    const pid_t second = launcher->pids().at(1);

    // No console session: the helper goes and none comes; then it returns.
    sessions->set_active(std::nullopt);
    events.try_send(ScmEvent::SessionChange);
    ASSERT_TRUE(eventually([&] { return process_gone(second); }));
    now = 200000;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(launcher->pids().size(), 2u);
    sessions->set_active(me->session);
    events.try_send(ScmEvent::SessionChange);
    ASSERT_TRUE(eventually([&] { return bridge.helper_present() && launcher->pids().size() == 3; }));
    const pid_t third = launcher->pids().at(2);

    events.try_send(ScmEvent::Stop);
    runner.join();
    EXPECT_EQ(status->stop_pending.load(), 1);
    EXPECT_TRUE(process_gone(third));
    EXPECT_FALSE(bridge.helper_present());
}

}  // namespace
}  // namespace kesto::host
