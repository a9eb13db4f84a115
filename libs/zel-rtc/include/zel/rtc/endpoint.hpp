#pragma once
// The WebRTC endpoint seen by its driver: a sans-IO protocol object. It owns
// no socket, thread or clock; the driver hands it received datagrams and the
// current time, and drains its outputs (datagrams to send with their source
// and destination, its next deadline, events) with poll_output.
//
// It carries STUN, ICE, SDP offer/answer, DTLS, SRTP/RTP/RTCP for H.264
// video, and SCTP data channels.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/address.hpp"
#include "zel/rtc/candidate.hpp"
#include "zel/rtc/error.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/sdp.hpp"

namespace zel::rtc {

// The endpoint's handle of a data channel; not its SCTP stream, which is
// only known once DTLS has chosen the roles.
using ChannelId = std::uint16_t;
using Mid = std::string;

struct EndpointConfig {
    bool h264 = true;
    std::optional<std::uint64_t> initial_bitrate;  // bandwidth estimation when set
    Duration stats_interval = std::chrono::seconds(1);
    bool check_peer_certificate = true;  // against the remote SDP's fingerprint
    std::size_t sctp_buffer = 1048576;
    std::size_t media_buffer = 4096;
    std::uint64_t max_message_size = 262144;  // announced in a=max-message-size
    IceTimings ice;
    std::size_t max_remote_candidates = 100;
    RandomSource random;  // defaults to the system generator
};

// A local candidate to add: the address others reach us at and its base,
// the local socket it came from (the host address itself for a host
// candidate). The endpoint sends for a server-reflexive candidate from its
// base, and for a relayed one from the relayed address itself, which the
// driver routes through its TURN client by that source.
struct LocalCandidateSpec {
    CandidateType type = CandidateType::Host;
    SocketAddr address;
    SocketAddr base;
    std::string transport = "udp";
};

struct Offer {
    SessionDescription description;
    std::string text;
};
struct Answer {
    SessionDescription description;
    std::string text;
};
// A local offer waiting for its answer.
struct PendingOffer {
    std::string text;
    std::uint64_t id = 0;
};

[[nodiscard]] std::expected<Offer, Error> parse_offer(std::string_view text);
std::expected<Answer, Error> parse_answer(std::string_view text);

struct ChannelConfig {
    std::string label;
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;
    std::optional<Duration> max_packet_lifetime;
    std::string protocol;
    std::optional<ChannelId> negotiated;  // pre-negotiated id
};

struct MediaInfo {
    Mid mid;
    MediaKind kind = MediaKind::Video;
    Direction direction = Direction::Inactive;
    std::vector<Codec> codecs;  // negotiated, in preference order
};

struct SelectedPair {
    SocketAddr local;
    SocketAddr remote;
    std::optional<Duration> rtt;
};

// Outputs.
struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> data;
};
struct Timeout {
    Instant at;
};

namespace event {
struct IceStateChanged {
    IceState state;
};
struct Connected {};  // DTLS established
struct MediaAdded {
    Mid mid;
    MediaKind kind;
    Direction direction;
};
struct MediaData {
    Mid mid;
    std::uint8_t payload_type = 0;
    std::uint64_t time = 0;
    std::uint32_t clock_rate = 90000;
    std::optional<bool> keyframe;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};
struct ChannelOpen {
    ChannelId id;
    std::string label;
};
struct ChannelData {
    ChannelId id;
    bool binary = true;
    std::vector<std::uint8_t> data;
    // A message longer than a=max-message-size: its length, with no bytes
    // kept (`data` is empty).
    std::size_t oversized = 0;
};
struct ChannelClose {
    ChannelId id;
};
struct PeerStats {
    Instant at;
    std::uint64_t bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    std::optional<float> ingress_loss;
    std::optional<float> egress_loss;
    std::optional<Duration> rtt;
    std::optional<SelectedPair> selected_pair;
};
struct EgressBitrateEstimate {
    bool twcc = true;  // false: a receiver's estimate (REMB)
    double bits_per_second = 0;
};
struct KeyframeRequest {
    Mid mid;
};
struct Closed {};
}  // namespace event

using Event =
    std::variant<event::IceStateChanged, event::Connected, event::MediaAdded, event::MediaData,
                 event::ChannelOpen, event::ChannelData, event::ChannelClose, event::PeerStats,
                 event::EgressBitrateEstimate, event::KeyframeRequest, event::Closed>;

