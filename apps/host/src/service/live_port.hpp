#pragma once
// The service's signalling port: it keeps the live status's online flag in
// step with the connection and turns the local user's end request into a
// session_end for the running session, sent to the operator and handed to
// the agent as if received.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "live/live_status.hpp"
#include "zel/agent_core/ports.hpp"

namespace kesto::host {

// An unbounded queue of items that carry nothing: pushing never blocks and
// works from any thread.
class EndRequests {
  public:
    explicit EndRequests(boost::asio::any_io_executor executor);
    void push();
    // Completes once an item is there and takes it; a cancelled wait takes
    // nothing.
    boost::asio::awaitable<void> take();

  private:
    std::mutex mutex_;
    std::size_t pending_ = 0;
    // Rings once per push; a full bell means a wake-up is already due.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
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
    boost::asio::awaitable<std::optional<zel::agent_core::F5Event>> recv() override;

  private:
    // The next event or the stream's end; none for an end request.
    boost::asio::awaitable<std::optional<std::optional<zel::agent_core::F5Event>>> next_event();

    std::shared_ptr<zel::agent_core::SignalingPort> signaling_;
    std::shared_ptr<LiveStatus> live_;
    std::shared_ptr<EndRequests> end_requests_;
    std::minstd_rand order_;
    // An injected session_end already sent, kept until a receive returns it.
    std::optional<zel::proto::Message> injected_;
};

}  // namespace kesto::host
