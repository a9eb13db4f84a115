#include "endpoint_data.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zel::rtc {
namespace {
constexpr std::size_t kMaxPendingEvents = 1024;
constexpr std::uint64_t kDefaultRemoteMaxMessage = 65536;  // none announced
}  // namespace

void EndpointData::configure(std::size_t buffer, std::uint64_t max_message) {
    buffer_ = std::max<std::size_t>(buffer, 1048576);
    max_message_ = max_message;
}

std::expected<ChannelId, Error> EndpointData::add_channel(ChannelConfig config) {
    return channels_.add(std::move(config),
                         sctp_ && sctp_->is_up() ? static_cast<SctpPort*>(this) : nullptr);
}

void EndpointData::negotiate(DtlsRole role, std::uint16_t remote_port,
                             std::optional<std::uint64_t> remote_max_message) {
    negotiated_ = true;
    role_ = role;
    remote_port_ = remote_port;
    remote_max_message_ = remote_max_message.value_or(kDefaultRemoteMaxMessage);
    channels_.set_role(role);
}

void EndpointData::set_round_trip(Duration rtt) {
    round_trip_ = rtt;
    if (sctp_) {
        sctp_->set_round_trip(rtt);
    }
}

std::expected<void, Error> EndpointData::pump(DtlsTransport* dtls, Instant now) {
    if (!negotiated_ || closed_ || dtls == nullptr || dtls->state() != DtlsState::Connected) {
        return {};
    }
    if (!sctp_) {
        SctpConfig c;
        c.remote_port = remote_port_;
        c.send_buffer = buffer_;
        c.receive_buffer = buffer_;
        c.max_message = static_cast<std::size_t>(max_message_);
        auto s = SctpAssociation::create(c);
        if (!s) {
            closed_ = true;
            return std::unexpected(s.error());
        }
        sctp_ = std::move(*s);
        if (round_trip_) {
            sctp_->set_round_trip(*round_trip_);
        }
        sctp_->hold_acks(acks_held_);
        // Packets of our own calls go straight into DTLS. The association
        // lives no longer than this object, and is only driven with the DTLS
        // connection that pump was handed (the media half's, for life).
        sctp_->set_output(
            [this, dtls](std::span<const std::uint8_t> packet) { write_out(dtls, packet); });
        if (auto r = sctp_->connect(now); !r) {
            closed_ = true;
            return r;
        }
    }
    for (; auto packet = dtls->peek_data(); dtls->pop_data()) {
        if (auto r = sctp_->handle_packet(*packet, now); !r) {
            dtls->pop_data();
            (void)flush(dtls);  // the ABORT
            closed_ = true;
            channels_.association_down();
            return r;
        }
    }
    clock_ = now;  // for the answers and resets the channels send
    auto r = events();
    clock_.reset();
    if (!r) {
        return r;
    }
    return flush(dtls);
}

std::expected<void, Error> EndpointData::events() {
    // Channel events wait for the owner; SCTP holds the rest meanwhile.
    while (sctp_->pending_events() != 0 && channels_.pending_events() < kMaxPendingEvents) {
        auto e = sctp_->poll_event();
        if (!e) {
            break;
        }
        if (std::holds_alternative<sctp_event::Up>(*e)) {
            channels_.association_up(*this);
        } else if (auto* down = std::get_if<sctp_event::Down>(&*e)) {
            channels_.association_down();
            peer_closed_ = peer_closed_ || down->by_peer;
        } else if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
            channels_.handle_message(*this, std::move(*m));
        } else if (auto* in = std::get_if<sctp_event::IncomingReset>(&*e)) {
            channels_.handle_incoming_reset(*this, in->streams);
        } else if (auto* out = std::get_if<sctp_event::OutgoingReset>(&*e)) {
            channels_.handle_outgoing_reset(*this, out->streams);
        }
    }
    return {};
}