using Output = std::variant<Transmit, Timeout, Event>;

struct Receive {
    SocketAddr source;
    SocketAddr destination;
    std::span<const std::uint8_t> data;
};

struct EndpointStats {
    std::uint64_t bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    IceState ice_state = IceState::New;
    std::optional<SelectedPair> selected_pair;
    std::optional<float> ingress_loss;
    std::optional<float> egress_loss;
    std::size_t remote_candidates = 0;
    std::size_t candidate_pairs = 0;
    // DTLS, RTP and RTCP datagrams dropped because no verified candidate
    // pair has their source (see IceAgent::is_verified_source), and those
    // held meanwhile for a pair whose check is still out (IceAgent::hold).
    std::uint64_t unverified_dropped = 0;
    std::size_t unverified_held = 0;
    // Plaintext alerts dropped during the DTLS handshake because they came
    // from elsewhere than the remote of the pair ICE selected, or before
    // there was one.
    std::uint64_t stray_alerts_dropped = 0;
    // DATA chunks the data channels' SCTP sent again.
    std::uint64_t data_chunks_resent = 0;
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;

    // Own DTLS certificate, as algorithm and digest ("sha-256", 32 bytes).
    virtual DtlsFingerprint local_fingerprint() const = 0;
    virtual const std::string& local_ufrag() const = 0;

    [[nodiscard]] virtual std::expected<Candidate, Error> add_local_candidate(const LocalCandidateSpec& spec) = 0;
    virtual std::expected<void, Error> add_remote_candidate(const Candidate& candidate) = 0;

    // Answerer path.
    [[nodiscard]] virtual std::expected<std::string, Error> accept_offer(const Offer& offer) = 0;

    // Offerer path: add media and channels, then create the offer; nullopt
    // when nothing was added. Then accept the peer's answer.
    virtual Mid add_media(MediaKind kind, Direction direction) = 0;
    [[nodiscard]] virtual std::expected<ChannelId, Error> add_channel(const ChannelConfig& config) = 0;
    virtual std::expected<std::optional<PendingOffer>, Error> create_offer() = 0;
    [[nodiscard]] virtual std::expected<void, Error> accept_answer(const PendingOffer& pending,
                                                     const Answer& answer) = 0;

    // Next output; Timeout when nothing else is due (an instant at or
    // before the last time given means: call handle_timeout now). An error
    // once the endpoint was disconnected or failed: the driver then ends.
    [[nodiscard]] virtual std::expected<Output, Error> poll_output() = 0;
    virtual std::expected<void, Error> handle_receive(const Receive& receive, Instant now) = 0;
    // Datagrams handed in while acknowledgements are held are acknowledged
    // together: the caller holds before a batch it received at once and
    // releases after it, and the release's SACK comes out of poll_output.
    virtual void hold_acks(bool held) = 0;
    [[nodiscard]] virtual std::expected<void, Error> handle_timeout(Instant now) = 0;
    virtual std::expected<void, Error> disconnect() = 0;
    virtual bool is_alive() const = 0;

    // Media and channels.
    [[nodiscard]] virtual std::optional<MediaInfo> media(const Mid& mid) const = 0;
    [[nodiscard]] virtual std::optional<ChannelConfig> channel(ChannelId id) const = 0;
    // false: the send buffer is full; the message was not taken.
    [[nodiscard]] virtual std::expected<bool, Error> write_channel(ChannelId id, bool binary,
                                                     std::span<const std::uint8_t> data) = 0;
    // Resets the channel's stream; ChannelClose follows.
    [[nodiscard]] virtual std::expected<void, Error> close_channel(ChannelId id) = 0;
    virtual std::expected<void, Error> write_media(const Mid& mid, std::uint8_t payload_type,
                                                   Instant capture, std::uint64_t media_time,
                                                   std::uint32_t clock_rate,
                                                   std::span<const std::uint8_t> data) = 0;
    [[nodiscard]] virtual std::expected<void, Error> request_keyframe(const Mid& mid) = 0;
    // The certificate the peer presented in DTLS, once it did.
    [[nodiscard]] virtual std::optional<DtlsFingerprint> remote_certificate_fingerprint() const = 0;

    virtual EndpointStats stats() const = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Endpoint>, Error> make_endpoint(EndpointConfig config, Instant now);

}  // namespace zel::rtc
