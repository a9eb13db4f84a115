#include "service/live_port.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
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

bool EndRequests::try_take() {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) return false;
    --pending_;
    return true;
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

namespace {

// Hands every event of the client on, the stream's end last.
asio::awaitable<void> pump(std::shared_ptr<core::SignalingPort> signaling,
                           std::shared_ptr<boost::asio::experimental::concurrent_channel<void(
                               boost::system::error_code, std::optional<core::F5Event>)>>
                               inbound) {
    for (;;) {
        std::optional<core::F5Event> event;
        try {
            event = co_await signaling->recv();
        } catch (...) {
            event.reset();  // a failing port is the end of the stream
        }
        const bool last = !event;
        auto [ec] = co_await inbound->async_send(boost::system::error_code{}, std::move(event),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec || last) co_return;
    }
}

}  // namespace

std::optional<std::optional<core::F5Event>> LivePort::try_event() {
    if (held_event_) return std::exchange(held_event_, std::nullopt);
    std::optional<std::optional<core::F5Event>> out;
    (void)inbound_->try_receive([&](boost::system::error_code ec, std::optional<core::F5Event> event) {
        if (!ec) out = std::move(event);
    });
    return out;
}

asio::awaitable<std::optional<std::optional<core::F5Event>>> LivePort::next_event() {
    using Result = std::optional<std::optional<core::F5Event>>;
    if (!pumping_) {
        const auto executor = co_await asio::this_coro::executor;
        inbound_ = std::make_shared<Inbound>(executor, 1);
        asio::co_spawn(executor, pump(signaling_, inbound_), asio::detached);
        pumping_ = true;
    }
    for (;;) {
        // Whichever source is looked at first is drawn afresh each time.
        const bool end_first = (order_() & 1u) != 0;
        if (end_first && end_requests_->try_take()) co_return Result{};
        if (auto event = try_event()) co_return event;
        if (!end_first && end_requests_->try_take()) co_return Result{};
        // Neither is ready: wait for either. A received event is held for
        // the next look; the bell carries nothing.
        auto [order, event_ec, event, bell_ec] =
            co_await asio::experimental::make_parallel_group(inbound_->async_receive(asio::deferred),
                                                             end_requests_->async_ring(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)bell_ec;
        if (!event_ec) held_event_ = std::move(event);
    }
}

asio::awaitable<std::optional<core::F5Event>> LivePort::recv() {
    for (;;) {
        if (injected_) co_return core::F5Event{*std::exchange(injected_, std::nullopt)};
        if (ended_) co_return std::nullopt;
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
            ended_ = !inner;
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
