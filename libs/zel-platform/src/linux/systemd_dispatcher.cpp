// The service dispatcher under systemd. systemd starts the process itself,
// so "dispatching" is: run the service's main on a thread of ours, and on
// this thread turn SIGTERM/SIGINT (through a self-pipe) and logind's
// changes into control requests until that main returns.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zel/base/exception_text.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/unique_fd.hpp"
#include "zel/platform/service_control.hpp"

namespace zel::platform {
namespace {

// The thread runs the service's main: its failures are the service's.
constexpr std::string_view kTarget = "zel_winsvc::win::service";

// The write end of the running dispatcher's self-pipe; -1 when none runs.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(sig);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

class NotifyStatusHandle final : public ServiceStatusHandle {
  public:
    std::expected<void, std::string> set_status(const ServiceStatus& status) override {
        const int r = ::sd_notify(0, notify_text(status).c_str());
        if (r < 0) return std::unexpected(base::os_error_text(-r));
        return {};
    }
};

class LogindWatch final : public SessionWatch {
  public:
    explicit LogindWatch(sd_login_monitor* monitor) : monitor_(monitor) {}
    ~LogindWatch() override { ::sd_login_monitor_unref(monitor_); }
    int fd() const override { return ::sd_login_monitor_get_fd(monitor_); }
    short events() const override { return static_cast<short>(::sd_login_monitor_get_events(monitor_)); }
    void flush() override { (void)::sd_login_monitor_flush(monitor_); }

  private:
    sd_login_monitor* monitor_;
};

// SIGTERM and SIGINT write to the self-pipe while it lives; then the
// earlier actions are back and the pipe is no longer the handlers'.
class StopSignalHandlers {
  public:
    StopSignalHandlers() {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &old_term_);
        ::sigaction(SIGINT, &action, &old_int_);
    }
    ~StopSignalHandlers() {
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGINT, &old_int_, nullptr);
        g_signal_pipe.store(-1);
    }
    StopSignalHandlers(const StopSignalHandlers&) = delete;
    StopSignalHandlers& operator=(const StopSignalHandlers&) = delete;

  private:
    struct sigaction old_term_ {};
    struct sigaction old_int_ {};
};

class SystemdDispatcher final : public ServiceDispatcher {
  public:
    explicit SystemdDispatcher(SystemdDispatcherOptions options) : options_(options) {}

    std::expected<void, std::string> run(std::string_view, std::function<void()> service_main) override {
        const char* notify = std::getenv("NOTIFY_SOCKET");
        // Not started by a service manager; without systemd as PID 1 there is none to start it.
        if (notify == nullptr || *notify == '\0')
            return std::unexpected(std::string(sd_booted() > 0 ? kScmIoError : kScmUnreachable));

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string(kScmIoError));
        base::UniqueFd signal_read(pipe_fds[0]);
        base::UniqueFd signal_write(pipe_fds[1]);
        base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (done.get() < 0) return std::unexpected(std::string(kScmIoError));
        int none = -1;
        if (!g_signal_pipe.compare_exchange_strong(none, pipe_fds[1]))
            return std::unexpected(std::string(kScmIoError));  // one dispatcher per process at a time
        // Destroyed before the pipe closes, on every way out.
        StopSignalHandlers handlers;

        // Without logind (no /run/systemd) there are no session changes.
        auto watch = options_.session_watch ? options_.session_watch() : logind_session_watch();

        std::jthread service;
        try {
            service = std::jthread([&] {
                // The entry catches its body's failures; whatever still escapes
                // may not end the process.
                base::run_logged(kTarget, "thread do serviço", service_main);
                const std::uint64_t one = 1;
                (void)!::write(done.get(), &one, sizeof one);
            });
        } catch (...) {
            return std::unexpected(std::string(kScmIoError));  // no thread for the service
        }

        for (;;) {
            pollfd fds[3] = {{signal_read.get(), POLLIN, 0}, {done.get(), POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 2;
            if (watch) {
                fds[2] = {watch->fd(), watch->events(), 0};
                count = 3;
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                break;  // cannot wait any more: let the service run to its end
            }
            if (fds[1].revents != 0) break;
            if (fds[0].revents != 0) {
                unsigned char bytes[16];
                while (::read(signal_read.get(), bytes, sizeof bytes) > 0) deliver(service_control::stop, 0);
            }
            if (count == 3 && fds[2].revents != 0) {
                watch->flush();
                // logind does not say what changed; the manager reads the
                // active session itself.
                deliver(service_control::session_change, session_change_reason::console_connect);
            }
        }
        service.join();
        watch.reset();
        {
            std::lock_guard lock(mutex_);
            handler_ = nullptr;  // the event queue's sending end goes with it
            pending_.clear();
        }
        return {};
    }

    std::expected<std::shared_ptr<ServiceStatusHandle>, std::string> register_control_handler(
        std::string_view, ControlHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        // A stop that came before the handler is not lost.
        for (const auto& [code, event_type] : pending_) (void)handler_(code, event_type);
        pending_.clear();
        return std::make_shared<NotifyStatusHandle>();
    }

  private:
    void deliver(std::uint32_t code, std::uint32_t event_type) {
        std::lock_guard lock(mutex_);
        if (handler_)
            (void)handler_(code, event_type);
        else
            pending_.emplace_back(code, event_type);
    }

    SystemdDispatcherOptions options_;
    std::mutex mutex_;
    ControlHandler handler_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;
};

}  // namespace

std::unique_ptr<SessionWatch> logind_session_watch() {
    sd_login_monitor* monitor = nullptr;
    // Every category: seats (the active session), sessions, users.
    if (::sd_login_monitor_new(nullptr, &monitor) < 0) return nullptr;
    return std::make_unique<LogindWatch>(monitor);
}

std::unique_ptr<ServiceDispatcher> systemd_service_dispatcher(SystemdDispatcherOptions options) {
    return std::make_unique<SystemdDispatcher>(options);
}

}  // namespace zel::platform
