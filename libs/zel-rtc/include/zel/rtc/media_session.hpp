#pragma once
// The secure media half of the endpoint on one ICE pair, sans-IO: DTLS with
// use_srtp, SRTP/SRTCP keyed from it, one H.264 video stream each way and
// its RTCP (reports, NACK with retransmission, PLI and FIR). Datagrams of
// the pair that are DTLS, RTP or RTCP go in; datagrams to send on the pair,
// a deadline and events come out.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/dtls.hpp"
#include "zel/rtc/error.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/rtcp.hpp"
#include "zel/rtc/rtp_h264.hpp"
#include "zel/rtc/srtp.hpp"

namespace zel::rtc {

struct MediaSessionConfig {
    DtlsRole role = DtlsRole::Client;
    DtlsConfig dtls;
    std::uint8_t video_payload_type = 96;
    std::string cname;                  // random when empty
    std::optional<std::uint32_t> ssrc;  // of our video; random when absent
    std::size_t send_history = 1024;    // packets kept for NACK
    Duration report_interval = std::chrono::seconds(1);
    Duration feedback_check = std::chrono::milliseconds(20);  // NACK and give-up
    H264DepacketizerConfig receive;
    RandomSource random;  // system generator when empty
};

namespace media_event {
struct Connected {};
struct Closed {};
struct VideoUnit {
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // Annex B
    std::uint64_t time_90khz = 0;                           // extended RTP timestamp
    bool keyframe = false;
};
struct KeyframeRequested {};
// The peer's report on our stream.
struct RemoteReport {
    float loss = 0;  // fraction lost since its previous report
    std::int32_t cumulative_lost = 0;
    std::uint32_t jitter = 0;  // 90 kHz units
    std::optional<Duration> rtt;
};
}  // namespace media_event

using MediaEvent = std::variant<media_event::Connected, media_event::Closed, media_event::VideoUnit,
                                media_event::KeyframeRequested, media_event::RemoteReport>;

struct MediaSessionStats {
    std::uint64_t rtp_sent = 0;
    std::uint64_t rtp_bytes_sent = 0;
    std::uint64_t rtp_received = 0;
    std::uint64_t rtp_dropped = 0;  // failed SRTP or not our stream
    std::uint64_t rtcp_dropped = 0;
    std::uint64_t retransmitted = 0;
    std::uint64_t nacks_sent = 0;
    std::uint64_t plis_sent = 0;
    std::uint64_t units_received = 0;
    std::uint64_t units_dropped = 0;
    std::optional<Duration> rtt;
    std::optional<float> remote_loss;  // what the peer reports of our stream
    std::optional<float> local_loss;   // of the peer's stream, last interval
};

class MediaSession {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<MediaSession>, Error> create(const DtlsIdentity& identity,
                                                                      MediaSessionConfig config,
                                                                      Instant now);

    // The certificate the peer must present (see DtlsTransport).
    void pin_remote_fingerprint(DtlsFingerprint fingerprint);
    // Begins the handshake (the client's first flight).
    [[nodiscard]] std::expected<void, Error> start(Instant now);
    // A DTLS, RTP or RTCP datagram of the pair, from `source` when known
    // (see DtlsTransport::handle_datagram). Malformed or unauthentic RTP
    // and RTCP is dropped; an error is a DTLS failure that ends the session.
    [[nodiscard]] std::expected<void, Error> handle_datagram(
        std::span<const std::uint8_t> datagram, Instant now,
        std::optional<SocketAddr> source = std::nullopt);
    [[nodiscard]] std::expected<void, Error> handle_timeout(Instant now);
    [[nodiscard]] std::optional<Instant> timeout() const;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_transmit();
    [[nodiscard]] std::optional<MediaEvent> poll_event();

    // One Annex B access unit at its 90 kHz presentation time.
    [[nodiscard]] std::expected<void, Error> write_video(std::uint64_t pts_90khz,
                                           std::span<const std::uint8_t> access_unit, Instant now);
    // Asks the peer for a keyframe with a PLI.
    [[nodiscard]] std::expected<void, Error> request_keyframe();
    // close_notify to the peer.
    void close();

    bool connected() const { return srtp_.has_value() && dtls_->state() == DtlsState::Connected; }
    DtlsTransport& dtls() { return *dtls_; }
    const DtlsTransport& dtls() const { return *dtls_; }
    std::uint32_t local_ssrc() const { return packetizer_.ssrc(); }
    const MediaSessionStats& stats() const { return stats_; }

  private:
    MediaSession(MediaSessionConfig config, std::unique_ptr<DtlsTransport> dtls,
                 H264PacketizerConfig packetizer);
    [[nodiscard]] std::expected<void, Error> after_dtls(Instant now);
    void handle_rtp(std::span<const std::uint8_t> datagram, Instant now);
    void handle_rtcp(std::span<const std::uint8_t> datagram, Instant now);
    void send_rtcp(std::vector<std::uint8_t> compound);
    void send_report(Instant now);
    void send_feedback(Instant now);
    void collect_units();

    MediaSessionConfig config_;
    std::unique_ptr<DtlsTransport> dtls_;
    std::optional<SrtpSession> srtp_;
    H264Packetizer packetizer_;
    H264Depacketizer depacketizer_;
    rtcp::SendHistory history_;
    rtcp::ReceiveStatistics receive_stats_;
    std::optional<std::uint32_t> remote_ssrc_;
    std::uint32_t timestamp_high_ = 0;  // for extending received timestamps
    std::optional<std::uint32_t> last_timestamp_;
    std::optional<Instant> next_report_;
    std::optional<Instant> next_check_;
    std::optional<std::pair<std::uint64_t, Instant>> last_sent_;  // pts and when
    std::uint32_t packets_sent_ = 0;
    std::uint32_t octets_sent_ = 0;
    std::optional<std::uint8_t> last_fir_sequence_;
    std::deque<std::vector<std::uint8_t>> transmits_;
    std::deque<MediaEvent> events_;
    std::vector<std::vector<std::uint8_t>> scratch_;
    MediaSessionStats stats_;
};

}  // namespace zel::rtc
