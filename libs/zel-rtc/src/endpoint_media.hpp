#pragma once
// The endpoint's secure media, kept apart from its signalling and ICE: the
// media session on the ICE pair once the SDP is negotiated, the route its
// datagrams take, and its events in the endpoint's terms.

#include <deque>
#include <memory>
#include <optional>

#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/media_session.hpp"

namespace zel::rtc {

struct MediaNegotiation {
    DtlsIdentity identity;
    DtlsRole role = DtlsRole::Client;
    std::optional<DtlsFingerprint> remote_fingerprint;  // pinned when set
    std::optional<Mid> video_mid;
    std::uint8_t video_payload_type = 96;
    std::uint32_t ssrc = 0;
    std::string cname;
    RandomSource random;
};

class EndpointMedia {
  public:
    // Builds the session; a DTLS client starts once ICE is connected.
    std::expected<void, Error> negotiate(MediaNegotiation n, Instant now);
    void ice_connected(Instant now);
    // The path's round trip, for DTLS to time its retransmissions by.
    void set_round_trip(Duration rtt) {
        if (session_) {
            session_->dtls().set_round_trip(rtt);
        }
    }

    // A DTLS, RTP or RTCP datagram. An error is a failed DTLS connection:
    // the endpoint ends. The handshake's peer is the remote of the pair
    // ICE selected, as it is now.
    std::expected<void, Error> receive(const Receive& r, Instant now, const IceAgent& ice);
    std::expected<void, Error> handle_timeout(Instant now);
    std::optional<Instant> timeout() const;
    // Sent on the pair ICE selected only; held until there is one. The pair
    // is only looked up when a datagram is waiting.
    std::optional<Transmit> poll_transmit(const IceAgent& ice);
    std::optional<Event> poll_event();

    std::expected<void, Error> write_media(const Mid& mid, std::uint64_t media_time,
                                           std::uint32_t clock_rate,
                                           std::span<const std::uint8_t> data, Instant now);
    std::expected<void, Error> request_keyframe(const Mid& mid);
    std::optional<DtlsFingerprint> remote_certificate_fingerprint() const;
    // The DTLS connection that carries SCTP; null before negotiation.
    DtlsTransport* dtls_transport() { return session_ ? &session_->dtls() : nullptr; }
    // close_notify (and an RTCP BYE), left in the transmit queue.
    void close();

    std::optional<float> ingress_loss() const;
    std::uint64_t stray_alerts() const { return session_ ? session_->dtls().stray_alerts() : 0; }
    std::optional<float> egress_loss() const;

  private:
    std::optional<MediaNegotiation> negotiation_;
    std::unique_ptr<MediaSession> session_;
    // The oldest datagram, taken from the session while there was no pair.
    std::optional<std::vector<std::uint8_t>> held_;
    bool started_ = false;
    bool ice_up_ = false;
    bool failed_ = false;
};

}  // namespace zel::rtc
