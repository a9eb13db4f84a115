#include "service/live_port.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/base/log.hpp"

namespace kesto::host {

namespace asio = boost::asio;
namespace core = zel::agent_core;

namespace {
constexpr std::string_view kTarget = "kesto_host::service::win";
}

void EndRequests::push() {
    std::function<void()> ring;
    {
        std::lock_guard lock(mutex_);
        ++pending_;
        ring = ring_;
    }
    if (ring) ring();
}

bool EndRequests::try_take() {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) return false;
    --pending_;
    return true;
}

void EndRequests::set_ring(std::function<void()> ring) {
    std::lock_guard lock(mutex_);
    ring_ = std::move(ring);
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

// Waits until the timer is cancelled; a cancelled caller throws as usual.
asio::awaitable<void> wait_for_ring(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Hands every event of the client on, one at a time, the stream's end last.
asio::awaitable<void> pump(std::shared_ptr<core::SignalingPort> signaling,
                           std::shared_ptr<LivePort::Shared> shared) {
    for (;;) {
        std::optional<core::F5Event> event;
        try {
            event = co_await signaling->recv();
        } catch (...) {
            event.reset();  // a failing port is the end of the stream
        }
        const bool last = !event;
        shared->events.push_back(std::move(event));
        shared->wake.cancel();
        if (last) co_return;
        while (!shared->events.empty()) co_await wait_for_ring(shared->room);
    }
}

}  // namespace

asio::awaitable<std::optional<std::optional<core::F5Event>>> LivePort::next_event() {
    using Result = std::optional<std::optional<core::F5Event>>;
    if (!shared_) {
        const auto strand = co_await asio::this_coro::executor;
        shared_ = std::make_shared<Shared>(strand);
        end_requests_->set_ring([weak = std::weak_ptr<Shared>(shared_)] {
            if (auto shared = weak.lock())
                asio::post(shared->strand, [shared] { shared->wake.cancel(); });
        });
        asio::co_spawn(strand, pump(signaling_, shared_), asio::detached);
    }
    for (;;) {
        // Whichever source is looked at first is drawn afresh each time.
        const bool end_first = (order_() & 1u) != 0;
        if (end_first && end_requests_->try_take()) co_return Result{};
        if (!shared_->events.empty()) {
            Result event{std::move(shared_->events.front())};
            shared_->events.pop_front();
            shared_->room.cancel();
            co_return event;
        }
        if (!end_first && end_requests_->try_take()) co_return Result{};
        // The pump and the receiver share the strand, so a ring cannot come
        // between the looks above and the wait; a push from another thread
        // posts its ring to the strand.
        co_await wait_for_ring(shared_->wake);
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
