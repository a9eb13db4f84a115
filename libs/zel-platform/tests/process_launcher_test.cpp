// The fork launcher on real processes: what the child gets (input, then its
// end; descriptors; environment; identity) and the pidfd's kill and reap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "required_peers.hpp"
#include "zel/platform/process_launcher.hpp"
#include "zel/platform/user_locale.hpp"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string; the grace test counts on this for a
// cleanup file that was never written.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks running() every 5 ms and gives false once the limit has passed with the child still there.
// It only watches: the child is neither ended nor reaped here.
bool ends_within(ChildProcess& child, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (child.running()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test a scratch folder, a user record for the account running the tests and the real
// launcher, and puts the locale variables back afterwards.
class Launcher : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid keeps test processes that run side by side out of each other's folder; tests in
        // one process reuse the name, as TearDown removes the folder.
        dir = std::filesystem::temp_directory_path() / fmt::format("kl-{}", ::getpid());
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 01777);  // a child of another user writes here too
        auto u = user_of_uid(::geteuid());
        ASSERT_TRUE(u);
        me = *u;
        // Made-up values: they need no X server, only to turn up unchanged in the child's
        // environment.
        me.display = ":42";
        me.xauthority = "/tmp/kl-xauth";
        // Only variables that are set are saved, so that an unset one is not later restored as an
        // empty one.
        for (const auto name : kLocaleVariables)
            if (const char* v = std::getenv(std::string(name).c_str()))
                saved_locale.emplace_back(name, v);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // Everything is unset first: a variable that a test added and that was not set before has
        // no entry in saved_locale and would otherwise reach the next test.
        for (const auto name : kLocaleVariables)
            ::unsetenv(std::string(name).c_str());
        for (const auto& [name, value] : saved_locale)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Runs the script through /bin/sh as the given user. The request only points at the input's
    // bytes, so they must stay alive until launch returns.
    std::expected<std::unique_ptr<ChildProcess>, IoError> sh(const SessionUser& user,
                                                             const std::string& script,
                                                             std::string_view input = {}) {
        LaunchRequest r{"/bin/sh",
                        {"-c", script},
                        user,
                        {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}};
        return launcher->launch(r);
    }

    std::filesystem::path dir;
    SessionUser me;
    std::vector<std::pair<std::string, std::string>> saved_locale;
    std::shared_ptr<ProcessLauncher> launcher = system_process_launcher();
};

TEST_F(Launcher, TheChildGetsItsInputThenItsEndTheStandardDescriptorsOnlyAndTheUsersEnvironment) {
    ::setenv("KL_SECRET_OF_THE_CALLER", "x", 1);
    // The caller's locale is the system's; the child speaks its user's.
    ::setenv("LANG", "pt_BR.UTF-8", 1);
    ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
    me.locale = {"LANG=es_ES.UTF-8", "LC_MESSAGES=es_ES.UTF-8"};
    // Without O_CLOEXEC a plain fork and exec would hand this descriptor on, so its absence in the
    // child is the launcher's doing.
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Were it 0, 1 or 2, the script would test a standard descriptor twice and the check for a
    // leak would mean nothing.
    ASSERT_GE(leaked, 3);
    const auto d = dir.string();
    // cat returns only at the end of its input, so the later files are written only if the
    // launcher closes the pipe. $$ stays the main shell's pid inside $(...), so readlink looks at
    // the shell's outputs and not at its own, which the substitution redirects.
    auto child =
        sh(me,
           fmt::format("cat > {0}/in; "
                       "for n in 0 1 2 {1}; do [ -e /proc/$$/fd/$n ] && echo $n; done > "
                       "{0}/fds; o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
                       "echo $o $e > {0}/out; env > {0}/env",
                       d, leaked),
           "{\"v\":1}");
    ::close(leaked);
    ::unsetenv("KL_SECRET_OF_THE_CALLER");
    ASSERT_TRUE(child) << to_text(child.error());
    ASSERT_TRUE(ends_within(**child, 30s));
    EXPECT_EQ(slurp(dir / "in"), "{\"v\":1}");
    // The leaked number is the fourth one the loop tries; it would show here as one more line.
    EXPECT_EQ(slurp(dir / "fds"), "0\n1\n2\n");
    // Neither output is the caller's: its log cannot be written through them.
    EXPECT_EQ(slurp(dir / "out"), "/dev/null /dev/null\n");
    const auto env = slurp(dir / "env");
    for (const auto& line :
         {fmt::format("HOME={}\n", me.home.string()), std::string("DISPLAY=:42\n"),
          std::string("XAUTHORITY=/tmp/kl-xauth\n"), fmt::format("USER={}\n", me.name),
          std::string("LANG=es_ES.UTF-8\n"), std::string("LC_MESSAGES=es_ES.UTF-8\n")})
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
    EXPECT_EQ(env.find("KL_SECRET_OF_THE_CALLER"), std::string::npos) << env;
    // Covers LC_ALL as well as LANG: a leftover LC_ALL would override both of the user's settings.
    EXPECT_EQ(env.find("pt_BR"), std::string::npos) << env;
}

