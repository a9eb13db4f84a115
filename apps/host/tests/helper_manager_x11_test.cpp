// The helper manager with real launches of the real `kesto-host service
// helper` into this test's session on Xvfb: start, the helper's death and
// its relaunch once the back-off has passed on the manager's clock, a
// console session going and coming back, and the stop that kills it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "frame_wait.hpp"
#include "log_lines.hpp"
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

// Every thread of a process under `policy` (SCHED_FIFO, or SCHED_OTHER);
// what failed, if anything. A thread that has just ended is
// no failure.
std::optional<std::string> schedule(pid_t pid, int policy) {
    sched_param param{};
    param.sched_priority = policy == SCHED_FIFO ? 1 : 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (::sched_setscheduler(tid, policy, &param) != 0 && errno != ESRCH)
            return fmt::format("sched_setscheduler({}, {}): {}", tid,
                               policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER",
                               std::strerror(errno));
    }
    if (ec)
        return fmt::format("/proc/{}/task: {}", pid, ec.message());
    return std::nullopt;
}

// The real launcher, keeping each launched pid and each refusal; with
// `realtime`, each helper under SCHED_FIFO from its start (the threads it
// makes inherit it).
class RecordingLauncher final : public zel::platform::ProcessLauncher {
  public:
    explicit RecordingLauncher(bool realtime = false) : realtime_(realtime) {}
    std::expected<std::unique_ptr<zel::platform::ChildProcess>, zel::platform::IoError> launch(
        const zel::platform::LaunchRequest& request) override {
        auto child = real_->launch(request);
        std::lock_guard lock(mutex_);
        if (child) {
            pids_.push_back(static_cast<pid_t>((*child)->pid()));
            if (realtime_) {
                if (auto failed = schedule(pids_.back(), SCHED_FIFO))
                    refusals_.push_back(*failed);
            }
        } else {
            refusals_.push_back(zel::platform::to_text(child.error()));
        }
        return child;
    }
    std::vector<pid_t> pids() {
        std::lock_guard lock(mutex_);
        return pids_;
    }
    std::vector<std::string> refusals() {
        std::lock_guard lock(mutex_);
        return refusals_;
    }

  private:
    std::shared_ptr<zel::platform::ProcessLauncher> real_ =
        zel::platform::system_process_launcher();
    std::mutex mutex_;
    const bool realtime_;
    std::vector<pid_t> pids_;
    std::vector<std::string> refusals_;
};

// The warning a launch thread logs at the end of every launch, with its reason.
constexpr std::string_view kLaunchEnded = "auxiliar de sessão: ";

// The fields of /proc/<pid>/stat after the name, the state first; none
// once the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    const auto close = all.rfind(')');
    for (std::size_t at = close == std::string::npos ? all.size() : close + 2; at < all.size();) {
        const auto space = all.find_first_of(" \n", at);
        fields.push_back(all.substr(at, space - at));
        at = space == std::string::npos ? all.size() : space + 1;
    }
    return fields;
}

// Ended: gone, or a zombie that no one has reaped yet.
bool process_ended(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.empty() || fields[0] == "Z";
}

// What the kernel shows of a process: its state and the CPU it has had (a
// starved helper is runnable with little CPU), how an ended one ended, or
// that it is gone.
std::string process_state(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (fields.empty())
        return "gone (ended and reaped)";
    if (fields.size() < 13)
        return "unreadable";
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    std::string out = fmt::format("state {}, {:.2f} s of CPU", fields[0], cpu);
    // Field 52, the exit status in waitpid's form.
    if (fields[0] == "Z" && fields.size() >= 50) {
        const int status = std::stoi(fields[49]);
        out += WIFSIGNALED(status) ? fmt::format(", killed by signal {}", WTERMSIG(status))
                                   : fmt::format(", exited with status {}", WEXITSTATUS(status));
    }
    return out;
}

// Why no helper is there: whether it was launched (each process and its
// state, each refusal of the launcher) and the reasons the manager's launch
// threads gave when their launches ended, the newest of them last.
std::string why_no_helper(RecordingLauncher& launcher, const zel::test::LogLines& log) {
    std::string out = "what became of the launches:";
    const auto pids = launcher.pids();
    if (pids.empty())
        out += " none launched;";
    for (const pid_t pid : pids)
        out += fmt::format(" launched {}: {};", pid, process_state(pid));
    for (const auto& refusal : launcher.refusals())
        out += fmt::format(" refused: {};", refusal);
    std::string reasons;
    for (const auto& line : log.lines()) {
        if (line.find(kLaunchEnded) != std::string::npos)
            reasons += "\n  " + line.substr(0, line.find_last_not_of('\n') + 1);
    }
    out += reasons.empty() ? " no launch has ended yet (a launch waits for its helper's connection)"
                           : " the launches' ends:" + reasons;
    return out;
}

