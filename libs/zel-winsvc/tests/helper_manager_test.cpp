// The helper manager and its launches over a launcher that starts nothing:
// the launched "process" has this test's pid, so the test itself reads the
// bootstrap, connects and authenticates as the helper would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "eventually.hpp"
#include "log_lines.hpp"
#include "zel/base/log.hpp"
#include "zel/ipc/bootstrap.hpp"
#include "zel/ipc/handshake.hpp"
#include "zel/platform/fakes/fake_process_launcher.hpp"
#include "zel/winsvc/win/manager/helper_launch.hpp"
#include "zel/winsvc/win/manager/helper_manager.hpp"

namespace zel::winsvc {
namespace {

using namespace ipc;
using namespace hub;

using namespace std::chrono_literals;
using platform::fakes::FakeProcessLauncher;
constexpr auto kDeadline = 30s;

using Lines = zel::test::LogLines;

class Reports final : public zel::platform::ServiceStatusHandle {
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
    return zel::test::eventually(done, kDeadline, 2ms);
}

class Manager : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short: a socket's path has little room.
        static int n = 0;
        dir = std::filesystem::temp_directory_path() / fmt::format("km-{}-{}", ::getpid(), ++n);
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        pipes = {dir, ::geteuid()};
        auto user = platform::own_session_user(":99");
        ASSERT_TRUE(user) << platform::to_text(user.error());
        me = *user;
        sessions = std::make_shared<platform::FixedSessionInfo>(me);
        launcher = std::make_shared<FakeProcessLauncher>();
    }
    void TearDown() override {
        stop();
        std::filesystem::remove_all(dir);
    }

    ManagerPlatform platform_for_test() {
        return ManagerPlatform{sessions, launcher,     pipes, [this] { return now.load(); },
                               10ms,     connect_limit};
    }
    void start() {
        auto [tx, rx] = make_scm_event_queue();
        events.emplace(std::move(tx));
        ctx.events = std::move(rx);
        ctx.status = status;
        manager.emplace(manager_new(bridge, "/opt/kesto/kesto-host", std::string(kHelperArgs),
                                    platform_for_test()));
        runner = std::jthread([this] {
            manager_run(*manager, ctx, stop_flag,
                        [this] { helper_there_before_stop = bridge.helper_present(); });
        });
    }
    void stop() {
        if (events) {
            events->try_send(ScmEvent::Stop);
            runner.join();
            events.reset();
        }
    }
    // Plays the helper of launch n: its bootstrap on a pipe, then the
    // helper's own connect step.
    std::expected<IpcHalves, std::string> connect_as_helper(const FakeProcessLauncher::Launch& l) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], l.stdin_text.data(), l.stdin_text.size()),
                  static_cast<ssize_t>(l.stdin_text.size()));
        ::close(fds[1]);
        auto halves = helper_connect(fds[0], pipes);
        ::close(fds[0]);
        if (halves)
            l.child->on_terminate(
                [pipe = halves->reader.pipe()] { platform::pipe_shutdown(pipe); });
        return halves;
    }

    std::filesystem::path dir;
    platform::PipeNamespace pipes;
    platform::SessionUser me;
    std::shared_ptr<platform::FixedSessionInfo> sessions;
    std::shared_ptr<FakeProcessLauncher> launcher;
    std::atomic<ManagerMs> now{0};
    std::chrono::milliseconds connect_limit = kHelperConnectLimit;
    ServiceBridge bridge{Bytes{}};
    std::shared_ptr<Reports> status = std::make_shared<Reports>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<ScmEventQueue::Sender> events;
    ServiceContext ctx{make_scm_event_queue().second, nullptr};
    std::optional<HelperManager> manager;
    std::jthread runner;
    Lines lines;
    std::optional<bool> helper_there_before_stop;
};

TEST_F(Manager, LaunchesAuthenticatesRelaunchesAfterTheBackoffAndStops) {
    start();
    auto first = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request.exe, "/opt/kesto/kesto-host");
    EXPECT_EQ(first->request.args, (std::vector<std::string>{"service", "helper"}));
    EXPECT_EQ(first->request.user, me);
    // The bootstrap: compact, in member order, a fresh pipe and a secret.
    const std::string prefix = R"({"v":1,"pipe":"\\\\.\\pipe\\kesto-host-)";
    EXPECT_EQ(first->stdin_text.rfind(prefix, 0), 0u) << first->stdin_text;
    auto boot =
        bootstrap_deserialize({reinterpret_cast<const std::uint8_t*>(first->stdin_text.data()),
                               first->stdin_text.size()});
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->session, me.session);
    EXPECT_NE(first->stdin_text.find(fmt::format(R"("secret":"{}")", secret_to_hex(boot->secret))),
              std::string::npos);
    EXPECT_EQ(status->running.load(), 1);

    auto helper = connect_as_helper(*first);
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE(lines.wait_for("auxiliar de sessão autenticado"));
    EXPECT_TRUE(eventually([&] { return bridge.helper_present(); }));

    // The helper goes: a relaunch only once its one-second back-off is over.
    platform::pipe_shutdown(helper->reader.pipe());
    ASSERT_TRUE(lines.wait_for("auxiliar de sessão: auxiliar desconectou"));
    EXPECT_TRUE(eventually([&] { return first->child->terminations > 0; }));
    std::this_thread::sleep_for(100ms);  // ticks pass on a still clock
    EXPECT_EQ(launcher->count(), 1u);
    now = 1000;
    auto second = launcher->wait_launch(1, kDeadline);
    ASSERT_TRUE(second);
    EXPECT_NE(second->stdin_text, first->stdin_text);  // fresh pipe and secret
    auto again = connect_as_helper(*second);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(eventually([&] { return lines.count("auxiliar de sessão autenticado") == 2; }));

    stop();
    EXPECT_EQ(status->stop_pending.load(), 1);
    // The service's last word to the helper comes while it is still there;
    // then it is asked to end before it is killed.
    EXPECT_EQ(helper_there_before_stop, std::optional<bool>(true));
    EXPECT_GT(second->child->end_requests.load(), 0);
    EXPECT_GT(first->child->end_requests.load(), 0);
    EXPECT_GT(second->child->terminations.load(), 0);
    EXPECT_TRUE(second->child->released.load());
    EXPECT_FALSE(bridge.helper_present());
}

