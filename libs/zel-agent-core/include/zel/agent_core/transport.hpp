#pragma once
// The session's end of its WebRTC transport, as the session core sees it.
// The media transport library provides the real one; tests script their own.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_core/ports.hpp"

namespace zel::agent_core {

struct [[nodiscard]] TransportError {
    enum class Kind {
        Io,
        Config,
        Sdp,
        Candidate,
        Engine,
        TooLarge,
        FingerprintNotBound,
        FingerprintMismatch,
        InvalidState,
        Busy,
        Closed,
    };
    Kind kind = Kind::Closed;
    std::string text;  // the variant's own text, as the session logs it in `erro`
};

enum class ChannelKind { Control, Bulk };

enum class CloseReasonKind {
    Local,
    Remote,
    FingerprintMismatch,
    ProtocolViolation,
    EventBacklog,
    Failed
};
struct CloseReason {
    CloseReasonKind kind = CloseReasonKind::Local;
    std::string text;  // ProtocolViolation and Failed
};

// The ICE connection state the driver reports, as the WebRTC endpoint
// names it (the same five states, in the same order).
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected };

namespace driver_event {
struct Stats {};
struct LocalCandidate {
    std::string text;
};
struct GatheringComplete {};
struct IceState {
    IceConnectionState state = IceConnectionState::New;
};
struct Bound {};
struct ChannelOpen {
    ChannelKind kind = ChannelKind::Control;
};
struct ChannelClosed {
    ChannelKind kind = ChannelKind::Control;
};
struct ChannelData {
    ChannelKind kind = ChannelKind::Control;
    ByteVec bytes;
};
struct MediaData {};
struct KeyframeRequested {};
struct Ended {
    CloseReason reason;
};
}  // namespace driver_event

using DriverEvent =
    std::variant<driver_event::Stats, driver_event::LocalCandidate, driver_event::GatheringComplete,
                 driver_event::IceState, driver_event::Bound, driver_event::ChannelOpen,
                 driver_event::ChannelClosed, driver_event::ChannelData, driver_event::MediaData,
                 driver_event::KeyframeRequested, driver_event::Ended>;

using Fingerprint = std::array<std::uint8_t, 32>;

// Every command waits for room in the driver's queue and then for its reply;
// a closed queue or a dropped reply gives Closed.
class TransportHandle {
  public:
    virtual ~TransportHandle() = default;
    virtual const Fingerprint& local_fingerprint() const = 0;
    [[nodiscard]] virtual asio::awaitable<std::expected<std::string, TransportError>> accept_offer(
        std::string sdp) = 0;
    [[nodiscard]] virtual asio::awaitable<std::expected<std::optional<Fingerprint>, TransportError>>
    remote_fingerprint() = 0;
    [[nodiscard]] virtual asio::awaitable<std::expected<void, TransportError>> add_remote_candidate(
        std::string candidate) = 0;
    [[nodiscard]] virtual asio::awaitable<std::expected<void, TransportError>> bind_fingerprint(
        Fingerprint fingerprint) = 0;
    [[nodiscard]] virtual asio::awaitable<std::expected<void, TransportError>> send_video(AccessUnit unit) = 0;
    // Returns once the driver has acknowledged; never fails.
    virtual asio::awaitable<void> close() = 0;
    // The next driver event; nothing once the driver is gone and the queue is
    // drained. A cancelled wait loses no event.
    virtual asio::awaitable<std::optional<DriverEvent>> next_event() = 0;
    // An event that is ready now, without waiting; nothing when none is
    // (the end of the queue is only reported by `next_event`).
    [[nodiscard]] virtual std::optional<DriverEvent> try_next_event() { return std::nullopt; }
};

}  // namespace zel::agent_core
