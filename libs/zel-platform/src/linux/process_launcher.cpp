#include "zel/platform/process_launcher.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "zel/platform/user_locale.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zel::platform {

namespace {

constexpr const char* kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

class PidfdProcess final : public ChildProcess {
  public:
    PidfdProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;
    ~PidfdProcess() override {
        terminate();
        reap();
        close_fd(pidfd_);
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    void terminate() override { send(SIGKILL); }

    bool end_within(std::chrono::milliseconds grace) override {
        if (pidfd_ < 0)
            return true;
        send(SIGTERM);
        // The pidfd turns readable once the process has ended.
        const auto until = std::chrono::steady_clock::now() + grace;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{pidfd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (r > 0)
                return true;
            if (r == 0 || errno != EINTR)
                break;
        }
        send(SIGKILL);
        return false;
    }

    bool running() const override {
        if (pidfd_ < 0)
            return false;
        pollfd p{pidfd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

  private:
    void send(int sig) {
        if (pidfd_ >= 0)
            ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    }

    // After SIGKILL the wait is short; it leaves no zombie behind.
    void reap() {
        if (pidfd_ < 0)
            return;
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                        WEXITED) != 0 &&
               errno == EINTR) {
        }
    }

    pid_t pid_;
    int pidfd_;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: nothing here allocates or takes a lock.
[[noreturn]] void exec_child(const char* exe, char* const* argv, char* const* envp, int in_fd,
                             int null_fd, int error_fd, const char* session_cgroup,
                             bool switch_user, const std::vector<gid_t>& groups, uid_t uid,
                             gid_t gid, int max_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();  // out of the caller's process group and terminal

    int err = 0;
    // Nothing of the caller's output reaches the child: another account's
    // process could write into the service's log through it.
    if (::dup2(in_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)
        err = errno;
    if (err == 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < max_fd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Into the user's session first, while the rights to move are still ours.
    if (err == 0 && session_cgroup != nullptr) {
        const int fd = ::open(session_cgroup, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "0", 1) != 1)
            err = errno;
        if (fd >= 0)
            ::close(fd);
    }
    if (err == 0 && switch_user) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0)
            err = errno;
        // Root must be gone for good.
        else if (uid != 0 && ::setuid(0) == 0)
            err = EPERM;
    }
    if (err == 0) {
        ::execve(exe, argv, envp);
        err = errno;
    }
    while (::write(error_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

class ForkLauncher final : public ProcessLauncher {
  public:
    std::expected<std::unique_ptr<ChildProcess>, IoError> launch(
        const LaunchRequest& request) override {
        const bool switch_user = request.user.uid != ::geteuid();
        std::vector<gid_t> groups;
        if (switch_user) {
            if (::geteuid() != 0)
                return std::unexpected(IoError::os(EPERM));
            auto g = user_groups(request.user);
            if (!g)
                return std::unexpected(g.error());
            groups = std::move(*g);
        }
        std::vector<std::string> arg_strings{request.exe.string()};
        arg_strings.insert(arg_strings.end(), request.args.begin(), request.args.end());
        auto env_strings = launch_environment(request.user);
        const std::string cgroup =
            request.user.session_cgroup ? request.user.session_cgroup->string() : std::string();
        auto argv = pointers(arg_strings);
        auto envp = pointers(env_strings);
        const long open_max = ::sysconf(_SC_OPEN_MAX);
        const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

        int in[2] = {-1, -1};
        int err[2] = {-1, -1};
        int null_fd = -1;
        auto close_all = [&] {
            close_fd(in[0]);
            close_fd(in[1]);
            close_fd(err[0]);
            close_fd(err[1]);
            close_fd(null_fd);
        };
        // A socket, not a pipe: a write to a child that is already gone must
        // fail, not raise SIGPIPE in the service.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0 ||
            (null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
            const int e = errno;
            close_all();
            return std::unexpected(IoError::os(e));
        }

        // No handler of ours may run in the child before it resets them.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t pid = ::fork();
        if (pid == 0)
            exec_child(arg_strings[0].c_str(), argv.data(), envp.data(), in[1], null_fd, err[1],
                       cgroup.empty() ? nullptr : cgroup.c_str(), switch_user, groups,
                       request.user.uid, request.user.gid, max_fd);
        const int fork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close_fd(in[1]);
        close_fd(err[1]);
        close_fd(null_fd);
        if (pid < 0) {
            close_all();
            return std::unexpected(IoError::os(fork_errno));
        }
        // Nobody else reaps our children, so the pid is still ours here.
        const int pidfd = pidfd_open(pid);
        if (pidfd < 0) {
            const int e = errno;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close_all();
            return std::unexpected(IoError::os(e));
        }
        auto process = std::make_unique<PidfdProcess>(pid, pidfd);

        int child_errno = 0;
        ssize_t n;
        while ((n = ::read(err[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
        }
        close_fd(err[0]);
        if (n == static_cast<ssize_t>(sizeof child_errno)) {
            close_all();
            return std::unexpected(IoError::os(child_errno));
        }

        // One write, as the bootstrap is small; less than all of it is a failure.
        const auto bytes = request.stdin_bytes;
        ssize_t sent;
        while ((sent = ::send(in[0], bytes.data(), bytes.size(), MSG_NOSIGNAL)) < 0 &&
               errno == EINTR) {
        }
        const int send_errno = errno;
        close_all();
        if (sent < 0)
            return std::unexpected(IoError::os(send_errno));
        if (static_cast<std::size_t>(sent) != bytes.size())
            return std::unexpected(IoError::fixed(IoError::Kind::Other, kStdinIncomplete));
        return process;
    }
};

}  // namespace

std::shared_ptr<ProcessLauncher> system_process_launcher() {
    return std::make_shared<ForkLauncher>();
}

std::vector<std::string> launch_environment(const SessionUser& user) {
    std::vector<std::string> env{
        fmt::format("HOME={}", user.home.string()),
        fmt::format("USER={}", user.name),
        fmt::format("LOGNAME={}", user.name),
        kPath,
    };
    if (!user.shell.empty())
        env.push_back(fmt::format("SHELL={}", user.shell));
    if (!user.display.empty())
        env.push_back(fmt::format("DISPLAY={}", user.display));
    if (user.xauthority)
        env.push_back(fmt::format("XAUTHORITY={}", *user.xauthority));
    const auto runtime_dir = fmt::format("/run/user/{}", user.uid);
    struct stat st {};
    if (::stat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid)
        env.push_back(fmt::format("XDG_RUNTIME_DIR={}", runtime_dir));
    // The person's language: the session's own settings, else the system's.
    if (!user.locale.empty()) {
        env.insert(env.end(), user.locale.begin(), user.locale.end());
    } else {
        for (const std::string_view name : kLocaleVariables)
            if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr)
                env.push_back(fmt::format("{}={}", name, value));
    }
#if defined(__SANITIZE_THREAD__)
    // Only a build under the race checker hands on its options, so that the
    // tests' log_path takes the helper's reports too; its output stays
    // closed off either way.
    if (const char* options = std::getenv("TSAN_OPTIONS"); options != nullptr)
        env.push_back(fmt::format("TSAN_OPTIONS={}", options));
#endif
    return env;
}

}  // namespace zel::platform
