#include "console/interrupt.hpp"

#include <csignal>

namespace kesto::host {

CleanupOnInterrupt::CleanupOnInterrupt(const boost::asio::any_io_executor& ex,
                                       std::function<void()> cleanup)
    : signals_(ex) {
    boost::system::error_code ignored;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signals_.add(sig, ignored);
    signals_.async_wait(
        [cleanup = std::move(cleanup)](const boost::system::error_code& ec, int sig) {
            if (ec) return;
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
