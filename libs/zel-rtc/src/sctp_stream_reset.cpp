// Stream reset requests, ours and the peer's, and their responses.

#include "sctp_stream_reset.hpp"

#include <algorithm>

namespace zel::rtc::detail {

using base::load_be16;
using base::load_be32;

void SctpStreamReset::request(std::uint16_t stream) {
    if (want(stream)) {
        began_.insert(stream);
    }
}

bool SctpStreamReset::want(std::uint16_t stream) {
    auto has = [&](const std::vector<std::uint16_t>& v) {
        return std::find(v.begin(), v.end(), stream) != v.end();
    };
    if (has(wanted_) || has(in_flight_)) {
        return false;
    }
    wanted_.push_back(stream);
    return true;
}

bool SctpStreamReset::begin_request(Instant now, bool stale) {
    if (wanted_.empty() || !in_flight_.empty() || !peer_reconfig_) {
        return false;
    }
    // Data queued before the request has TSNs up to its last one, which the
    // peer delivers before it resets: it need not wait here.
    const std::size_t fit = (config_.mtu - kCommonHeader - 4 - 12 - 16) / 2;
    const std::size_t n = std::min(fit, wanted_.size());
    in_flight_.assign(wanted_.begin(), wanted_.begin() + static_cast<std::ptrdiff_t>(n));
    wanted_.erase(wanted_.begin(), wanted_.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto s : in_flight_) {
        sender_.reset_ssn(s);
    }
    chunk_ =
        outgoing_reset_request(reset_seq_, peer_reset_seq_ - 1, sender_.last_tsn(), in_flight_);
    const std::size_t param_length = load_be16(chunk_, 6);  // without the chunk's padding
    request_param_.assign(chunk_.begin() + 4,
                          chunk_.begin() + 4 + static_cast<std::ptrdiff_t>(param_length));
    timer_ = now + sender_.rto();
    timer_stale_ = stale;
    return true;
}

void SctpStreamReset::flush(Instant now, bool stale) {
    if (begin_request(now, stale)) {
        control_.push_back(chunk_);
    }
}

void SctpStreamReset::resend(Instant now) {
    control_.push_back(chunk_);
    timer_ = now + sender_.rto();
    timer_stale_ = false;
}

bool SctpStreamReset::restart_stale_timer(Instant now) {
    if (!timer_stale_) {
        return false;
    }
    timer_stale_ = false;
    timer_ = now + sender_.rto();
    return true;
}

void SctpStreamReset::respond(std::uint32_t seq, std::uint32_t result) {
    control_.push_back(reconfig_response(seq, result));
}

void SctpStreamReset::respond_with_request(std::uint32_t seq, std::uint32_t result) {
    if (in_flight_.empty()) {
        respond(seq, result);
        return;
    }
    auto chunk = reconfig_response(seq, result);
    chunk.insert(chunk.end(), request_param_.begin(), request_param_.end());
    pad4(chunk);
    base::store_be16(chunk, 2, static_cast<std::uint16_t>(16 + request_param_.size()));
    control_.push_back(std::move(chunk));
}

void SctpStreamReset::perform_deferred(std::uint32_t cum_tsn) {
    if (!tsn_before(cum_tsn, deferred_->last_tsn)) {
        auto d = std::move(*deferred_);
        deferred_.reset();
        reassembly_.reset(d.streams);
        // A data channel closes by resetting both ways: our side of a stream
        // the peer reset goes in the same chunk as the answer, after it (the
        // order the RFC allows), so that a peer that takes the answer alone
        // for the close, and opens the stream again at once, still sees our
        // reset before its new open. A reset that answers a close we began
        // (our reset done, or still to come) is not asked again; the next
        // one of that stream is the close of a new channel. Our own answer
        // is not such a close: a peer that opens the stream again and
        // closes it before we answer its open is answered again.
        for (auto s : d.streams) {
            const bool answers_ours = reset_done_.erase(s) + began_.erase(s) > 0;
            if (!answers_ours) {
                (void)want(s);
            }
        }
        const bool asked = begin_request(now_, false);
        events_.push(sctp_event::IncomingReset{std::move(d.streams)});
        peer_last_result_ = kResultPerformed;
        if (asked) {
            respond_with_request(d.seq, kResultPerformed);
        } else {
            respond(d.seq, kResultPerformed);
        }
    }
}

void SctpStreamReset::on_reconfig(std::span<const std::uint8_t> body, std::uint32_t cum_tsn,
                                  Instant now) {
    std::size_t at = 0;
    while (at + 4 <= body.size()) {
        const std::uint16_t type = load_be16(body, at);
        const std::uint16_t len = load_be16(body, at + 2);
        if (len < 8 || at + len > body.size()) {
            return;
        }
        const auto param = body.subspan(at, len);
        const std::uint32_t seq = load_be32(param, 4);
        if (type == kParamOutgoingReset && len >= 16) {
            on_request(param, seq, cum_tsn);
        } else if (type == kParamReconfigResponse && len >= 12) {
            on_response(seq, load_be32(param, 8), now);
        } else if (seq == peer_reset_seq_) {
            // Other requests (incoming reset, SSN/TSN reset, adding streams)
            // are not offered by data channels.
            ++peer_reset_seq_;
            peer_last_result_ = kResultDenied;
            respond(seq, kResultDenied);
        }
        at += padded(len);
    }
}

void SctpStreamReset::on_request(std::span<const std::uint8_t> param, std::uint32_t seq,
                                 std::uint32_t cum_tsn) {
    if (seq == peer_reset_seq_) {
        ++peer_reset_seq_;
        std::vector<std::uint16_t> streams;
        for (std::size_t k = 16; k + 2 <= param.size(); k += 2) {
            streams.push_back(load_be16(param, k));
        }
        const std::uint32_t last = load_be32(param, 12);
        if (deferred_) {
            respond(seq, kResultInProgress);  // one at a time
            peer_last_result_ = kResultInProgress;
        } else {
            deferred_ = Deferred{seq, last, std::move(streams)};
            check_deferred(cum_tsn);
        }
    } else if (seq == peer_reset_seq_ - 1 && !(deferred_ && deferred_->seq == seq)) {
        // Our answer was lost: our own request, if it runs, goes with it
        // again, so that the answer never arrives without it; its timer
        // counts from this send.
        if (!in_flight_.empty()) {
            timer_ = now_ + sender_.rto();
            timer_stale_ = false;
        }
        respond_with_request(seq, peer_last_result_);
    }
}

void SctpStreamReset::on_response(std::uint32_t seq, std::uint32_t result, Instant now) {
    if (seq != reset_seq_ || in_flight_.empty()) {
        return;
    }
    if (result == kResultInProgress) {
        timer_ = now + sender_.rto();  // asked again then
        timer_stale_ = false;
        return;
    }
    ++reset_seq_;
    timer_.reset();
    std::vector<std::uint16_t> done;
    done.swap(in_flight_);
    const bool performed = result == kResultPerformed || result == kResultNothingToDo;
    for (auto s : done) {
        if (began_.erase(s) > 0 && performed) {
            reset_done_.insert(s);  // the peer's reset of it answers ours
        }
    }
    if (performed) {
        events_.push(sctp_event::OutgoingReset{std::move(done)});
    }
    flush(now);
}

}  // namespace zel::rtc::detail
