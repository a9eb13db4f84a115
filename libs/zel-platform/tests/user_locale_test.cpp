// The session user's locale from that user's processes and locale file, on
// real processes and files: what is taken, and the guards of reading
// another account's files.
#include "zel/platform/user_locale.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

namespace zel::platform {
namespace {

using Settings = std::vector<std::string>;
namespace fs = std::filesystem;

// A sleeping process with exactly `env` as its environment.
class Sleeper {
  public:
    explicit Sleeper(std::vector<std::string> env) : env_(std::move(env)) {
        std::vector<char*> envp;
        for (auto& e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
            return;
        }
        // The spawn returns while exec still lays out the new image: its
        // environment shows once exec is done.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(fmt::format("/proc/{}/environ", pid_), std::ios::binary);
            if (in.peek() != std::char_traits<char>::eof())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Sleeper() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

class UserLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() / fmt::format("kl-locale-{}", ::getpid());
        fs::remove_all(home);
        fs::create_directories(home / ".config");
        user.uid = ::geteuid();
        user.gid = ::getegid();
        user.home = home;
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path home;
    SessionUser user;
};

TEST_F(UserLocale, TheSessionsProcessOfTheUserGivesItsLocaleAndNothingElse) {
    Sleeper plain({"PATH=/bin"});
    Sleeper chosen(
        {"SECRET=x", "LANG=es_ES.UTF-8", "LC_ALL=../../etc/x", "LC_MESSAGES=en_US.UTF-8"});
    ASSERT_GT(plain.pid(), 0);
    ASSERT_GT(chosen.pid(), 0);
    write_file(home / "procs", fmt::format("{}\n{}\n", plain.pid(), chosen.pid()));
    user.session_cgroup = home / "procs";
    write_file(home / ".config" / "locale.conf", "LANG=pt_PT.UTF-8\n");

    // The first process with any setting counts; a value that is no locale
    // name is left out; the rest of its environment is not taken.
    EXPECT_EQ(session_locale(user), (Settings{"LANG=es_ES.UTF-8", "LC_MESSAGES=en_US.UTF-8"}));
    // Another account's process is not asked; the file then speaks.
    const pid_t pids[] = {chosen.pid()};
    EXPECT_EQ(processes_locale(pids, user.uid + 1), Settings{});
    write_file(home / "procs", fmt::format("{}\n", plain.pid()));
    EXPECT_EQ(session_locale(user), Settings{"LANG=pt_PT.UTF-8"});
    user.session_cgroup.reset();
    EXPECT_EQ(session_locale(user), Settings{"LANG=pt_PT.UTF-8"});
}

TEST_F(UserLocale, TheUsersLocaleFileIsReadWithTheGuards) {
    const fs::path conf = home / ".config" / "locale.conf";
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "locale.conf", "LANG=de_DE.UTF-8\n");
    struct Case {
        const char* what;
        std::function<void()> make;
        Settings expected;
    };
    const Case cases[] = {
        {"a plain file",
         [&] {
             write_file(
                 conf,
                 "# escolhido\n LANG=\"pt_PT.UTF-8\"\nLC_TIME=C\nLC_MESSAGES='en_GB.UTF-8'\n");
         },
         {"LANG=pt_PT.UTF-8", "LC_MESSAGES=en_GB.UTF-8"}},
        {"a value that is no locale name",
         [&] { write_file(conf, "LANG=pt_BR.UTF-8;rm -rf ~\nLC_ALL=C\n"); },
         {"LC_ALL=C"}},
        {"missing", [] {}, {}},
        {"a symlink", [&] { fs::create_symlink(elsewhere / "locale.conf", conf); }, {}},
        {"under a symlinked folder",
         [&] {
             fs::remove_all(home / ".config");
             fs::create_directory_symlink(elsewhere, home / ".config");
         },
         {}},
        {"a FIFO (the open must not wait for a writer)",
         [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); },
         {}},
        {"a folder", [&] { fs::create_directories(conf); }, {}},
        {"too large", [&] { write_file(conf, "LANG=pt_PT.UTF-8\n" + std::string(5000, '#')); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / ".config");
        fs::create_directories(home / ".config");
        c.make();
        EXPECT_EQ(user_locale_file(user), c.expected);
    }
}

}  // namespace
}  // namespace zel::platform
