/*
 * Gives each driver notice its own small value type and joins them in one variant, which the
 * handle hands out through next_event and try_next_event. A reader tells events apart by the
 * alternative held, so types with no fields still carry meaning. Ended comes last and brings the
 * CloseReason that explains the stop.
 */
#pragma once
// What the driver tells the session, and why a driver ended.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/ice_agent.hpp"
#include "zel/transport/channel.hpp"
#include "zel/transport/command.hpp"

namespace zel::transport {

// The endpoint's ICE connection states, in its order.
using IceState = rtc::IceState;

struct CloseReason {
    enum class Kind : std::uint8_t {
        Local,
        Remote,
        FingerprintMismatch,
        ProtocolViolation,
        EventBacklog,
        Failed
    };
    // Kind stays ahead of text because the factories below fill both by position.
    Kind kind = Kind::Local;
    std::string text;  // ProtocolViolation and Failed

    static CloseReason local() { return {Kind::Local, {}}; }
    static CloseReason remote() { return {Kind::Remote, {}}; }
    static CloseReason mismatch() { return {Kind::FingerprintMismatch, {}}; }
    static CloseReason violation(std::string text) { return {Kind::ProtocolViolation, std::move(text)}; }
    static CloseReason backlog() { return {Kind::EventBacklog, {}}; }
    static CloseReason failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    // Compares text as well as kind, so failed("a") and failed("b") are unequal.
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// Local, ProtocolViolation("..."), Failed("...").
std::string debug_text(const CloseReason& reason);

namespace event {
struct Stats {
    DriverStats stats;
};
struct LocalCandidate {
    std::string candidate;
};
struct GatheringComplete {};
struct IceStateChanged {
    IceState state = IceState::New;
};
struct Bound {
    Fingerprint local_fingerprint{};
};
struct ChannelOpen {
    ChannelKind kind = ChannelKind::Control;
};
struct ChannelClosed {
    ChannelKind kind = ChannelKind::Control;
};
struct ChannelData {
    ChannelKind kind = ChannelKind::Control;
    std::vector<std::uint8_t> data;
};
struct MediaData {
    // Copying the event shares this buffer instead of duplicating the bytes; const keeps one
    // holder from changing what another reads. Null in a default-made event.
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    // In ticks of 1/90000 s: 3000 ticks are one frame at 30 frames per second.
    std::uint64_t time_90khz = 0;
    bool keyframe = false;
};
struct KeyframeRequested {};
struct Ended {
    CloseReason reason;
};
}  // namespace event

using DriverEvent =
    std::variant<event::Stats, event::LocalCandidate, event::GatheringComplete,
                 event::IceStateChanged, event::Bound, event::ChannelOpen, event::ChannelClosed,
                 event::ChannelData, event::MediaData, event::KeyframeRequested, event::Ended>;

}  // namespace zel::transport
