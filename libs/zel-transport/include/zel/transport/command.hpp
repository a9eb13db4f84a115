#pragma once
// The requests that the session and the ICE-server resolution task send to
// the driver, with what they carry: resolved ICE servers and statistics.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel/proto/secret.hpp"
#include "zel/rtc/address.hpp"
#include "zel/transport/channel.hpp"
#include "zel/transport/error.hpp"
#include "zel/transport/reply.hpp"

namespace zel::transport {

// A SHA-256 certificate fingerprint; the same type as the session core's.
using Fingerprint = std::array<std::uint8_t, 32>;

// One ICE server after name resolution. A STUN server carries no
// credentials; a TURN server always does (missing ones become empty texts).
struct ResolvedIceServer {
    struct TurnCredentials {
        std::string username;
        proto::SecretText credential;
        friend bool operator==(const TurnCredentials&, const TurnCredentials&) = default;
    };

    rtc::SocketAddr address;
    std::optional<TurnCredentials> turn;

    static ResolvedIceServer stun(rtc::SocketAddr address) { return {address, std::nullopt}; }
    static ResolvedIceServer turn_server(rtc::SocketAddr address, std::string username,
                                         proto::SecretText credential) {
        return {address, TurnCredentials{std::move(username), std::move(credential)}};
    }
    bool is_stun() const noexcept { return !turn.has_value(); }

    friend bool operator==(const ResolvedIceServer&, const ResolvedIceServer&) = default;
};

// The driver's statistics, in the order they are reported.
struct DriverStats {
    std::optional<std::uint64_t> bitrate_estimate;  // TWCC, bits per second, rounded up
    std::optional<float> ingress_loss;
    std::optional<float> egress_loss;
    std::optional<std::chrono::nanoseconds> rtt;
    std::optional<std::pair<rtc::SocketAddr, rtc::SocketAddr>> selected_pair;  // local, remote
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    std::uint64_t bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t video_units_sent = 0;
    std::uint64_t media_units_received = 0;
    std::uint64_t media_units_dropped = 0;
    std::uint64_t channel_messages_sent = 0;
    std::uint64_t channel_messages_received = 0;

    friend bool operator==(const DriverStats&, const DriverStats&) = default;
};

// The acknowledgement of Close: it always succeeds.
struct Closed {};

using TextReply = ReplySender<std::expected<std::string, TransportError>>;
using DoneReply = ReplySender<std::expected<void, TransportError>>;

namespace command {
struct CreateOffer {
    TextReply reply;  // the offer SDP
};
struct AcceptOffer {
    std::string sdp;
    TextReply reply;  // the answer SDP
};
struct ApplyAnswer {
    std::string sdp;
    DoneReply reply;
};
struct AddRemoteCandidate {
    std::string candidate;
    DoneReply reply;
};
struct BindFingerprint {
    Fingerprint fingerprint{};
    DoneReply reply;
};
struct RemoteFingerprint {
    // From the applied remote SDP; absent before one was applied.
    ReplySender<std::optional<Fingerprint>> reply;
};
struct SendOnChannel {
    ChannelKind kind = ChannelKind::Control;
    std::vector<std::uint8_t> bytes;
    DoneReply reply;
};
struct SendVideo {
    std::uint64_t pts_90khz = 0;
    std::vector<std::uint8_t> data;
    DoneReply reply;
};
struct RequestKeyframe {
    DoneReply reply;
};
struct Stats {
    ReplySender<DriverStats> reply;
};
struct Close {
    ReplySender<Closed> reply;
};
// Sent once by the resolution task; no reply.
struct StartGathering {
    std::vector<ResolvedIceServer> servers;
};
}  // namespace command

// In this order: the index of each variant is its number.
using DriverCommand =
    std::variant<command::CreateOffer, command::AcceptOffer, command::ApplyAnswer,
                 command::AddRemoteCandidate, command::BindFingerprint, command::RemoteFingerprint,
                 command::SendOnChannel, command::SendVideo, command::RequestKeyframe,
                 command::Stats, command::Close, command::StartGathering>;

}  // namespace zel::transport
