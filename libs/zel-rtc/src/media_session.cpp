/*
 * Runs one H.264 video session over DTLS and SRTP, doing no socket work itself: the caller feeds
 * in datagrams, frames and the current time, then drains poll_transmit and poll_event. Media can
 * flow once start and the following handle_datagram calls complete the DTLS handshake, whose keys
 * create the SRTP session. Incoming RTP is unprotected, reassembled into video units and queued as
 * events, while losses found there lead to NACK or keyframe requests. Outgoing frames are
 * packetized, remembered for retransmission, protected and queued. The caller also has to call
 * handle_timeout when timeout falls due, which drives DTLS timers, periodic reports and loss
 * checks.
 */
#include "zel/rtc/media_session.hpp"

#include <algorithm>

#include "zel/base/byte_order.hpp"

namespace zel::rtc {

namespace {

// Builds the value from random bytes, most significant first: for a 16-bit T, bytes 0x12 and 0x34
// give 0x1234. An empty result means the random source failed.
template <typename T>
std::optional<T> random_value(const RandomSource& random) {
    std::uint8_t bytes[sizeof(T)];
    if (!random(bytes)) {
        return std::nullopt;
    }
    T v = 0;
    for (auto b : bytes) {
        v = static_cast<T>((v << 8) | b);
    }
    return v;
}

std::optional<std::string> random_cname(const RandomSource& random) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint8_t bytes[16];
    if (!random(bytes)) {
        return std::nullopt;
    }
    std::string s;
    for (auto b : bytes) {
        // The alphabet has 64 characters, so masking to six bits always stays in range and, as 256
        // is a multiple of 64, favours no character. Byte 200 gives index 8, which is 'I'.
        s.push_back(kAlphabet[b & 63]);
    }
    return s;
}

}  // namespace

// The config parameter is moved from first, so depacketizer_ and history_ read the config_ member
// instead. Members are initialised in declaration order, so config_ must stay declared before both
// of them.
MediaSession::MediaSession(MediaSessionConfig config, std::unique_ptr<DtlsTransport> dtls,
                           H264PacketizerConfig packetizer)
    : config_(std::move(config)),
      dtls_(std::move(dtls)),
      packetizer_(packetizer),
      depacketizer_(config_.receive),
      history_(config_.send_history) {}

std::expected<std::unique_ptr<MediaSession>, Error> MediaSession::create(
    const DtlsIdentity& identity, MediaSessionConfig config, Instant) {
    if (!config.random) {
        config.random = system_random();
    }
    // An SSRC or CNAME set in the config is kept and only a missing one is drawn. The first
    // sequence number and the timestamp offset are random for each session.
    const auto ssrc = config.ssrc ? config.ssrc : random_value<std::uint32_t>(config.random);
    const auto first_sequence = random_value<std::uint16_t>(config.random);
    const auto timestamp_offset = random_value<std::uint32_t>(config.random);
    auto cname = config.cname.empty() ? random_cname(config.random) : config.cname;
    if (!ssrc || !first_sequence || !timestamp_offset || !cname) {
        return std::unexpected(random_source_error());
    }
    config.cname = std::move(*cname);
    auto dtls = DtlsTransport::create(identity, config.role, config.dtls);
    if (!dtls) {
        return std::unexpected(dtls.error());
    }
    H264PacketizerConfig p;
    p.ssrc = *ssrc;
    p.first_sequence = *first_sequence;
    p.timestamp_offset = *timestamp_offset;
    p.payload_type = config.video_payload_type;
    // Leave room for the largest SRTP tag (GCM's 16 bytes).
    p.max_packet = config.dtls.mtu - 16;
    return std::unique_ptr<MediaSession>(new MediaSession(std::move(config), std::move(*dtls), p));
}

void MediaSession::pin_remote_fingerprint(DtlsFingerprint fingerprint) {
    dtls_->pin_remote_fingerprint(std::move(fingerprint));
}

std::expected<void, Error> MediaSession::start(Instant now) {
    auto r = dtls_->start(now);
    if (!r) {
        return r;
    }
    return after_dtls(now);
}

// Turns pending DTLS events into session state and media events. It has to run after each call
// that can advance DTLS, which is why start, handle_datagram and handle_timeout all end up here.
std::expected<void, Error> MediaSession::after_dtls(Instant now) {
    while (auto e = dtls_->poll_event()) {
        if (std::holds_alternative<dtls_event::Connected>(*e)) {
            auto s = SrtpSession::create(*dtls_->srtp_keys(), 1024);
            if (!s) {
                // Without an SRTP session no media could flow, so the DTLS connection is closed
                // too and no Connected event is queued.
                dtls_->close();
                return std::unexpected(s.error());
            }
            srtp_ = std::move(*s);
            next_report_ = now + config_.report_interval;
            events_.emplace_back(media_event::Connected{});
        } else {
            events_.emplace_back(media_event::Closed{});
        }
    }
    return {};
}

