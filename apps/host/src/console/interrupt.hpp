#pragma once
// While it lives, Ctrl+C (SIGINT), SIGTERM and SIGHUP first run a cleanup
// and then end the process in the signal's default way, as they would have
// without it. A signal the process was started ignoring stays ignored.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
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

}  // namespace kesto::host
