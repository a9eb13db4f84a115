#pragma once
// Blocking work (a prompt, a capture loop, a console read) on a thread that
// its owner holds. The result comes back on the owner's executor; when the
// owner goes away it asks the call to stop and joins the thread, so no
// thread outlives the session or command that started it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "zel/base/exception_text.hpp"

namespace zel::base {

// `call(std::stop_token)` runs on a thread of its own. Its result is kept
// for the owner; nothing when the call threw (a worker that throws never
// ends the process). While the call runs the executor counts it as work.
template <class T>
class BlockingCall {
  public:
    // `on_done`, when given, is posted to `executor` once the result is in;
    // never after the owner is gone.
    template <class F>
    BlockingCall(boost::asio::any_io_executor executor, F call, std::function<void()> on_done = {})
        : state_(std::make_shared<State>()) {
        state_->executor = executor;
        state_->work =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        state_->on_done = std::move(on_done);
        thread_ =
            std::jthread([state = state_, call = std::move(call)](std::stop_token stop) mutable {
                std::optional<T> result;
                try {
                    result.emplace(call(stop));
                } catch (...) {
                    // No result, as for a call that gave none; the line says why.
                    log_escaped_exception("zel_base::blocking_call", "chamada bloqueante",
                                          std::current_exception());
                    result.reset();
                }
                std::lock_guard lock(state->mutex);
                state->finished = true;
                state->result = std::move(result);
                if (!state->abandoned) {
                    if (state->on_done)
                        boost::asio::post(state->executor, state->on_done);
                    if (state->waiter)
                        std::exchange(state->waiter, {})();
                }
                // After the posts, so the executor never runs dry in between.
                state->work = {};
            });
    }

    // Asks the call to stop and joins it; a result not yet taken is dropped.
    ~BlockingCall() {
        {
            std::lock_guard lock(state_->mutex);
            state_->abandoned = true;
            state_->on_done = nullptr;
            state_->waiter = nullptr;
        }
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    void request_stop() noexcept { thread_.request_stop(); }

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Set once the call has returned: its result, or nothing when it threw.
    [[nodiscard]] std::optional<std::optional<T>> try_take() {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished)
            return std::nullopt;
        return std::exchange(state_->result, std::nullopt);
    }

    // Completes on the awaiting task's executor once the call has returned.
    // Cancelling the wait asks the call to stop and still waits for it, so
    // the thread is done when the task goes on.
    boost::asio::awaitable<std::optional<T>> wait() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.assign(
                        [stop = thread_.get_stop_source()](boost::asio::cancellation_type) mutable {
                            stop.request_stop();
                        });
                auto ex = boost::asio::get_associated_executor(handler, state_->executor);
                auto resume = [ex, handler = std::move(handler)]() mutable {
                    boost::asio::post(ex, std::move(handler));
                };
                std::lock_guard lock(state_->mutex);
                if (state_->finished)
                    resume();
                else
                    state_->waiter = std::move(resume);
            },
            boost::asio::use_awaitable);
        std::optional<T> result;
        {
            std::lock_guard lock(state_->mutex);
            result = std::exchange(state_->result, std::nullopt);
        }
        co_return result;
    }

  private:
    struct State {
        std::mutex mutex;
        bool abandoned = false;
        bool finished = false;
        std::optional<T> result;
        boost::asio::any_io_executor executor;
        boost::asio::any_io_executor work;
        std::function<void()> on_done;
        std::move_only_function<void()> waiter;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// Runs `call(std::stop_token)` off the executor and resumes with its result
// (nothing when it threw). The thread is joined before this returns, also
// when the awaiting task is cancelled.
template <class F>
auto run_blocking(F call)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&, std::stop_token>>> {
    using T = std::invoke_result_t<F&, std::stop_token>;
    BlockingCall<T> blocking(co_await boost::asio::this_coro::executor, std::move(call));
    co_return co_await blocking.wait();
}

}  // namespace zel::base
