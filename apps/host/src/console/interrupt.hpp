#pragma once
// While it lives, Ctrl+C (SIGINT), SIGTERM and SIGHUP first run a cleanup,
// end the processes of running name lookups, and then end the process in
// the signal's default way, as they would have without it. A signal the
// process was started ignoring stays ignored.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace kesto::host {

class CleanupOnInterrupt {
  public:
    // `cleanup` runs on a thread of the executor; it must stay valid on its
    // own (it is kept by the waiting handler).
    CleanupOnInterrupt(const boost::asio::any_io_executor& ex, std::function<void()> cleanup);
    CleanupOnInterrupt(const CleanupOnInterrupt&) = delete;
    CleanupOnInterrupt& operator=(const CleanupOnInterrupt&) = delete;
    ~CleanupOnInterrupt();

  private:
    boost::asio::signal_set signals_;
};

// Catches Ctrl+C (SIGINT) and SIGTERM from the call on, so that neither
// ends the process; the awaitable completes at the first one, and at once
// when they cannot be caught.
boost::asio::awaitable<void> wait_for_interrupt(const boost::asio::any_io_executor& ex);

}  // namespace kesto::host
