// Installation and removal over a service control manager in memory: the
// order of the steps, each step's error text, and the status wait on a
// clock the test drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel/platform/fakes/fake_service_manager.hpp"
#include "zel/winsvc/service_install.hpp"

namespace zel::winsvc {
namespace {

using namespace std::chrono_literals;
using platform::fakes::FakeScmService;
using platform::fakes::FakeServiceManager;
namespace state = platform::service_state;

// Runs install, uninstall, start and stop against a fake manager that logs the name of each call
// and can be told to fail any of them by that name. Tests set up `scm.state`, call one function,
// then compare the call log, the stored configuration and the error text. Waiting goes through
// this clock, whose sleep only moves `t` forward and counts, so a timeout of 30 seconds takes no
// real time. The poll limits below follow from pauses of 250 ms.
class FakeWaitClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() override { return t; }
    void sleep(std::chrono::milliseconds pause) override {
        t += pause;
        ++sleeps;
    }
    std::chrono::steady_clock::time_point t{};
    int sleeps = 0;
};

// An argument is quoted only if it is empty or holds a space, tab, newline, vertical tab or quote.
// Backslashes matter only before a quote: in a\"b the single one becomes 2 * 1 + 1 = 3, the last
// of which escapes the quote. At the end of a quoted argument they double, or the last one would
// escape the closing quote.
TEST(WindowsCommandLine, QuotesOnlyWhereTheRuleSays) {
    const std::pair<std::string, std::string> table[] = {
        {R"(C:\KESTO\kesto-host.exe)", R"(C:\KESTO\kesto-host.exe)"},
        {R"(C:\Program Files\KESTO\kesto-host.exe)", R"("C:\Program Files\KESTO\kesto-host.exe")"},
        {"", R"("")"},
        {"a\tb", "\"a\tb\""},
        {"a\nb", "\"a\nb\""},
        {"a\vb", "\"a\vb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},       // n backslashes before a quote: 2n+1
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},  // at the end: 2n
        {R"(C:\dir with space\\)", R"("C:\dir with space\\\\")"},
        {R"(a\b c)", R"("a\b c")"},        // inner backslashes stay
        {R"(\\?\C:\KESTO\host.json)", R"(\\?\C:\KESTO\host.json)"},
        {"no\\quote\\", "no\\quote\\"},   // bare: nothing doubles
    };
    for (const auto& [in, out] : table) EXPECT_EQ(quote_windows_argument(in), out) << in;

    // Each part is quoted on its own and the results are joined with one space. Only the first
    // part holds a space, so only it gets quotes.
    const std::vector<std::string> parts = {R"(C:\Program Files\KESTO\kesto-host.exe)", "service", "run", "--config",
                                            R"(\\?\C:\ProgramData\KESTO\Host\host.json)"};
    EXPECT_EQ(windows_command_line(parts),
              R"("C:\Program Files\KESTO\kesto-host.exe" service run --config \\?\C:\ProgramData\KESTO\Host\host.json)");
}

TEST(RequiredPrivileges, AreFourNulTerminatedNamesAndAClosingNul) {
    using namespace std::string_literals;
    // The `s` suffix keeps the embedded NULs, where a plain C string would end at the first one.
    // Of the two NULs at the end, one ends the last name and the other closes the list.
    EXPECT_EQ(required_privileges_multi_sz(),
              "SeTcbPrivilege\0SeAssignPrimaryTokenPrivilege\0SeIncreaseQuotaPrivilege\0SeChangeNotifyPrivilege\0\0"s);
}

// The arguments without the program's path, which install_service puts in front of them.
const std::vector<std::string> kArgs = {"service", "run", "--config", "/etc/kesto/host.json"};

// On an empty manager open_service finds nothing, and that leads to create_service rather than to
// an error.
TEST(InstallService, CreatesAndConfiguresEveryStepInOrder) {
    FakeServiceManager scm;
    ASSERT_TRUE(install_service(scm, "/opt/kesto/kesto-host", kArgs).has_value());
    const auto& s = *scm.state;
    // The full log fixes the order and shows that the service handle is closed before the
    // manager's.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "open_service", "create_service", "set_description",
                                                 "set_delayed_auto_start", "set_failure_actions",
                                                 "set_failure_actions_on_non_crash", "set_sid_type",
                                                 "set_required_privileges", "close_service", "close_manager"}));
    EXPECT_EQ(s.opened_manager_access, 0x3u);
    // 0x16 is the 0x14 that start_service opens with below, plus 0x02 for changing the
    // configuration.
    EXPECT_EQ(s.opened_service_access, 0x16u);
    EXPECT_EQ(s.config.service_type, 0x10u);
    EXPECT_EQ(s.config.start_type, 2u);
    EXPECT_EQ(s.config.error_control, 1u);
    EXPECT_EQ(s.config.display_name, "KESTO Host");
    // None of these parts needs quotes, so the command line is the parts joined by spaces.
    EXPECT_EQ(s.config.command_line, "/opt/kesto/kesto-host service run --config /etc/kesto/host.json");
    EXPECT_EQ(s.config.arguments.front(), "/opt/kesto/kesto-host");
    EXPECT_EQ(s.description, "Agente KESTO: acesso remoto autorizado e com consentimento a este computador.");
    EXPECT_TRUE(s.delayed_auto_start);
    // This compares with the function that install_service should take its actions from; the lines
    // below pin the actual times, so a wrong value there cannot pass unseen.
    EXPECT_EQ(s.failure_actions, service_failure_actions());
    EXPECT_EQ(s.failure_actions.reset_period, 86400s);
    ASSERT_EQ(s.failure_actions.actions.size(), 3u);
    EXPECT_EQ(s.failure_actions.actions[1].delay, 30000ms);
    EXPECT_EQ(s.failure_actions.actions[2].delay, 120000ms);
    EXPECT_TRUE(s.non_crash);
    EXPECT_EQ(s.sid_type, 1u);
    EXPECT_EQ(s.privileges, required_privileges_multi_sz());
}