TEST_F(Manager, ASessionChangeReplacesTheHelperAndNoSessionLeavesNone) {
    start();
    auto first = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(first);
    auto helper = connect_as_helper(*first);
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }));

    sessions->set_active(std::nullopt);
    events->try_send(ScmEvent::SessionChange);
    EXPECT_TRUE(eventually([&] { return first->child->released.load(); }));
    now = 120000;  // no back-off holds anything: there is no session
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launcher->count(), 1u);

    sessions->set_active(me.session);
    events->try_send(ScmEvent::SessionChange);
    EXPECT_TRUE(launcher->wait_launch(1, kDeadline));
}

TEST_F(Manager, AClientThatIsNotTheLaunchedProcessIsRefused) {
    launcher->pid = 1;  // the launched process is not this test
    start();
    auto first = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(first);
    auto helper = connect_as_helper(*first);
    EXPECT_FALSE(helper);
    EXPECT_TRUE(lines.wait_for(
        "auxiliar de sessão: aperto de mão recusado: cliente do pipe não é o auxiliar lançado"));
    EXPECT_TRUE(eventually([&] { return first->child->released.load(); }));
    EXPECT_FALSE(bridge.helper_present());
}

TEST_F(Manager, AHelperThatNeverConnectsTimesOutAndIsKilled) {
    connect_limit = 300ms;
    start();
    auto first = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(first);
    EXPECT_TRUE(lines.wait_for("auxiliar de sessão: conexão: auxiliar não conectou no prazo"));
    EXPECT_TRUE(eventually([&] { return first->child->released.load(); }));
}

TEST_F(Manager, LaunchAndUserFailuresAreLoggedAndRetried) {
    launcher->fail_with = platform::IoError::os(ENOENT);
    start();
    EXPECT_TRUE(lines.wait_for("auxiliar de sessão: lançamento: No such file or directory"));
    // Whenever the failure is seen, a later clock lets the retry come.
    EXPECT_TRUE(eventually([&] {
        now += 1000;
        return lines.count("lançamento:") >= 2;
    }));
    stop();

    // A session in which nobody is logged on.
    auto other = me;
    other.session = me.session + 1;
    sessions = std::make_shared<platform::FixedSessionInfo>(other);
    sessions->set_active(me.session);
    launcher->fail_with.reset();
    start();
    EXPECT_TRUE(
        lines.wait_for("auxiliar de sessão: token do usuário: sessão sem usuário conectado"));
    EXPECT_EQ(launcher->count(), 0u);
}

TEST_F(Manager, KillTerminatesAHelperWhoseGoodbyeCannotBeWritten) {
    start();
    auto first = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(first);
    auto helper = connect_as_helper(*first);
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE(eventually([&] { return bridge.helper_present(); }));
    // The helper stops reading; a writer fills the pipe and blocks in it,
    // holding the connection's writer.
    std::jthread writer([this] {
        for (int i = 0; i < 64; ++i)
            if (!bridge.send(msg::Clipboard{Bytes(1 << 20, 0x41)}))
                return;
    });
    std::this_thread::sleep_for(200ms);
    stop();
    EXPECT_GT(first->child->terminations.load(), 0);
    EXPECT_TRUE(first->child->released.load());
}

TEST_F(Manager, ALaunchVoidedBeforeItsProcessIsPublishedEndsThatProcess) {
    auto reports = std::make_shared<LaunchReports>();
    auto processes = std::make_shared<ProcessSlot>();
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    helper_launch_and_connect(
        LaunchParams{reports, "/opt/kesto/kesto-host", std::string(kHelperArgs), bridge, processes,
                     generation, 0, me.session, sessions, launcher, pipes, connect_limit});
    auto l = launcher->wait_launch(0, kDeadline);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->child->released.load());
    EXPECT_EQ(processes->process, nullptr);
    EXPECT_EQ(lines.count("auxiliar de sessão: cancelado"), 1);
    EXPECT_EQ(reports->drain(), (std::deque<LaunchReport>{{LaunchReport::Kind::Down, 0}}));
}

}  // namespace
}  // namespace zel::winsvc
