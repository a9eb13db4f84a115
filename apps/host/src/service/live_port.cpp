#include "service/live_port.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/base/log.hpp"

namespace kesto::host {

namespace asio = boost::asio;
namespace core = zel::agent_core;

namespace {
constexpr std::string_view kTarget = "kesto_host::service::win";
}

EndRequests::EndRequests(asio::any_io_executor executor) : bell_(std::move(executor), 1) {}

void EndRequests::push() {
    {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    (void)bell_.try_send(boost::system::error_code{});
}

asio::awaitable<void> EndRequests::take() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pending_ > 0) {
                --pending_;
                co_return;
            }
        }
        co_await bell_.async_receive(asio::use_awaitable);
    }
}

std::function<void()> end_request_handler(const std::shared_ptr<EndRequests>& queue) {
    return [weak = std::weak_ptr<EndRequests>(queue)] {
        if (auto queue = weak.lock()) queue->push();
    };
}

LivePort::LivePort(std::shared_ptr<core::SignalingPort> signaling, std::shared_ptr<LiveStatus> live,
                   std::shared_ptr<EndRequests> end_requests)
    : signaling_(std::move(signaling)),
      live_(std::move(live)),
      end_requests_(std::move(end_requests)),
      order_(std::random_device{}()) {}

asio::awaitable<std::expected<void, core::PortError>> LivePort::send(zel::proto::Message message) {
    co_return co_await signaling_->send(std::move(message));
}

asio::awaitable<std::optional<std::optional<core::F5Event>>> LivePort::next_event() {
    using namespace asio::experimental::awaitable_operators;
    using Result = std::optional<std::optional<core::F5Event>>;
    // Both sources are cancel-safe, so the loser of the race loses nothing.
    if (order_() & 1u) {
        auto won = co_await (signaling_->recv() || end_requests_->take());
        if (won.index() == 1) co_return Result{};
        co_return Result{std::get<0>(std::move(won))};
    }
    auto won = co_await (end_requests_->take() || signaling_->recv());
    if (won.index() == 0) co_return Result{};
    co_return Result{std::get<1>(std::move(won))};
}

asio::awaitable<std::optional<core::F5Event>> LivePort::recv() {
    for (;;) {
        if (injected_) co_return core::F5Event{*std::exchange(injected_, std::nullopt)};
        // The outer optional tells an event (or the stream's end) from an end
        // request.
        auto event = co_await next_event();
        if (event) {
            const std::optional<core::F5Event>& inner = *event;
            if (inner && std::holds_alternative<core::F5Connected>(*inner))
                live_->set_online(true);
            else if (!inner || std::holds_alternative<core::F5Disconnected>(*inner) ||
                     std::holds_alternative<core::F5Stopped>(*inner))
                live_->set_online(false);
            co_return std::move(*event);
        }
        auto id = live_->active_session_id();
        if (!id) continue;
        zel::proto::Message end = zel::proto::SessionEnd{zel::proto::SessionId(*id),
                                                         zel::proto::SessionEndReason::EndedByAgent};
        injected_ = end;
        auto sent = co_await signaling_->send(std::move(end));
        if (!sent)
            zel::log::warn(kTarget, "fim de sessão pedido no auxiliar não enviado",
                           {{"erro", sent.error().text}});
    }
}

}  // namespace kesto::host
