#include "service/service_runtime.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace kesto::host {

namespace asio = boost::asio;

std::expected<std::unique_ptr<ServiceRuntime>, std::string> ServiceRuntime::start(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<ServiceRuntime> runtime(new ServiceRuntime);
    runtime->guard_.emplace(runtime->context_.get_executor());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            runtime->workers_.emplace_back([context = &runtime->context_] {
                for (;;) {
                    try {
                        context->run();
                        return;
                    } catch (...) {
                        // a task that throws must not end the process
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return runtime;
}

ServiceRuntime::~ServiceRuntime() {
    shutdown(std::chrono::nanoseconds::zero());
    context_.shutdown();
    tasks_.clear();
}

void ServiceRuntime::spawn(std::function<asio::awaitable<void>()> body) {
    auto task = std::make_shared<Task>(context_);
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        tasks_.push_back(task);
        ++running_;
    }
    auto slot = task->cancel.slot();
    asio::co_spawn(task->strand, std::move(body),
                   asio::bind_cancellation_slot(slot, [this](std::exception_ptr) {
                       std::lock_guard lock(mutex_);
                       --running_;
                       done_.notify_all();
                   }));
}

std::size_t ServiceRuntime::shutdown(std::chrono::nanoseconds bound) {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return 0;
        stopped_ = true;
        tasks = tasks_;
    }
    // Each signal is raised on its task's strand, where the task's waits
    // are set up.
    for (const auto& task : tasks)
        asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
    std::size_t abandoned = 0;
    {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, bound, [this] { return running_ == 0; });
        abandoned = running_;
    }
    guard_.reset();
    context_.stop();
    workers_.clear();
    return abandoned;
}

}  // namespace kesto::host