TEST(InstallService, ASecondInstallReconfiguresTheSameService) {
    FakeServiceManager scm;
    ASSERT_TRUE(install_service(scm, "/opt/kesto/kesto-host", kArgs).has_value());
    const auto first = scm.state->config;
    // The log would otherwise still hold the first install's calls and upset the index and the
    // create_service check below.
    scm.state->calls.clear();
    scm.state->state = state::running;
    ASSERT_TRUE(install_service(scm, "/opt/kesto/kesto-host", kArgs).has_value());
    // Index 2 comes right after open and open_service, where the first install had create_service.
    EXPECT_EQ(scm.state->calls[2], "change_config");
    EXPECT_FALSE(scm.state->called("create_service"));
    EXPECT_FALSE(scm.state->called("control_stop"));  // a running service is left running
    // Installing again with the same arguments must give exactly the same configuration.
    EXPECT_EQ(scm.state->config, first);
}

// `exists` picks the branch that reaches the failing call: change_config is tried only on a
// service that is already there, create_service only on a missing one.
struct StepFailure {
    const char* call;
    bool exists;
    const char* text;
};

TEST(InstallService, EachFailingStepEndsWithItsOwnText) {
    const StepFailure cases[] = {
        {"open", false, "SCM: IO error in winapi call"},
        {"create_service", false, "SCM: IO error in winapi call"},
        {"change_config", true, "SCM: IO error in winapi call"},
        {"set_description", false, "SCM (descrição): IO error in winapi call"},
        {"set_delayed_auto_start", false, "SCM (início atrasado): IO error in winapi call"},
        {"set_failure_actions", false, "SCM (ações de falha): IO error in winapi call"},
        {"set_failure_actions_on_non_crash", false, "SCM (falha sem queda): IO error in winapi call"},
        {"set_sid_type", false, "SCM (SID do serviço): IO error in winapi call"},
    };
    // A new manager for each case, so that neither failures nor recorded calls carry over.
    for (const auto& c : cases) {
        FakeServiceManager scm;
        scm.state->exists = c.exists;
        scm.state->failing.insert(c.call);
        auto installed = install_service(scm, "/opt/kesto/kesto-host", kArgs);
        ASSERT_FALSE(installed.has_value()) << c.call;
        EXPECT_EQ(installed.error(), c.text) << c.call;
        // The failing step was the last one tried; handles are closed all the same.
        const auto& calls = scm.state->calls;
        const auto at = std::find(calls.begin(), calls.end(), c.call);
        // Stops here if the call was never made, because the loop below starts one past it.
        ASSERT_NE(at, calls.end());
        for (auto it = at + 1; it != calls.end(); ++it)
            EXPECT_TRUE(*it == "close_service" || *it == "close_manager") << c.call << " then " << *it;
    }
    FakeServiceManager scm;
    // The privileges step has an error type of its own, with a message and a code, so it is tested
    // outside the table and its text shows both.
    scm.state->privilege_error = platform::PrivilegeError{"Acesso negado.", 0x80070005};
    auto installed = install_service(scm, "/opt/kesto/kesto-host", kArgs);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "privilégios exigidos: Acesso negado. (0x80070005)");
    // What the steps before did stays done.
    EXPECT_TRUE(scm.state->exists);
    // A late failure does not roll back: the service stays registered with the settings made so
    // far.
    EXPECT_TRUE(scm.state->non_crash);
}

