#include "console/interrupt.hpp"

#include <signal.h>

#include <csignal>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/base/name_lookup.hpp"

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
            // The raise ends the process without unwinding, so no lookup's
            // call ends: their processes are ended here, or they would
            // outlive us until the resolver gives up.
            zel::base::end_name_lookups();
            std::signal(sig, SIG_DFL);
            std::raise(sig);
        });
}

CleanupOnInterrupt::~CleanupOnInterrupt() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    signals_.clear(ignored);
}

namespace {

boost::asio::awaitable<void> first_signal(std::shared_ptr<boost::asio::signal_set> signals) {
    if (!signals) co_return;
    (void)co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

boost::asio::awaitable<void> wait_for_interrupt(const boost::asio::any_io_executor& ex) {
    auto signals = std::make_shared<boost::asio::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) signals.reset();
    return first_signal(std::move(signals));
}

}  // namespace kesto::host
