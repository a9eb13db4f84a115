#include "service/service_tasks.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "zel/base/exception_text.hpp"

namespace kesto::host {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "kesto_host::service::win";
}  // namespace

struct ServiceTasks::Task {
    explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
};

ServiceTasks::ServiceTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

ServiceTasks::~ServiceTasks() {
    shutdown(std::chrono::nanoseconds::zero());
}

void ServiceTasks::spawn(std::function<asio::awaitable<void>()> body) {
    auto task = std::make_shared<Task>(executor_);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->tasks.push_back(task);
        ++state_->running;
    }
    auto done = [state = state_](std::exception_ptr error) {
        std::lock_guard lock(state->mutex);
        // Once the shutdown has begun, what a task throws is its
        // cancellation.
        if (error && !state->stopped)
            zel::base::log_escaped_exception(kTarget, "tarefa do serviço", error);
        --state->running;
        state->done.notify_all();
    };
    asio::co_spawn(task->strand, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), std::move(done)));
}

std::size_t ServiceTasks::shutdown(std::chrono::nanoseconds bound) {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return 0;
        state_->stopped = true;
        tasks = state_->tasks;
    }
    // Each signal is raised on its task's strand, where the task's waits
    // are set up.
    for (const auto& task : tasks)
        asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(state_->mutex);
    state_->done.wait_for(lock, bound, [this] { return state_->running == 0; });
    return state_->running;
}

}  // namespace kesto::host