std::expected<void, Error> MediaSession::handle_datagram(std::span<const std::uint8_t> datagram,
                                                         Instant now,
                                                         std::optional<SocketAddr> source) {
    switch (classify_packet(datagram)) {
        case PacketClass::Dtls: {
            auto r = dtls_->handle_datagram(datagram, now, source);
            // Runs even when r holds an error, so events DTLS raised before failing still reach
            // the caller. The DTLS error then takes precedence over one from after_dtls.
            auto a = after_dtls(now);
            if (!r) {
                return r;
            }
            return a;
        }
        case PacketClass::Rtp:
            handle_rtp(datagram, now);
            return {};
        case PacketClass::Rtcp:
            handle_rtcp(datagram, now);
            return {};
        default:
            return {};
    }
}

void MediaSession::handle_rtp(std::span<const std::uint8_t> datagram, Instant now) {
    if (!connected()) {
        ++stats_.rtp_dropped;
        return;
    }
    // The datagram is read-only and unprotect_rtp works in place, so it needs its own copy.
    std::vector<std::uint8_t> packet(datagram.begin(), datagram.end());
    if (!srtp_->unprotect_rtp(packet)) {
        ++stats_.rtp_dropped;
        return;
    }
    auto h = parse_rtp(packet);
    if (!h || h->payload_type != config_.video_payload_type ||
        (remote_ssrc_ && *remote_ssrc_ != h->ssrc)) {
        ++stats_.rtp_dropped;
        return;
    }
    // The first packet that passes unprotection, parsing and the payload type check fixes the
    // remote SSRC. From then on, packets with another SSRC are counted as dropped.
    remote_ssrc_ = h->ssrc;
    ++stats_.rtp_received;
    receive_stats_.on_packet(h->sequence, h->timestamp, now);
    depacketizer_.push(
        *h, std::span<const std::uint8_t>(packet).subspan(h->payload_offset, h->payload_size), now);
    collect_units();
    send_feedback(now);
    // Armed only when no check is pending. Restarting it on each packet would let a steady stream
    // push the check back forever.
    if (!next_check_) {
        next_check_ = now + config_.feedback_check;
    }
}

void MediaSession::collect_units() {
    while (auto u = depacketizer_.pop()) {
        // Extend the 32-bit timestamp; units come out in order.
        if (last_timestamp_ &&
            u->rtp_timestamp<*last_timestamp_&& * last_timestamp_ - u->rtp_timestamp> 0x80000000u) {
            ++timestamp_high_;
        }
        last_timestamp_ = u->rtp_timestamp;
        ++stats_.units_received;
        media_event::VideoUnit v;
        v.time_90khz = (static_cast<std::uint64_t>(timestamp_high_) << 32) | u->rtp_timestamp;
        v.keyframe = u->keyframe;
        v.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(u->data));
        events_.emplace_back(std::move(v));
    }
    stats_.units_dropped = depacketizer_.units_dropped();
}

void MediaSession::send_feedback(Instant now) {
    if (!remote_ssrc_) {
        return;
    }
    auto lost = depacketizer_.nack_due(now);
    if (!lost.empty()) {
        std::vector<std::uint8_t> c;
        // An RTCP compound packet has to start with a sender or receiver report, so an empty one
        // leads here and in the other feedback messages.
        rtcp::write(c, rtcp::ReceiverReport{local_ssrc(), {}});
        // One NACK packet carries at most what fits an MTU comfortably.
        for (std::size_t at = 0; at < lost.size(); at += 200) {
            // With 450 lost packets the slices are 0 to 200, 200 to 400 and 400 to 450, all
            // written into the same compound, which counts once in nacks_sent.
            auto end = std::min(lost.size(), at + 200);
            rtcp::write(c, rtcp::Nack{local_ssrc(), *remote_ssrc_,
                                      std::vector<std::uint16_t>(
                                          lost.begin() + static_cast<std::ptrdiff_t>(at),
                                          lost.begin() + static_cast<std::ptrdiff_t>(end))});
        }
        ++stats_.nacks_sent;
        send_rtcp(std::move(c));
    }
    // Both callers have already checked connected(), the one condition under which
    // request_keyframe returns an error, so its result can be ignored.
    if (depacketizer_.take_keyframe_request(now)) {
        (void)request_keyframe();
    }
}

