#pragma once
// One call of the engine (a request, a download, a signalling connect) run so
// that its cancellation always lands. A cancellation reaches only the
// operation pending at that moment; a composed read (the TLS record loop,
// the HTTP or WebSocket parser's loop) whose completion already waits in the
// queue goes on with fresh operations that never hear of it. So the body
// runs as a coroutine of its own while the caller waits on one operation for
// the whole call: the caller's cancellation slot holds our handler from
// start to end. The handler raises the call's abort flag (its socket then
// fails every next step at once) and cancels whatever the body waits on.
//
// The body runs on the caller's executor, which must be a strand (or a
// context run by one thread): Asio's cancellation signals and slots are not
// thread-safe. The body's signal is emitted only from that executor; a
// cancel that arrives from elsewhere is dispatched to it first.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/agent_net/tls_connect.hpp"

namespace zel::agent_net::detail {

// `body(flag)` gives the call's awaitable; the flag goes to connect_tls.
template <class T, class Body>
boost::asio::awaitable<T> run_abortable(Body body) {
    namespace asio = boost::asio;
    struct State {
        AbortFlag aborted = std::make_shared<std::atomic<bool>>(false);
        asio::cancellation_signal body_cancel;
        bool ended = false;  // touched on the call's executor only
        std::optional<T> result;
        std::exception_ptr failure;
    };
    auto state = std::make_shared<State>();
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([state, executor](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none)
                        return;
                    state->aborted->store(true);
                    // At once when the cancel comes from the call's own
                    // strand (the usual case); queued to it otherwise.
                    asio::dispatch(executor, [state] {
                        if (!state->ended)
                            state->body_cancel.emit(asio::cancellation_type::terminal);
                    });
                });
            }
            auto run = [](std::shared_ptr<State> s, Body b) -> asio::awaitable<void> {
                s->result.emplace(co_await b(s->aborted));
            };
            // The completion is bound to the call's executor, so co_spawn's
            // own forwarding of a cancel goes through it too.
            asio::co_spawn(executor, run(state, std::move(body)),
                           asio::bind_cancellation_slot(
                               state->body_cancel.slot(),
                               asio::bind_executor(executor, [state, handler = std::move(handler)](
                                                                 std::exception_ptr e) mutable {
                                   asio::get_associated_cancellation_slot(handler).clear();
                                   state->ended = true;
                                   state->failure = e;
                                   std::move(handler)();
                               })));
        },
        asio::use_awaitable);
    if (state->failure)
        std::rethrow_exception(state->failure);
    co_return std::move(*state->result);
}

}  // namespace zel::agent_net::detail
