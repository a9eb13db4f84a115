#pragma once
// The endpoint's data channels: SCTP over the DTLS connection of the media
// half, once both the SDP negotiated an application section and DTLS is up.

#include <memory>
#include <optional>

#include "zel/rtc/data_channel.hpp"
#include "zel/rtc/dtls.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc {

class EndpointData final : private SctpPort {
  public:
    void configure(std::size_t buffer, std::uint64_t max_message);
    std::expected<ChannelId, Error> add_channel(ChannelConfig config);
    // The SDP carried a data section: SCTP starts with DTLS.
    void negotiate(DtlsRole role, std::uint16_t remote_port,
                   std::optional<std::uint64_t> remote_max_message);

    // The path's round trip as ICE measured it, handed to DTLS too: SCTP's
    // retransmission timer starts from it.
    void set_round_trip(Duration rtt);
    // DATA chunks SCTP sent again, for the endpoint's statistics.
    std::uint64_t resent_chunks() const { return sctp_ ? sctp_->usage().resent_chunks : 0; }

    // Moves SCTP packets between DTLS and the association, and turns the
    // association's events into channel events. An error is an SCTP
    // failure that ends the endpoint.
    std::expected<void, Error> pump(DtlsTransport* dtls, Instant now);
    std::expected<void, Error> handle_timeout(DtlsTransport* dtls, Instant now);
    // See Endpoint::hold_acks; what the release sends goes into DTLS.
    void hold_acks(DtlsTransport* dtls, bool held);
    std::optional<Instant> timeout() const;
    // Takes more from SCTP when the channel events ran out.
    std::optional<Event> poll_event(DtlsTransport* dtls);
    // Whether poll_event may give one: a cheap check for the polling loop.
    bool has_event() const {
        return channels_.pending_events() != 0 || (peer_closed_ && !closed_reported_) ||
               (sctp_ && !closed_ && sctp_->pending_events() != 0);
    }

    std::optional<ChannelConfig> channel(ChannelId id) const { return channels_.config(id); }
    std::expected<bool, Error> write(DtlsTransport* dtls, ChannelId id, bool binary,
                                     std::span<const std::uint8_t> data, Instant now);
    std::expected<void, Error> close_channel(DtlsTransport* dtls, ChannelId id, Instant now);
    // Aborts the association; its ABORT goes out over DTLS.
    void close(DtlsTransport* dtls);

  private:
    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options) override;
    void reset_stream(std::uint16_t stream) override;
    // Writes a packet into DTLS; the first failure is kept for flush.
    void write_out(DtlsTransport* dtls, std::span<const std::uint8_t> packet);
    std::expected<void, Error> flush(DtlsTransport* dtls);
    std::expected<void, Error> events();

    std::size_t buffer_ = 1048576;
    std::uint64_t max_message_ = 262144;
    std::optional<std::uint64_t> remote_max_message_;
    bool negotiated_ = false;
    DtlsRole role_ = DtlsRole::Client;
    std::uint16_t remote_port_ = 5000;
    std::optional<Error> write_error_;
    std::unique_ptr<SctpAssociation> sctp_;
    bool closed_ = false;
    bool acks_held_ = false;
    bool peer_closed_ = false;      // the peer's ABORT or SHUTDOWN
    bool closed_reported_ = false;  // as the endpoint's Closed
    // The clock of the call that sends or resets through the channels, when
    // it brought one: their timers run from then.
    std::optional<Instant> clock_;
    std::optional<Duration> round_trip_;
    DataChannels channels_;
};

}  // namespace zel::rtc