void MediaSession::handle_rtcp(std::span<const std::uint8_t> datagram, Instant now) {
    if (!connected()) {
        ++stats_.rtcp_dropped;
        return;
    }
    std::vector<std::uint8_t> packet(datagram.begin(), datagram.end());
    if (!srtp_->unprotect_rtcp(packet)) {
        ++stats_.rtcp_dropped;
        return;
    }
    auto packets = rtcp::parse(packet);
    if (!packets) {
        ++stats_.rtcp_dropped;
        return;
    }
    std::uint32_t me = local_ssrc();
    // Report blocks about other streams are skipped. The loss fraction is in 256ths, so 64 becomes
    // 0.25.
    auto on_block = [&](const rtcp::ReportBlock& b) {
        if (b.ssrc != me) {
            return;
        }
        media_event::RemoteReport r;
        r.loss = static_cast<float>(b.fraction_lost) / 256.0f;
        r.cumulative_lost = b.cumulative_lost;
        r.jitter = b.jitter;
        r.rtt = rtcp::round_trip(b, rtcp::ntp_middle(rtcp::to_ntp(now)));
        // A block that yields no round trip leaves the last known value in the statistics, though
        // the event itself then carries none.
        if (r.rtt) {
            stats_.rtt = r.rtt;
        }
        stats_.remote_loss = r.loss;
        events_.emplace_back(r);
    };
    for (const auto& p : *packets) {
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
            // Sender reports reach the receive statistics only once the remote SSRC is known and
            // matches. Their report blocks are handled either way.
            if (remote_ssrc_ && sr->ssrc == *remote_ssrc_) {
                receive_stats_.on_sender_report(*sr, now);
            }
            std::for_each(sr->reports.begin(), sr->reports.end(), on_block);
        } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
            std::for_each(rr->reports.begin(), rr->reports.end(), on_block);
        } else if (const auto* nack = std::get_if<rtcp::Nack>(&p)) {
            if (nack->media_ssrc != me) {
                continue;
            }
            for (auto seq : nack->lost) {
                const auto* held = history_.find(seq);
                if (held == nullptr) {
                    continue;
                }
                // History holds the packet as it was before protection, so a copy is protected
                // afresh and the stored one stays usable for another NACK. Sequence numbers not
                // found in history are skipped.
                std::vector<std::uint8_t> again = *held;
                if (srtp_->protect_rtp(again)) {
                    ++stats_.retransmitted;
                    transmits_.push_back(std::move(again));
                }
            }
        } else if (const auto* pli = std::get_if<rtcp::Pli>(&p)) {
            if (pli->media_ssrc == me) {
                events_.emplace_back(media_event::KeyframeRequested{});
            }
        } else if (const auto* fir = std::get_if<rtcp::Fir>(&p)) {
            for (const auto& [ssrc, seq] : fir->entries) {
                // A repeated command sequence number is the same request again.
                if (ssrc == me && last_fir_sequence_ != seq) {
                    last_fir_sequence_ = seq;
                    events_.emplace_back(media_event::KeyframeRequested{});
                }
            }
        }
    }
}

void MediaSession::send_rtcp(std::vector<std::uint8_t> compound) {
    if (!connected()) {
        return;
    }
    if (srtp_->protect_rtcp(compound)) {
        transmits_.push_back(std::move(compound));
    }
}

// Sends a sender report once video has been written, otherwise a receiver report. Reception data
// is included only when a remote stream is active, and the CNAME goes along each time.
void MediaSession::send_report(Instant now) {
    std::vector<std::uint8_t> c;
    std::vector<rtcp::ReportBlock> blocks;
    if (remote_ssrc_ && receive_stats_.active()) {
        auto b = receive_stats_.report(*remote_ssrc_, now);
        stats_.local_loss = static_cast<float>(b.fraction_lost) / 256.0f;
        blocks.push_back(b);
    }
    if (last_sent_) {
        rtcp::SenderReport sr;
        sr.ssrc = local_ssrc();
        sr.ntp = rtcp::to_ntp(now);
        auto since =
            std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_->second);
        // Converts microseconds since the last frame to 90 kHz ticks, so the RTP timestamp matches
        // the same moment as the NTP time: 20000 µs gives 1800 ticks. Multiplying first avoids
        // losing the fraction, and the clamp stops a negative gap from wrapping to a huge unsigned
        // value.
        auto ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count()) * 9 / 100);
        sr.rtp_timestamp = packetizer_.rtp_timestamp(last_sent_->first + ticks);
        sr.packet_count = packets_sent_;
        sr.octet_count = octets_sent_;
        sr.reports = std::move(blocks);
        rtcp::write(c, sr);
    } else {
        rtcp::write(c, rtcp::ReceiverReport{local_ssrc(), std::move(blocks)});
    }
    rtcp::write(c, rtcp::Sdes{{{local_ssrc(), config_.cname}}});
    send_rtcp(std::move(c));
}

