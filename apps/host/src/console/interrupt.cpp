#include "console/interrupt.hpp"

#include <signal.h>

#include <csignal>

namespace kesto::host {

CleanupOnInterrupt::CleanupOnInterrupt(const boost::asio::any_io_executor& ex,
                                       std::function<void()> cleanup)
    : signals_(ex) {
    boost::system::error_code ignored;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start (nohup, a background job) stays so.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        signals_.add(sig, ignored);
    }
    signals_.async_wait(
        [cleanup = std::move(cleanup)](const boost::system::error_code& ec, int sig) {
            if (ec)
                return;
            try {
                cleanup();
            } catch (...) {
                // the process ends all the same
            }
            std::signal(sig, SIG_DFL);
            std::raise(sig);
        });
}

CleanupOnInterrupt::~CleanupOnInterrupt() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    signals_.clear(ignored);
}

}  // namespace kesto::host
