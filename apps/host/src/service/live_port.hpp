#pragma once
// The service's signalling port: it keeps the live status's online flag in
// step with the connection and turns the local user's end request into a
// session_end for the running session, sent to the operator and handed to
// the agent as if received.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "live/live_status.hpp"
#include "zel/agent_core/ports.hpp"

namespace kesto::host {

// An unbounded queue of items that carry nothing: pushing never blocks and
// works from any thread.
class EndRequests {
  public:
    void push();
    // Takes an item when one is there.
    bool try_take();
    // Called after every push (the receiver's wake-up).
    void set_ring(std::function<void()> ring);

  private:
    std::mutex mutex_;
    std::size_t pending_ = 0;
    std::function<void()> ring_;
};

// The handler the bridge calls on the helper's EndSession: one item into the
// queue, nothing once the queue is gone.
std::function<void()> end_request_handler(const std::shared_ptr<EndRequests>& queue);

class LivePort final : public zel::agent_core::SignalingPort {
  public:
    LivePort(std::shared_ptr<zel::agent_core::SignalingPort> signaling, std::shared_ptr<LiveStatus> live,
             std::shared_ptr<EndRequests> end_requests);

    [[nodiscard]] boost::asio::awaitable<std::expected<void, zel::agent_core::PortError>> send(
        zel::proto::Message message) override;
    // Never loses an event or an end request, cancelled or not. Each call
    // runs on one and the same strand.
    boost::asio::awaitable<std::optional<zel::agent_core::F5Event>> recv() override;

    // What the receiver and the client's pump share, on the receiver's strand.
    struct Shared {
        explicit Shared(boost::asio::any_io_executor strand) : strand(strand), wake(strand), room(strand) {}
        boost::asio::any_io_executor strand;
        std::deque<std::optional<zel::agent_core::F5Event>> events;  // at most one
        boost::asio::steady_timer wake;  // the receiver waits on it
        boost::asio::steady_timer room;  // the pump waits on it
    };

  private:
    // The next event or the stream's end; none for an end request.
    boost::asio::awaitable<std::optional<std::optional<zel::agent_core::F5Event>>> next_event();

    std::shared_ptr<zel::agent_core::SignalingPort> signaling_;
    std::shared_ptr<LiveStatus> live_;
    std::shared_ptr<EndRequests> end_requests_;
    std::minstd_rand order_;
    // The client's events pass through a pump of their own, so that waiting
    // for an end request never cancels a receive of the client.
    std::shared_ptr<Shared> shared_;
    bool ended_ = false;
    // An injected session_end already sent, kept until a receive returns it.
    std::optional<zel::proto::Message> injected_;
};

}  // namespace kesto::host
