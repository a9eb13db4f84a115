#pragma once
// What the agent core's sessions share with their callers: the strand they
// run on, their phases, how a step decides the end, and the signalling port
// as the agent loop reads it. The session's record and steps are internal
// (src/session_state.hpp).

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zel/agent_core/ports.hpp"

namespace zel::agent_core {

// The one order of the agent core: the agent loop, its session, the
// signalling pump and every wake from another thread run on this strand.
using CoreStrand = asio::strand<asio::any_io_executor>;

// Debug builds check that a step runs on the core's strand.
inline void assert_on_strand([[maybe_unused]] const CoreStrand& strand) {
    assert(strand.running_in_this_thread() && "agent core step off its strand");
}

enum class SessionPhase : std::uint8_t {
    AwaitingPakeAuthorization,
    AwaitingPake,
    AwaitingAuthorization,
    AwaitingConsent,
    AwaitingOffer,
    AwaitingContext,
    ContextVerified,
    Active,
};
std::string_view debug_name(SessionPhase phase);

struct EndDecision {
    bool end = false;
    proto::SessionEndReason reason = proto::SessionEndReason::EndedByAgent;
    bool by_agent = false;  // the agent sends session_end

    static EndDecision keep() { return {}; }
    static EndDecision send(proto::SessionEndReason r) { return {true, r, true}; }
    static EndDecision silent(proto::SessionEndReason r) { return {true, r, false}; }
    friend bool operator==(const EndDecision&, const EndDecision&) = default;
};

// Wakes a waiting run loop; a wake while nobody waits is kept (one slot).
class Waker {
  public:
    explicit Waker(asio::any_io_executor executor) : channel_(executor, 1) {}
    void notify() { (void)channel_.try_send(boost::system::error_code{}); }
    asio::awaitable<void> wait();

  private:
    asio::experimental::channel<void(boost::system::error_code)> channel_;
};

// The signalling port as the agent loop and its sessions read it: a pump
// holds at most one received event until someone takes it, so a wait that
// loses a race never loses the event, and a peer's flood stays in the
// signalling client's bounded queue.
class SignalInbox final : public SignalingPort, public std::enable_shared_from_this<SignalInbox> {
  public:
    static std::shared_ptr<SignalInbox> start(std::shared_ptr<SignalingPort> port,
                                              CoreStrand strand);

    [[nodiscard]] asio::awaitable<std::expected<void, PortError>> send(proto::Message message) override;
    asio::awaitable<std::optional<F5Event>> recv() override;

    // Set: an input (an event, or nothing once the stream has ended).
    [[nodiscard]] std::optional<std::optional<F5Event>> try_take();
    Waker& waker() { return waker_; }

  private:
    SignalInbox(std::shared_ptr<SignalingPort> port, CoreStrand strand);
    static asio::awaitable<void> pump(std::shared_ptr<SignalInbox> self);

    std::shared_ptr<SignalingPort> port_;
    CoreStrand strand_;
    std::optional<F5Event> slot_;
    bool ended_ = false;
    Waker waker_;
    Waker space_;
};

}  // namespace zel::agent_core