std::expected<void, Error> MediaSession::handle_timeout(Instant now) {
    auto r = dtls_->handle_timeout(now);
    auto a = after_dtls(now);
    if (!r) {
        return r;
    }
    if (!a) {
        return a;
    }
    if (!connected()) {
        return {};
    }
    if (next_report_ && now >= *next_report_) {
        send_report(now);
        // Counted from now rather than from the missed deadline, so a late call sends one report
        // instead of a burst.
        next_report_ = now + config_.report_interval;
    }
    if (next_check_ && now >= *next_check_) {
        depacketizer_.handle_timeout(now);
        collect_units();
        send_feedback(now);
        // Checks continue only while the depacketizer holds something. Otherwise the timer stops
        // until handle_rtp arms it again.
        next_check_ = depacketizer_.buffered() > 0 ? std::optional(now + config_.feedback_check)
                                                   : std::nullopt;
    }
    return {};
}

// Gives the earliest pending deadline, or nothing if there is none. Report and check times are
// left out until connected, since handle_timeout would return before acting on them.
std::optional<Instant> MediaSession::timeout() const {
    std::optional<Instant> at = dtls_->timeout();
    for (const auto& t : {next_report_, next_check_}) {
        if (t && connected() && (!at || *t < *at)) {
            at = t;
        }
    }
    return at;
}

// DTLS datagrams go out ahead of queued media. Call it repeatedly until it returns nothing.
std::optional<std::vector<std::uint8_t>> MediaSession::poll_transmit() {
    if (auto d = dtls_->poll_transmit()) {
        return d;
    }
    if (transmits_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(transmits_.front());
    transmits_.pop_front();
    return d;
}

std::optional<MediaEvent> MediaSession::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::expected<void, Error> MediaSession::write_video(std::uint64_t pts_90khz,
                                                     std::span<const std::uint8_t> access_unit,
                                                     Instant now) {
    if (!connected()) {
        return std::unexpected(Error{ErrorKind::InvalidState, "SRTP não estabelecido"});
    }
    scratch_.clear();
    packetizer_.packetize(access_unit, pts_90khz, scratch_);
    for (auto& p : scratch_) {
        // Bytes 2 and 3 of the RTP header hold the sequence number, the key that handle_rtcp later
        // looks up for a NACK.
        auto seq = base::load_be16(p, 2);
        // Has to come before protect_rtp, which rewrites p in place: a retransmission is protected
        // again from this stored form.
        history_.put(seq, p);
        ++packets_sent_;
        // Leaves out the 12-byte RTP header, so a 1112-byte packet adds 1100. It is measured
        // before protection, whereas rtp_bytes_sent below counts the protected size.
        octets_sent_ += static_cast<std::uint32_t>(p.size() - 12);
        if (auto r = srtp_->protect_rtp(p); !r) {
            return r;
        }
        ++stats_.rtp_sent;
        stats_.rtp_bytes_sent += p.size();
        transmits_.push_back(std::move(p));
    }
    // The packets have been moved out, but their emptied entries remain, so this still tells
    // whether the frame produced any. The pair of media time and wall time is what send_report
    // extrapolates from.
    if (!scratch_.empty()) {
        last_sent_ = std::pair{pts_90khz, now};
    }
    return {};
}

std::expected<void, Error> MediaSession::request_keyframe() {
    if (!connected()) {
        return std::unexpected(Error{ErrorKind::InvalidState, "SRTP não estabelecido"});
    }
    std::vector<std::uint8_t> c;
    rtcp::write(c, rtcp::ReceiverReport{local_ssrc(), {}});
    // The media SSRC is 0 if no remote packet has been accepted yet.
    rtcp::write(c, rtcp::Pli{local_ssrc(), remote_ssrc_.value_or(0)});
    ++stats_.plis_sent;
    send_rtcp(std::move(c));
    return {};
}

// The goodbye is only queued here, so the caller has to keep draining poll_transmit after closing
// for it to leave. Before the connection is up, only DTLS is closed.
void MediaSession::close() {
    if (connected()) {
        std::vector<std::uint8_t> c;
        rtcp::write(c, rtcp::ReceiverReport{local_ssrc(), {}});
        rtcp::write(c, rtcp::Bye{{local_ssrc()}});
        send_rtcp(std::move(c));
    }
    dtls_->close();
}

}  // namespace zel::rtc
