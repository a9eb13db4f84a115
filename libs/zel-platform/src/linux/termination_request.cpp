/*
 * Turns SIGTERM, SIGINT and SIGHUP into one call of a callback on an ordinary thread. The signal
 * handler writes a byte to a self-pipe; a watcher thread polls that pipe and runs the callback,
 * where code that is not async-signal-safe is allowed. A second pipe wakes the watcher when the
 * handler object is destroyed. The global descriptor links the signal handler to the live object
 * and also acts as the claim that keeps a second one from being made.
 */
#include "zel/platform/termination_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "zel/base/unique_fd.hpp"

namespace zel::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The write end of the live handler's self-pipe; -1 when none lives.
std::atomic<int> g_request_pipe{-1};
// Signal handlers between their read of the pipe and their write to it: the
// handler's end waits for them before it closes that descriptor, which a
// later open could otherwise reuse for the byte.
std::atomic<int> g_signals_writing{0};

// Runs in signal context, so it is limited to atomics and write(). errno is restored because the
// interrupted code may be about to read it.
extern "C" void on_termination_signal(int) {
    const int saved = errno;
    // Must come before the load: the destructor stores -1 and then waits for zero, so a handler
    // either sees -1 or is waited for. Counting after the load would leave a gap in which the
    // descriptor could be closed.
    g_signals_writing.fetch_add(1);
    const int fd = g_request_pipe.load();
    if (fd >= 0) {
        const unsigned char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    g_signals_writing.fetch_sub(1);
    errno = saved;
}

class SignalTermination final : public TerminationRequestHandler {
  public:
    SignalTermination(base::UniqueFd read, base::UniqueFd write, base::UniqueFd wake_read,
                      base::UniqueFd wake_write, std::function<void()> on_request)
        : read_(std::move(read)),
          write_(std::move(write)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)) {
        // Started first: a thread that cannot be made leaves no handler behind.
        watcher_ = std::jthread([this, on_request = std::move(on_request)] {
            pollfd fds[2] = {{read_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                // Checked before the request: if both pipes are ready, destruction wins and the
                // callback does not run.
                if (fds[1].revents != 0)
                    return;
                if (fds[0].revents != 0) {
                    try {
                        on_request();
                    } catch (...) {
                        // the callback is not to throw; the request stays made
                    }
                    // The callback runs at most once. Later signals still write bytes that stay
                    // unread; when the non-blocking pipe is full, the write fails instead of
                    // hanging the handler.
                    return;
                }
            }
        });
        struct sigaction action {};
        action.sa_handler = on_termination_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction current {};
            // The first call just queries. A signal that was ignored on entry, as SIGHUP is under
            // nohup, stays ignored, and installed_ remembers which handlers need restoring.
            installed_[i] = ::sigaction(kSignals[i], nullptr, &current) == 0 &&
                            current.sa_handler != SIG_IGN &&
                            ::sigaction(kSignals[i], &action, &old_[i]) == 0;
        }
    }
    // The order matters: restore the old actions, withdraw the descriptor, wait for handlers in
    // progress, then wake and join the watcher. The pipes close afterwards, as members. If the
    // callback is running, the join waits for it to return.
    ~SignalTermination() override {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            if (installed_[i])
                ::sigaction(kSignals[i], &old_[i], nullptr);
        g_request_pipe.store(-1);
        // A write to a non-blocking pipe is short.
        while (g_signals_writing.load() != 0)
            std::this_thread::yield();
        const unsigned char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
        if (watcher_.joinable())
            watcher_.join();
    }
    SignalTermination(const SignalTermination&) = delete;
    SignalTermination& operator=(const SignalTermination&) = delete;

  private:
    base::UniqueFd read_;
    base::UniqueFd write_;
    base::UniqueFd wake_read_;
    base::UniqueFd wake_write_;
    std::array<bool, kSignals.size()> installed_{};
    std::array<struct sigaction, kSignals.size()> old_{};
    std::jthread watcher_;
};

}  // namespace

std::expected<std::unique_ptr<TerminationRequestHandler>, IoError> on_termination_request(
    std::function<void()> on_request) {
    int request[2];
    int wake[2];
    if (::pipe2(request, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(IoError::os(errno));
    base::UniqueFd request_read(request[0]);
    base::UniqueFd request_write(request[1]);
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(IoError::os(errno));
    base::UniqueFd wake_read(wake[0]);
    base::UniqueFd wake_write(wake[1]);
    int none = -1;
    // Claims the single slot by swapping -1 for the write end. If another handler is live, the
    // swap fails and both new pipes close on return. The descriptor number stays valid when its
    // owner is moved below.
    if (!g_request_pipe.compare_exchange_strong(none, request_write.get()))
        return std::unexpected(IoError::fixed(IoError::Kind::Other, kTerminationHandlerTaken));
    try {
        return std::make_unique<SignalTermination>(std::move(request_read),
                                                   std::move(request_write), std::move(wake_read),
                                                   std::move(wake_write), std::move(on_request));
    } catch (...) {
        // Gives the slot back, or later calls would be refused. The signal actions are still
        // untouched, since the watcher starts before they are installed.
        g_request_pipe.store(-1);
        return std::unexpected(IoError::os(EAGAIN));  // no thread for the watcher
    }
}

}  // namespace zel::platform