// Until a manager's first helper is up, or its first launch has ended
// without it (after `ended_before` launches of earlier managers), or every
// helper launched has ended: with the manager's clock frozen, no other comes.
bool first_helper_up(const ServiceBridge& bridge, RecordingLauncher& launcher,
                     const zel::test::LogLines& log, std::chrono::seconds limit,
                     std::size_t ended_before = 0) {
    (void)zel::test::eventually(
        [&] {
            if (bridge.helper_present() || log.count(kLaunchEnded) > ended_before)
                return true;
            const auto pids = launcher.pids();
            return !pids.empty() && std::ranges::all_of(pids, process_ended);
        },
        limit, 5ms);
    return bridge.helper_present();
}

// Nothing when this run may put processes under SCHED_FIFO, else why not.
std::optional<std::string> unmet_realtime() {
    const pid_t self = ::getpid();
    sched_param param{};
    param.sched_priority = 1;
    if (::sched_setscheduler(self, SCHED_FIFO, &param) != 0)
        return fmt::format(
            "SCHED_FIFO (for the helper and the X server, so that a loaded machine cannot "
            "hold them past the service's grace): {}",
            std::strerror(errno));
    param.sched_priority = 0;
    (void)::sched_setscheduler(self, SCHED_OTHER, &param);
    return std::nullopt;
}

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
// The wait for a manager's first helper outlasts its launch's connect
// limit, so that a launch that gave up says why.
constexpr auto kFirstHelperWait = kHelperReady + 30s;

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
    const zel::test::LogLines log;
    auto manager = manager_new(
        bridge, KESTO_HOST_BIN, std::string(kHelperArgs),
        ManagerPlatform{sessions, launcher, {}, [&] { return now.load(); }, 20ms, kConnectLimit});
    std::jthread runner([&] { manager_run(manager, ctx, std::make_shared<std::atomic<bool>>()); });
    // Whatever fails below, the manager stops and its helper goes.
    const StopOnExit stop_on_exit{events, runner};

    // Up, and capturing the session's display.
    ASSERT_TRUE(first_helper_up(bridge, *launcher, log, kFirstHelperWait))
        << why_no_helper(*launcher, log);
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
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }, kHelperReady))
        << why_no_helper(*launcher, log);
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
                           kHelperReady))
        << why_no_helper(*launcher, log);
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
        !zel::test::require_conditions(
            {zel::test::unmet_root("the service's pipe folder"), unmet_realtime()}))
        return;
    auto x = XServer::start(XServer::Kind::Xvfb);
    ASSERT_TRUE(x) << x.error();
    // The X server and every helper come before every ordinary process:
    // busy cores cannot hold a helper past the service's grace, while a
    // helper slow to let the keys go still overruns it. (A runnable helper
    // was seen to get 0.17 s of CPU in five minutes behind busy loops.)
    ASSERT_EQ(schedule((*x)->pid(), SCHED_FIFO), std::nullopt);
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
    const zel::test::LogLines log;

    enum class Way { SessionChange, ServiceStop, Sigterm, Sigkill };
    const std::pair<Way, const char*> ways[] = {{Way::SessionChange, "a session change"},
                                                {Way::ServiceStop, "the service's stop"},
                                                {Way::Sigterm, "SIGTERM of the helper"},
                                                {Way::Sigkill, "SIGKILL of the helper"}};
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        auto sessions = std::make_shared<zel::platform::FixedSessionInfo>(*me);
        auto launcher = std::make_shared<RecordingLauncher>(true);
        std::atomic<ManagerMs> now{0};
        ServiceBridge bridge{Bytes{}};
        auto status = std::make_shared<Status>();
        auto [events, receiver] = make_scm_event_queue();
        ServiceContext ctx{std::move(receiver), status};
        // The service's own grace: a helper that lets the keys go later is
        // killed first and leaves them down.
        auto manager = manager_new(bridge, KESTO_HOST_BIN, std::string(kHelperArgs),
                                   ManagerPlatform{sessions,
                                                   launcher,
                                                   {},
                                                   [&] { return now.load(); },
                                                   20ms,
                                                   kConnectLimit,
                                                   kHelperEndGrace});
        std::jthread runner(
            [&] { manager_run(manager, ctx, std::make_shared<std::atomic<bool>>()); });
        // Whatever fails below, the manager stops and its helper goes.
        const StopOnExit stop_on_exit{events, runner};
        const auto started = std::chrono::steady_clock::now();
        const std::size_t ended_before = log.count(kLaunchEnded);
        ASSERT_TRUE(first_helper_up(bridge, *launcher, log, kFirstHelperWait, ended_before))
            << why_no_helper(*launcher, log);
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

        // Every thread of the helper too, whatever made it.
        ASSERT_EQ(schedule(helper, SCHED_FIFO), std::nullopt);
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
            EXPECT_EQ(keyboard(display, client->get()), user)
                << "the helper had not let the keys go when it was gone, " << ms(gone)
                << " ms after it was asked to go: killed at the end of the service's grace of "
                << kHelperEndGrace.count() << " ms";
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
                << ", one present: " << bridge.helper_present() << "; "
                << why_no_helper(*launcher, log);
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