// A single query finds the service stopped, so it is removed at once and the clock is never used.
TEST(UninstallService, AStoppedServiceIsDeletedWithoutControlOrWait) {
    FakeServiceManager scm;
    scm.state->exists = true;
    FakeWaitClock clock;
    ASSERT_TRUE(uninstall_service(scm, clock).has_value());
    EXPECT_EQ(scm.state->calls, (std::vector<std::string>{"open", "open_service", "query_status", "remove",
                                                          "close_service", "close_manager"}));
    EXPECT_EQ(scm.state->opened_manager_access, 0x1u);
    // 0x10024 is the 0x24 that stop_service opens with below, plus 0x10000, the Win32 right to
    // delete.
    EXPECT_EQ(scm.state->opened_service_access, 0x10024u);
    EXPECT_FALSE(scm.state->exists);
    EXPECT_EQ(clock.sleeps, 0);
}

TEST(UninstallService, ARunningServiceIsStoppedFirstAndWaitedFor) {
    FakeServiceManager scm;
    scm.state->exists = true;
    scm.state->state = state::running;
    // The fake shows Stopped only at poll 3, counting the first query after the stop as poll 0.
    scm.state->polls_until_stopped = 3;
    FakeWaitClock clock;
    ASSERT_TRUE(uninstall_service(scm, clock).has_value());
    EXPECT_TRUE(scm.state->called("control_stop"));
    EXPECT_FALSE(scm.state->exists);
    EXPECT_EQ(clock.sleeps, 3);
    // Three pauses of 250 ms.
    EXPECT_EQ(clock.t.time_since_epoch(), 750ms);
}

// Only the state decides: a refused control is passed over and the wait goes on, so a service that
// is already stopping can still be removed.
TEST(UninstallService, AStopControlThatFailsIsIgnored) {
    FakeServiceManager scm;
    scm.state->exists = true;
    scm.state->state = state::stop_pending;  // already on its way; the control is refused
    scm.state->failing.insert("control_stop");
    FakeWaitClock clock;
    ASSERT_TRUE(uninstall_service(scm, clock).has_value());
    EXPECT_FALSE(scm.state->exists);
}

