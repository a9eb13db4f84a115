// The helper manager with real launches of the real `kesto-host service
// helper` into this test's session on Xvfb: start, the helper's death and
// its relaunch once the back-off has passed on the manager's clock, a
// console session going and coming back, and the stop that kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "frame_wait.hpp"
#include "required_peers.hpp"
#include "x_server.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/winsvc/win/manager/helper_manager.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using namespace zel::winsvc;
using namespace zel::ipc;
using namespace zel::hub;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
// Longer than this machine's kernel leaves a runnable process without CPU
// under load (64-147 s seen for a helper, more than 180 s for a killed one
// to go), under the tests' limit of 1200 s.
constexpr auto kDeadline = 300s;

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
    std::shared_ptr<zel::platform::ProcessLauncher> real_ =
        zel::platform::system_process_launcher();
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
bool eventually(Pred done, std::chrono::seconds limit = kDeadline) {
    return zel::test::eventually(done, limit, 5ms);
}
// A helper serves only once its windows are up, and on a loaded machine
// its fonts alone can take a minute.
constexpr auto kHelperReady = 300s;
// The manager's clock is the test's, so a launch that failed waits for it
// for good: each helper may take as long to connect as to get ready.
constexpr auto kConnectLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kHelperReady);

// A manager that a failed assertion leaves running is stopped, and its
// helper goes, before the test's objects do.
struct StopOnExit {
    ScmEventQueue::Sender& events;
    std::jthread& runner;
    ~StopOnExit() {
        if (runner.joinable()) {
            events.try_send(ScmEvent::Stop);
            runner.join();
        }
    }
};

// Gone for good: ended and reaped.
bool process_gone(pid_t pid) {
    return !std::filesystem::exists(fmt::format("/proc/{}", pid));
}

TEST(HelperManagerOnX, KeepsTheRealHelperAliveAcrossDeathAndSessionChangesAndKillsItOnStop) {
    if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}) ||
        !zel::test::require_conditions({zel::test::unmet_root("the service's pipe folder")}))
        return;
    auto x = XServer::start(XServer::Kind::Xvfb);
    ASSERT_TRUE(x) << x.error();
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
    auto manager = manager_new(
        bridge, KESTO_HOST_BIN, std::string(kHelperArgs),
        ManagerPlatform{sessions, launcher, {}, [&] { return now.load(); }, 20ms, kConnectLimit});
    std::jthread runner([&] { manager_run(manager, ctx, std::make_shared<std::atomic<bool>>()); });
    // Whatever fails below, the manager stops and its helper goes.
    const StopOnExit stop_on_exit{events, runner};

    // Up, and capturing the session's display.
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }, kHelperReady));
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
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }, kHelperReady));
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
    ASSERT_TRUE(eventually([&] { return bridge.helper_present() && launcher->pids().size() == 3; },
                           kHelperReady));
    const pid_t third = launcher->pids().at(2);

    events.try_send(ScmEvent::Stop);
    runner.join();
    EXPECT_EQ(status->stop_pending.load(), 1);
    EXPECT_TRUE(process_gone(third));
    EXPECT_FALSE(bridge.helper_present());
}

// The user's keyboard as `xset q` shows it (the global autorepeat, its
// delay and rate, every key's bit) and the keys the server holds down.
struct Keyboard {
    std::string control;
    std::array<std::uint8_t, 32> down{};
    friend bool operator==(const Keyboard&, const Keyboard&) = default;
};
void PrintTo(const Keyboard& k, std::ostream* os) {
    *os << k.control << "down:";
    for (int key = 0; key < 256; ++key)
        if (k.down[static_cast<std::size_t>(key / 8)] & (1u << (key % 8)))
            *os << ' ' << key;
}

Keyboard keyboard(const std::string& display, xcb_connection_t* c) {
    Keyboard out;
    out.control = zel::testsupport::xset_keyboard_control(display);
    if (auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        std::copy(std::begin(r->keys), std::end(r->keys), out.down.begin());
        std::free(r);
    }
    return out;
}

// The same without a program: every key's autorepeat bit and the keys
// down, cheap enough to poll.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> bits(xcb_connection_t* c) {
    std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> out{};
    if (auto* r = xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr)) {
        std::copy(std::begin(r->auto_repeats), std::end(r->auto_repeats), out.first.begin());
        std::free(r);
    }
    if (auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        std::copy(std::begin(r->keys), std::end(r->keys), out.second.begin());
        std::free(r);
    }
    return out;
}

bool key_down(const Keyboard& k, std::uint8_t keycode) {
    return (k.down[keycode / 8] & (1u << (keycode % 8))) != 0;
}

