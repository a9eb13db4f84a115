#pragma once
// The program's one runtime: an I/O context run by a pool of threads. Every
// mode's tasks run on it, the service's included; blocking work runs on
// threads its owner holds and awaits from here.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesto::host {

class Runtime {
  public:
    // `threads` 0: one per processor. The system's text when a thread
    // cannot be started.
    [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> start(
        unsigned threads = 0);
    // Stops the pool and joins its threads; tasks still pending are
    // destroyed with the context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  private:
    explicit Runtime(unsigned threads);

    boost::asio::io_context context_;
    // Nothing outside the runtime keeps it busy, so the threads park on a
    // work guard until the owner is done.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::jthread> workers_;
};

}  // namespace kesto::host
