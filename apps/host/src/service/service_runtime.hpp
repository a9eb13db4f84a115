#pragma once
// The service's own runtime for its long tasks, apart from the program's
// main one: a pool of threads over one I/O context, and a shutdown with a
// bound so that a task stuck in a network call cannot hold up a stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kesto::host {

class ServiceRuntime {
  public:
    // `threads` 0: one per processor.
    [[nodiscard]] static std::expected<std::unique_ptr<ServiceRuntime>, std::string> start(
        unsigned threads = 0);
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    // Runs the task on a strand of its own; shutdown cancels it.
    void spawn(std::function<boost::asio::awaitable<void>()> task);
    // Cancels every task at its next wait, waits at most `bound` for them to
    // end, then stops the threads; tasks still running are abandoned. The
    // count of abandoned tasks.
    std::size_t shutdown(std::chrono::nanoseconds bound);

  private:
    ServiceRuntime() = default;
    struct Task {
        explicit Task(boost::asio::io_context& context) : strand(boost::asio::make_strand(context)) {}
        boost::asio::strand<boost::asio::io_context::executor_type> strand;
        boost::asio::cancellation_signal cancel;
    };

    // Shutting the context down destroys the abandoned tasks while their
    // signals and strands still have a context to refer to.
    struct Context : boost::asio::io_context {
        using boost::asio::execution_context::shutdown;
    };

    Context context_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
    bool stopped_ = false;
    std::vector<std::shared_ptr<Task>> tasks_;
    std::vector<std::jthread> workers_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
};

}  // namespace kesto::host