// The operator holds the arrow and A through the real helper when the
// helper goes, by each way it can go: its keys go up and the user's
// autorepeat is back, at once, or (after a kill, which nothing catches) at
// the next helper's start. One server without resets for all of them, so
// nothing one leaves behind is hidden from the next.
TEST(HelperManagerOnX, KeysTheOperatorHoldsGoUpWithTheUsersAutorepeatWhenTheHelperGoes) {
    if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}) ||
        !zel::test::require_conditions({zel::test::unmet_root("the service's pipe folder")}))
        return;
    auto x = XServer::start(XServer::Kind::Xvfb);
    ASSERT_TRUE(x) << x.error();
    const std::string display = (*x)->display();
    auto client = XClient::connect(display);
    ASSERT_TRUE(client) << client.error();
    auto me = zel::platform::own_session_user(display);
    ASSERT_TRUE(me) << zel::platform::to_text(me.error());
    const Keyboard user = keyboard(display, client->get());
    const auto user_bits = bits(client->get());
    ASSERT_NE(user.control.find("auto repeat:  on"), std::string::npos) << user.control;
    constexpr std::uint8_t arrow_up = 111;
    constexpr std::uint8_t key_a = 38;

    enum class Way { SessionChange, ServiceStop, Sigterm, Sigkill };
    const std::pair<Way, const char*> ways[] = {{Way::SessionChange, "a session change"},
                                                {Way::ServiceStop, "the service's stop"},
                                                {Way::Sigterm, "SIGTERM of the helper"},
                                                {Way::Sigkill, "SIGKILL of the helper"}};
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        auto sessions = std::make_shared<zel::platform::FixedSessionInfo>(*me);
        auto launcher = std::make_shared<RecordingLauncher>();
        std::atomic<ManagerMs> now{0};
        ServiceBridge bridge{Bytes{}};
        auto status = std::make_shared<Status>();
        auto [events, receiver] = make_scm_event_queue();
        ServiceContext ctx{std::move(receiver), status};
        // A helper the kernel leaves without CPU past the service's grace
        // is killed before it lets the keys up, which the next helper then
        // mends (the SIGKILL case): here each gets the grace it needs, so
        // that its own release is what the test sees. The figures say how
        // long it took.
        auto manager = manager_new(bridge, KESTO_HOST_BIN, std::string(kHelperArgs),
                                   ManagerPlatform{sessions,
                                                   launcher,
                                                   {},
                                                   [&] { return now.load(); },
                                                   20ms,
                                                   kConnectLimit,
                                                   kConnectLimit});
        std::jthread runner(
            [&] { manager_run(manager, ctx, std::make_shared<std::atomic<bool>>()); });
        // Whatever fails below, the manager stops and its helper goes.
        const StopOnExit stop_on_exit{events, runner};
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }, kHelperReady));
        std::cout << "[ figure ] " << name << ": helper up after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms\n";
        const pid_t helper = launcher->pids().at(0);

        auto input = bridge.open_input();
        ASSERT_TRUE(input) << input.error();
        (*input)->input(zel::agent_core::input::Key{true, "ArrowUp"});
        (*input)->input(zel::agent_core::input::Key{true, "KeyA"});
        // Polled through the connection: a program a turn would load the
        // machine more than the helper it waits for.
        ASSERT_TRUE(eventually(
            [&] {
                const auto [repeats, down] = bits(client->get());
                const auto on = [](const auto& set, std::uint8_t k) {
                    return (set[k / 8] & (1u << (k % 8))) != 0;
                };
                return on(down, arrow_up) && on(down, key_a) && !on(repeats, arrow_up) &&
                       !on(repeats, key_a);
            },
            kHelperReady))
            << "the helper never held the keys";

        const auto asked = std::chrono::steady_clock::now();
        if (way == Way::SessionChange) {
            sessions->set_active(me->session + 1);
            events.try_send(ScmEvent::SessionChange);
        } else if (way == Way::ServiceStop) {
            events.try_send(ScmEvent::Stop);
        } else {
            ASSERT_EQ(::kill(helper, way == Way::Sigterm ? SIGTERM : SIGKILL), 0);
        }
        // When the keys were the user's again, and when the helper was gone.
        std::optional<std::chrono::steady_clock::time_point> mended;
        ASSERT_TRUE(eventually(
            [&] {
                if (!mended && bits(client->get()) == user_bits)
                    mended = std::chrono::steady_clock::now();
                return process_gone(helper);
            },
            kHelperReady));
        const auto gone = std::chrono::steady_clock::now();
        if (way == Way::ServiceStop)
            runner.join();
        if (way != Way::Sigkill) {
            const auto ms = [&](auto t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count();
            };
            std::cout << "[ figure ] " << name << ": keys and bits the user's after "
                      << (mended ? ms(*mended) : -1) << " ms, helper gone after " << ms(gone)
                      << " ms (the service's grace " << kHelperEndGrace.count() << " ms)\n";
            EXPECT_EQ(keyboard(display, client->get()), user);
        } else {
            // What the kill leaves until the next helper starts.
            const Keyboard left = keyboard(display, client->get());
            EXPECT_TRUE(key_down(left, arrow_up) && key_down(left, key_a));
            EXPECT_NE(left.control, user.control);
            now = 2000;  // past the back-off
            ASSERT_TRUE(eventually([&] { return launcher->pids().size() >= 2; }, kHelperReady));
            // The clock is the test's: a relaunch that came to nothing (a
            // helper left without CPU past its connect limit, then killed)
            // is tried again only once the clock passes the next back-off.
            auto moved = std::chrono::steady_clock::now();
            EXPECT_TRUE(eventually(
                [&] {
                    if (!bridge.helper_present() && process_gone(launcher->pids().back()) &&
                        std::chrono::steady_clock::now() - moved > 20s) {
                        now = now.load() + 61000;
                        moved = std::chrono::steady_clock::now();
                    }
                    return bits(client->get()) == user_bits;
                },
                kHelperReady))
                << "helpers launched: " << launcher->pids().size()
                << ", one present: " << bridge.helper_present();
            EXPECT_EQ(keyboard(display, client->get()), user);
        }
        input->reset();
        if (runner.joinable()) {
            events.try_send(ScmEvent::Stop);
            runner.join();
        }
        EXPECT_EQ(keyboard(display, client->get()), user);
    }
}

}  // namespace
}  // namespace kesto::host
