#include "endpoint_media.hpp"

namespace zel::rtc {

std::expected<void, Error> EndpointMedia::negotiate(MediaNegotiation n, Instant now) {
    MediaSessionConfig config;
    config.role = n.role;
    config.video_payload_type = n.video_payload_type;
    config.cname = n.cname;
    config.ssrc = n.ssrc;
    config.random = n.random;
    auto s = MediaSession::create(n.identity, std::move(config), now);
    if (!s) {
        return std::unexpected(s.error());
    }
    session_ = std::move(*s);
    if (n.remote_fingerprint) {
        session_->pin_remote_fingerprint(*n.remote_fingerprint);
    }
    negotiation_ = std::move(n);
    if (ice_up_) {
        ice_connected(now);
    }
    return {};
}

void EndpointMedia::ice_connected(Instant now) {
    ice_up_ = true;
    if (session_ && !started_ && negotiation_->role == DtlsRole::Client) {
        started_ = true;
        if (!session_->start(now)) {
            failed_ = true;
        }
    }
}

std::expected<void, Error> EndpointMedia::receive(const Receive& r, Instant now,
                                                  const IceAgent& ice) {
    if (!session_ || failed_) {
        return {};  // before negotiation, or after a failure: dropped
    }
    if (negotiation_->role == DtlsRole::Client && !started_) {
        return {};  // our handshake has not begun: nothing to answer yet
    }
    if (session_->dtls().state() != DtlsState::Connected) {
        const auto pair = ice.selected_pair();
        session_->dtls().set_handshake_peer(pair ? std::optional(pair->remote) : std::nullopt);
    }
    auto result = session_->handle_datagram(r.data, now, r.source);
    if (!result) {
        failed_ = true;
    }
    return result;
}

std::expected<void, Error> EndpointMedia::handle_timeout(Instant now) {
    if (!session_ || failed_) {
        return {};
    }
    auto result = session_->handle_timeout(now);
    if (!result) {
        failed_ = true;
    }
    return result;
}

std::optional<Instant> EndpointMedia::timeout() const {
    if (!session_ || failed_) {
        return std::nullopt;
    }
    return session_->timeout();
}

std::optional<Transmit> EndpointMedia::poll_transmit(const IceAgent& ice) {
    if (!session_) {
        return std::nullopt;
    }
    if (!held_) {
        held_ = session_->poll_transmit();
        if (!held_) {
            return std::nullopt;
        }
    }
    // Only on the pair ICE selected: a datagram's source is not proof that
    // the peer is there, and answering it would reflect our flights.
    auto route = ice.selected_pair();
    if (!route) {
        return std::nullopt;  // held until there is one
    }
    Transmit t{route->local, route->remote, std::move(*held_)};
    held_.reset();
    return t;
}

std::optional<Event> EndpointMedia::poll_event() {
    if (!session_) {
        return std::nullopt;
    }
    while (auto e = session_->poll_event()) {
        if (std::holds_alternative<media_event::Connected>(*e)) {
            return Event{event::Connected{}};
        }
        if (std::holds_alternative<media_event::Closed>(*e)) {
            return Event{event::Closed{}};
        }
        if (std::holds_alternative<media_event::KeyframeRequested>(*e) && negotiation_->video_mid) {
            return Event{event::KeyframeRequest{*negotiation_->video_mid}};
        }
        if (auto* u = std::get_if<media_event::VideoUnit>(&*e); u && negotiation_->video_mid) {
            event::MediaData m;
            m.mid = *negotiation_->video_mid;
            m.payload_type = negotiation_->video_payload_type;
            m.time = u->time_90khz;
            m.clock_rate = 90000;
            m.keyframe = u->keyframe;
            m.data = std::move(u->data);
            return Event{std::move(m)};
        }
        // Remote reports feed the statistics only.
    }
    return std::nullopt;
}

std::expected<void, Error> EndpointMedia::write_media(const Mid& mid, std::uint64_t media_time,
                                                      std::uint32_t clock_rate,
                                                      std::span<const std::uint8_t> data,
                                                      Instant now) {
    if (!negotiation_ || negotiation_->video_mid != mid) {
        return std::unexpected(Error{ErrorKind::InvalidState, "mídia desconhecida: " + mid});
    }
    if (!session_->connected()) {
        return std::unexpected(Error{ErrorKind::InvalidState, "DTLS não conectado"});
    }
    std::uint64_t time = media_time;
    if (clock_rate != 90000 && clock_rate != 0) {
        // Split so that nothing overflows: the remainder times 90000 fits.
        time = media_time / clock_rate * 90000 + media_time % clock_rate * 90000 / clock_rate;
    }
    return session_->write_video(time, data, now);
}

std::expected<void, Error> EndpointMedia::request_keyframe(const Mid& mid) {
    if (!negotiation_ || negotiation_->video_mid != mid) {
        return std::unexpected(Error{ErrorKind::InvalidState, "mídia desconhecida: " + mid});
    }
    return session_->request_keyframe();
}

std::optional<DtlsFingerprint> EndpointMedia::remote_certificate_fingerprint() const {
    if (!session_ || !session_->connected()) {
        return std::nullopt;
    }
    return session_->dtls().peer_fingerprint();
}

void EndpointMedia::close() {
    if (session_ && !failed_) {
        session_->close();
    }
}

std::optional<float> EndpointMedia::ingress_loss() const {
    return session_ ? session_->stats().local_loss : std::nullopt;
}

std::optional<float> EndpointMedia::egress_loss() const {
    return session_ ? session_->stats().remote_loss : std::nullopt;
}

}  // namespace zel::rtc