std::optional<Event> EndpointData::poll_event(DtlsTransport* dtls) {
    if (auto e = channels_.poll_event()) {
        return e;
    }
    // The peer ended the association: the connection is closed, after the
    // channels' own closes.
    if (peer_closed_ && !closed_reported_) {
        closed_reported_ = true;
        return Event{event::Closed{}};
    }
    if (!sctp_ || closed_ || dtls == nullptr || sctp_->pending_events() == 0) {
        return std::nullopt;
    }
    (void)events();
    (void)flush(dtls);  // acknowledgements of opens
    return channels_.poll_event();
}

void EndpointData::write_out(DtlsTransport* dtls, std::span<const std::uint8_t> packet) {
    if (write_error_ || dtls->state() != DtlsState::Connected) {
        return;  // nothing carries it any more
    }
    if (auto r = dtls->write(packet); !r) {
        write_error_ = r.error();
    }
}

std::expected<void, Error> EndpointData::flush(DtlsTransport* dtls) {
    while (auto p = sctp_->poll_transmit()) {
        write_out(dtls, *p);
    }
    if (write_error_) {
        return std::unexpected(*write_error_);
    }
    return {};
}

std::expected<void, Error> EndpointData::handle_timeout(DtlsTransport* dtls, Instant now) {
    if (!sctp_ || closed_) {
        return pump(dtls, now);
    }
    // Received packets and writes move everything else at once: before the
    // association's tick nothing is due.
    if (auto due = sctp_->timeout(); due && now < *due) {
        return {};
    }
    if (auto r = sctp_->handle_timeout(now); !r) {
        (void)flush(dtls);
        closed_ = true;
        channels_.association_down();
        return r;
    }
    return pump(dtls, now);
}

void EndpointData::hold_acks(DtlsTransport* dtls, bool held) {
    acks_held_ = held;
    if (!sctp_ || closed_) {
        return;
    }
    sctp_->hold_acks(held);
    if (!held && dtls != nullptr) {
        (void)flush(dtls);  // a write failure shows at the next pump
    }
}

std::optional<Instant> EndpointData::timeout() const {
    if (!sctp_ || closed_) {
        return std::nullopt;
    }
    return sctp_->timeout();
}

std::expected<bool, Error> EndpointData::write(DtlsTransport* dtls, ChannelId id, bool binary,
                                               std::span<const std::uint8_t> data, Instant now) {
    if (!sctp_ || closed_) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canal fechado"});
    }
    if (remote_max_message_ && *remote_max_message_ != 0 && data.size() > *remote_max_message_) {
        return std::unexpected(
            Error{ErrorKind::InvalidState,
                  fmt::format("mensagem de {} bytes acima do máximo do par", data.size())});
    }
    clock_ = now;
    auto r = channels_.write(*this, id, binary, data);
    clock_.reset();
    if (auto p = pump(dtls, now); !p) {
        return std::unexpected(p.error());
    }
    return r;
}

std::expected<void, Error> EndpointData::close_channel(DtlsTransport* dtls, ChannelId id,
                                                       Instant now) {
    if (!sctp_ || closed_) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canal fechado"});
    }
    clock_ = now;
    auto r = channels_.close(*this, id);
    clock_.reset();
    if (auto p = pump(dtls, now); !p) {
        return p;
    }
    return r;
}

void EndpointData::close(DtlsTransport* dtls) {
    if (!sctp_ || closed_) {
        closed_ = true;
        return;
    }
    closed_ = true;
    sctp_->close();
    if (dtls != nullptr) {
        (void)flush(dtls);
    }
    channels_.association_down();
}

std::expected<bool, Error> EndpointData::send(std::uint16_t stream, std::uint32_t ppid,
                                              std::span<const std::uint8_t> data,
                                              const SctpSendOptions& options) {
    return sctp_->send(stream, ppid, data, options, clock_);
}

void EndpointData::reset_stream(std::uint16_t stream) {
    sctp_->reset_stream(stream, clock_);
}

}  // namespace zel::rtc
