#pragma once
// The service's long tasks (the agent core, the update task) on the
// program's runtime, each on a strand of its own, and a shutdown with a
// bound so that a task stuck in a network call cannot hold up a stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kesto::host {

class ServiceTasks {
  public:
    explicit ServiceTasks(boost::asio::any_io_executor executor);
    // Cancels what still runs without waiting for it.
    ~ServiceTasks();
    ServiceTasks(const ServiceTasks&) = delete;
    ServiceTasks& operator=(const ServiceTasks&) = delete;

    // Runs the task on a strand of its own; after the shutdown, nothing.
    void spawn(std::function<boost::asio::awaitable<void>()> task);
    // Cancels every task at its next wait and waits at most `bound` for them
    // to end. A task still running then is abandoned: it goes on to its next
    // wait, where the cancellation ends it, or goes down with the runtime.
    // The count of abandoned tasks. Blocks the caller: never call it on a
    // thread of the runtime.
    std::size_t shutdown(std::chrono::nanoseconds bound);

  private:
    struct Task;
    // Shared with the tasks' completions, which may come after the owner is
    // gone; it keeps each task's cancellation signal as long as the task.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;
        bool stopped = false;
        std::vector<std::shared_ptr<Task>> tasks;
    };

    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kesto::host