TEST(UninstallService, AServiceThatDoesNotStopIn30SecondsStaysRegistered) {
    FakeServiceManager scm;
    scm.state->exists = true;
    scm.state->state = state::running;
    // npos stands for a service that never stops.
    scm.state->polls_until_stopped = FakeScmService::npos;
    FakeWaitClock clock;
    auto removed = uninstall_service(scm, clock);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "o serviço não chegou a Stopped no prazo");
    EXPECT_TRUE(scm.state->exists);
    // A service that may still be running must not be deleted.
    EXPECT_FALSE(scm.state->called("remove"));
    // Polls at 0, 0.25 .. 30.0 s are within the limit; the one at 30.25 s is not.
    EXPECT_EQ(clock.sleeps, 121);
}

// Poll n happens at n * 250 ms, so poll 120 falls on 30.0 s and poll 121 on 30.25 s. The second is
// past the limit but still counts, because the state is looked at before the time is.
TEST(UninstallService, AStateReachedAtTheLastPollStillCounts) {
    for (const std::size_t polls : {120u, 121u}) {
        FakeServiceManager scm;
        scm.state->exists = true;
        scm.state->state = state::running;
        scm.state->polls_until_stopped = polls;
        FakeWaitClock clock;
        // The query after the stop is poll 0; Stopped shows at poll `polls`.
        EXPECT_TRUE(uninstall_service(scm, clock).has_value()) << polls;
    }
    FakeServiceManager scm;
    scm.state->exists = true;
    scm.state->state = state::running;
    // Poll 121 still finds the service running and ends the wait, so poll 122 is never made.
    scm.state->polls_until_stopped = 122;
    FakeWaitClock clock;
    EXPECT_FALSE(uninstall_service(scm, clock).has_value());
}

// These steps share one text. control_stop is missing from the list because uninstall ignores its
// failure.
TEST(UninstallService, FailuresNameTheManager) {
    for (const char* call : {"open", "open_service", "query_status", "remove"}) {
        FakeServiceManager scm;
        scm.state->exists = true;
        scm.state->failing.insert(call);
        FakeWaitClock clock;
        auto removed = uninstall_service(scm, clock);
        ASSERT_FALSE(removed.has_value()) << call;
        EXPECT_EQ(removed.error(), "SCM: IO error in winapi call") << call;
    }
    // Unlike install, uninstall treats a service that is not there as an error.
    FakeServiceManager missing;  // not installed
    FakeWaitClock clock;
    auto removed = uninstall_service(missing, clock);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "SCM: IO error in winapi call");
}

// One manager serves all the steps, so each begins in the state the one before left or in one set
// by hand.
TEST(StartAndStopService, WaitForTheirStatesAndRefuseAFailedControl) {
    FakeWaitClock clock;
    FakeServiceManager scm;
    scm.state->exists = true;
    scm.state->polls_until_running = 2;
    ASSERT_TRUE(start_service(scm, clock).has_value());
    EXPECT_EQ(scm.state->state, state::running);
    EXPECT_EQ(scm.state->opened_service_access, 0x14u);
    // Cleared so that the check below sees only the second start, which must succeed without
    // sending anything.
    scm.state->calls.clear();
    ASSERT_TRUE(start_service(scm, clock).has_value());  // already running
    EXPECT_FALSE(scm.state->called("start"));

    ASSERT_TRUE(stop_service(scm, clock).has_value());
    EXPECT_EQ(scm.state->state, state::stopped);
    EXPECT_EQ(scm.state->opened_service_access, 0x24u);
    scm.state->calls.clear();
    ASSERT_TRUE(stop_service(scm, clock).has_value());  // already stopped
    EXPECT_FALSE(scm.state->called("control_stop"));

    scm.state->state = state::running;
    // Here a refused stop is an error, whereas uninstall_service carries on after it.
    scm.state->failing.insert("control_stop");
    auto stopped = stop_service(scm, clock);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "SCM: IO error in winapi call");

    scm.state->state = state::stopped;
    // The start is accepted but Running never shows, so the wait runs out and the text names the
    // state it waited for.
    scm.state->polls_until_running = FakeScmService::npos;
    auto started = start_service(scm, clock);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "o serviço não chegou a Running no prazo");
}

}  // namespace
}  // namespace zel::winsvc