// Without the user's own settings the system's (the caller's) stand in.
TEST_F(Launcher, WithoutTheUsersLocaleTheSystemsStandsIn) {
    ::setenv("LANG", "pt_BR.UTF-8", 1);
    ::setenv("LC_MESSAGES", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    const auto env = launch_environment(me);
    EXPECT_NE(std::find(env.begin(), env.end(), "LANG=pt_BR.UTF-8"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "LC_MESSAGES=en_US.UTF-8"), env.end());
    // A variable the caller has not set must be left out altogether, not handed on as an empty
    // entry.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("LC_ALL="); }),
              0);
}

// The race checker's options (where its reports go) are handed on only by
// a build under it: in any other a caller's TSAN_OPTIONS stays the caller's.
TEST_F(Launcher, TheRaceCheckersOptionsReachTheChildOnlyInItsBuild) {
    const char* before = std::getenv("TSAN_OPTIONS");
    // Copied because the setenv below may invalidate the pointer from getenv; after that, before
    // only tells whether the variable was set.
    const std::string saved = before ? before : "";
    ::setenv("TSAN_OPTIONS", "log_path=/tmp/kl-races/report", 1);
    // Taken while the test's value is in place; the caller's own value is back before anything is
    // checked.
    const auto env = launch_environment(me);
    if (before)
        ::setenv("TSAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("TSAN_OPTIONS");
#if defined(__SANITIZE_THREAD__)
    constexpr bool handed_on = true;
#else
    constexpr bool handed_on = false;
#endif
    // Counting instead of searching also catches an entry handed on twice.
    EXPECT_EQ(std::count(env.begin(), env.end(), "TSAN_OPTIONS=log_path=/tmp/kl-races/report"),
              handed_on ? 1 : 0);
}

// Lets the child report its own ids through id, and compares them with what the user database says
// of uid 65534. Changing identity needs root, so the test asks for it first.
TEST_F(Launcher, AnotherUserGetsThatUsersIdentityAndNoRoot) {
    if (!zel::test::require_conditions({zel::test::unmet_root("to start a process as nobody")}))
        return;
    auto nobody = user_of_uid(65534);
    ASSERT_TRUE(nobody);
    auto groups = user_groups(*nobody);
    ASSERT_TRUE(groups);
    const auto d = dir.string();
    auto child = sh(*nobody, fmt::format("id -u > {0}/uid; id -g > {0}/gid; id -G > {0}/groups; "
                                         "echo $HOME > {0}/home",
                                         d));
    ASSERT_TRUE(child) << to_text(child.error());
    ASSERT_TRUE(ends_within(**child, 30s));
    EXPECT_EQ(slurp(dir / "uid"), "65534\n");
    EXPECT_EQ(slurp(dir / "gid"), fmt::format("{}\n", nobody->gid));
    // Built in the form id -G prints: numbers parted by single spaces, so groups 5 and 7 give "5
    // 7". The order has to match too.
    std::string expected;
    for (auto g : *groups)
        expected += (expected.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(slurp(dir / "groups"), expected + "\n");
    EXPECT_EQ(slurp(dir / "home"), nobody->home.string() + "\n");
}

// The failed exec must come back from launch itself as the system's error 2, not as a child that
// starts and ends at once.
TEST_F(Launcher, AProgramThatCannotRunIsTheSystemsError) {
    LaunchRequest r{"/nonexistent/kesto-host", {"service", "helper"}, me, {}};
    auto child = launcher->launch(r);
    ASSERT_FALSE(child);
    EXPECT_EQ(to_text(child.error()), "No such file or directory (os error 2)");
}

TEST_F(Launcher, TerminateEndsTheProcessAndReleasingReapsIt) {
    LaunchRequest r{"/bin/sleep", {"60"}, me, {}};
    auto child = launcher->launch(r);
    ASSERT_TRUE(child) << to_text(child.error());
    // A process that has ended keeps its /proc entry until its parent reaps it, which lets the
    // test tell the two stages apart.
    const auto proc = std::filesystem::path(fmt::format("/proc/{}", (*child)->pid()));
    EXPECT_TRUE((*child)->running());
    (*child)->terminate();
    ASSERT_TRUE(ends_within(**child, 30s));
    EXPECT_TRUE(std::filesystem::exists(proc));  // ended, not yet reaped
    (*child)->terminate();                       // a second kill is harmless
    // Destroying the ChildProcess is what reaps; only then does the entry go.
    child->reset();
    EXPECT_FALSE(std::filesystem::exists(proc));
}

// Asked to end, a process that handles the request ends by itself and its
// cleanup runs; one that ignores it is killed once the grace has passed.
TEST_F(Launcher, EndWithinAsksFirstAndKillsOnlyAfterTheGrace) {
    // ends_by_itself is both the expected answer of the first end_within and whether the cleanup
    // file must exist.
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds grace;
        bool ends_by_itself;
    };
    const auto d = dir.string();
    // The first script sleeps in the background because a shell runs a trap only after its
    // foreground command ends, whereas wait is interrupted by the signal. In the second, an
    // ignored signal stays ignored across exec, so sleep does not react to SIGTERM either.
    const Case cases[] = {
        {"handles SIGTERM",
         fmt::format("sleep 60 & trap 'kill $!; echo cleaned > {0}/cleanup; exit 0' TERM; "
                     "echo > {0}/ready; wait",
                     d),
         30000ms, true},
        {"ignores SIGTERM", fmt::format("trap '' TERM; echo > {0}/ready; exec sleep 60", d), 200ms,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share the folder: a ready file left by the first would let the second be
        // signalled before its trap is set.
        std::filesystem::remove(dir / "ready");
        std::filesystem::remove(dir / "cleanup");
        auto child = sh(me, c.script);
        ASSERT_TRUE(child) << to_text(child.error());
        // Until the trap is in place SIGTERM would simply kill the shell, so the test waits for
        // the script's ready file.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(dir / "ready") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(std::filesystem::exists(dir / "ready"));
        EXPECT_EQ((*child)->end_within(c.grace), c.ends_by_itself);
        ASSERT_TRUE(ends_within(**child, 30s));
        EXPECT_EQ(slurp(dir / "cleanup"), c.ends_by_itself ? "cleaned\n" : "");
        // Holds for the killed child too: the answer is now that it is gone, not how it ended.
        EXPECT_TRUE((*child)->end_within(c.grace));  // already gone: nothing to wait for
    }
}

}  // namespace
}  // namespace zel::platform
