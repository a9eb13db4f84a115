// The association's sending side: queueing, acknowledgement, congestion
// control, retransmission and partial reliability.

#include "sctp_sender.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace zel::rtc::detail {

using base::load_be16;
using base::load_be32;

SctpSender::SctpSender(const SctpConfig& config)
    : config_(config),
      payload_max_((config.mtu - kCommonHeader - kDataHeader) & ~std::size_t{3}),
      rto_(config.rto_initial, config.rto_min, config.rto_max) {}

void SctpSender::init(std::uint32_t initial_tsn) {
    next_tsn_ = initial_tsn;
    cum_ack_ = initial_tsn - 1;
    adv_point_ = cum_ack_;
    cwnd_ = std::min<std::size_t>(4 * config_.mtu, std::max<std::size_t>(2 * config_.mtu, 4380));
}

void SctpSender::start(std::uint16_t outbound, bool peer_forward_tsn, std::uint32_t peer_rwnd) {
    outbound_ = outbound;
    next_ssn_.assign(outbound, 0);
    peer_forward_tsn_ = peer_forward_tsn;
    peer_rwnd_ = peer_rwnd;
    ssthresh_ = peer_rwnd;
}

std::expected<bool, Error> SctpSender::enqueue(std::uint16_t stream, std::uint32_t ppid,
                                               std::span<const std::uint8_t> data,
                                               const SctpSendOptions& options, Instant now) {
    if (stream >= outbound_) {
        return std::unexpected(Error{
            ErrorKind::Sctp, fmt::format("fluxo {} acima dos {} negociados", stream, outbound_)});
    }
    if (data.empty()) {
        return std::unexpected(Error{ErrorKind::Sctp, "mensagem vazia"});
    }
    const std::size_t chunks = (data.size() + payload_max_ - 1) / payload_max_;
    const std::size_t cost = data.size() + chunks * kSlotCost;
    // The channels' own opens and acknowledgements are never refused for a
    // buffer that the owner's messages filled: a peer's channel would be
    // refused for it. They take a small reserve beyond the buffer instead.
    const std::size_t limit =
        config_.send_buffer + (ppid == kChannelControlPpid ? kChannelControlReserve : 0);
    if (buffered_ + cost > limit) {
        return false;
    }
    const std::uint16_t ssn = options.ordered ? next_ssn_[stream]++ : 0;
    std::uint32_t max_rtx = std::numeric_limits<std::uint32_t>::max();
    std::optional<Instant> expires;
    if (peer_forward_tsn_) {
        if (options.max_retransmits) {
            max_rtx = *options.max_retransmits;
        } else if (options.max_lifetime_ms) {
            expires = now + std::chrono::milliseconds(*options.max_lifetime_ms);
        }
    }
    for (std::size_t at = 0; at < data.size(); at += payload_max_) {
        const std::size_t n = std::min(payload_max_, data.size() - at);
        auto& o = out_.emplace_back();
        o.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + n));
        o.tsn = next_tsn_++;
        o.ppid = ppid;
        o.stream = stream;
        o.ssn = ssn;
        o.flags =
            static_cast<std::uint8_t>((at == 0 ? kBegin : 0) | (at + n == data.size() ? kEnd : 0) |
                                      (options.ordered ? 0 : kUnordered));
        o.max_retransmits = max_rtx;
        o.expires = expires;
    }
    buffered_ += cost;
    return true;
}

namespace {

// Whether a SACK's duplicate TSNs hold `tsn`.
bool reports_duplicate(std::span<const std::uint8_t> body, std::uint16_t gaps, std::uint32_t tsn) {
    const std::uint16_t dups = load_be16(body, 10);
    const std::size_t at = 12 + std::size_t{gaps} * 4;
    for (std::size_t d = 0; d < dups && at + d * 4 + 4 <= body.size(); ++d) {
        if (load_be32(body, at + d * 4) == tsn) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<bool> SctpSender::on_sack(std::span<const std::uint8_t> body, Instant now) {
    if (body.size() < 12) {
        return std::nullopt;
    }
    const std::uint32_t ack = load_be32(body, 0);
    const std::uint32_t a_rwnd = load_be32(body, 4);
    const std::uint16_t gaps = load_be16(body, 8);
    if (12 + std::size_t{gaps} * 4 > body.size()) {
        return std::nullopt;
    }
    if (tsn_before(ack, cum_ack_) || !tsn_before(ack, next_tsn_)) {
        return std::nullopt;  // an old SACK, or one for data never sent
    }
    const std::size_t flight_before = flight_;
    // A round trip that waits for the peer's report of a duplicate, from
    // an earlier SACK.
    const bool had_ambiguous = ambiguous_.has_value();
    const std::uint32_t waiting = had_ambiguous ? ambiguous_->tsn : 0;
    Acked acked;
    const bool cum_moved = advance_cum_ack(ack, acked, now);
    apply_gaps(body, gaps, acked, now);
    if (last_sack_gaps_ && gaps == 0 && acked.bytes > 0) {
        learn_fill_delay(acked.newest, now);
    }
    if (undo_) {
        resolve_t3(body, gaps, acked, cum_moved);
    }
    if (had_ambiguous && ambiguous_ && ambiguous_->tsn == waiting &&
        reports_duplicate(body, gaps, waiting)) {
        rto_.measure(ambiguous_->rtt);
        ambiguous_.reset();
    }
    last_sack_gaps_ = gaps > 0;
    // A probe that the peer does not report as a duplicate mended a loss:
    // the window answers it as it does a fast retransmission (RFC 8985
    // 7.4.2).
    const bool repaired = acked.probed && !reports_duplicate(body, gaps, *acked.probed);
    // Fast retransmit: misses below the highest TSN newly acked.
    const bool fast = acked.highest && gaps > 0 && fast_retransmit(*acked.highest, acked.newest);
    adjust_cwnd(fast || repaired, cum_moved, flight_before, acked.bytes);
    peer_rwnd_ = a_rwnd > flight_ ? a_rwnd - flight_ : 0;
    drop_abandoned();
    if (flight_ == 0 && retransmit_count_ == 0 && !forward_pending()) {
        t3_.reset();
        t3_from_send_ = false;
    } else if (cum_moved) {
        t3_ = now + rto_.value();
        t3_from_send_ = false;
    }
    forward_tsn_due_ = forward_tsn_due_ || forward_pending();
    arm_probe();
    return fast;
}

bool SctpSender::advance_cum_ack(std::uint32_t ack, Acked& acked, Instant now) {
    bool cum_moved = false;
    while (tsn_before(cum_ack_, ack)) {
        ++cum_ack_;
        cum_moved = true;
        if (!tsn_before(adv_point_, cum_ack_)) {
            continue;  // given up on, and gone already
        }
        auto& o = out_.front();
        if (o.state == Tx::Flight) {
            flight_ -= o.payload.size();
        } else if (o.state == Tx::Retransmit) {
            --retransmit_count_;
        }
        if (o.state != Tx::Acked && o.state != Tx::Abandoned) {
            acked.bytes += o.payload.size();
            acked.highest = o.tsn;
            acked.newest = std::max(acked.newest, o.sent_at);
            measure(o, now);
            if (o.probed) {
                acked.probed = o.tsn;
            }
            acked.sent_after_t3 =
                acked.sent_after_t3 || (undo_ && o.sends == 1 && o.sent_at > undo_->at);
        }
        if (undo_ && o.tsn == undo_->tsn) {
            check_t3(o, acked);
        }
        buffered_ -= chunk_cost(o);
        out_.pop_front();
        if (next_unsent_ > 0) {
            --next_unsent_;
        }
        adv_point_ = cum_ack_;
    }
    if (!tsn_before(cum_ack_, adv_point_)) {
        skipped_.clear();  // the peer took the last FORWARD-TSN
    }
    return cum_moved;
}

// Gap blocks: acked beyond the cumulative point; a chunk once acked and not
// now is treated as not received. out_[i] lies `gone` + i + 1 past the
// cumulative point.
void SctpSender::apply_gaps(std::span<const std::uint8_t> body, std::uint16_t gaps, Acked& acked,
                            Instant now) {
    const std::size_t gone = adv_point_ - cum_ack_;
    std::size_t i = 0;
    std::uint32_t last_end = 0;
    for (std::uint16_t g = 0; g < gaps; ++g) {
        const std::uint16_t start = load_be16(body, 12 + g * 4u);
        const std::uint16_t end = load_be16(body, 14 + g * 4u);
        if (start == 0 || end < start || start <= last_end) {
            break;
        }
        last_end = end;
        for (; i < next_unsent_ && gone + i + 1 < start; ++i) {
            unack(out_[i]);
        }
        for (; i < next_unsent_ && gone + i + 1 <= end; ++i) {
            auto& o = out_[i];
            if (o.state == Tx::Flight || o.state == Tx::Retransmit) {
                if (o.state == Tx::Flight) {
                    flight_ -= o.payload.size();
                } else {
                    --retransmit_count_;
                }
                o.state = Tx::Acked;
                o.t3_marked = false;
                acked.bytes += o.payload.size();
                acked.highest = o.tsn;
                acked.newest = std::max(acked.newest, o.sent_at);
                measure(o, now);
                if (o.probed) {
                    acked.probed = o.tsn;
                }
                acked.sent_after_t3 =
                    acked.sent_after_t3 || (undo_ && o.sends == 1 && o.sent_at > undo_->at);
            }
        }
    }
    for (; i < next_unsent_ && last_end > 0; ++i) {
        unack(out_[i]);
    }
}

bool SctpSender::fast_retransmit(std::uint32_t highest_new, Instant newest) {
    bool fast = false;
    bool first = true;  // the first chunk outstanding
    for (std::size_t k = 0; k < next_unsent_ && tsn_before(out_[k].tsn, highest_new); ++k) {
        auto& o = out_[k];
        const bool lowest = first && o.state != Tx::Acked && o.state != Tx::Abandoned;
        first = first && !lowest;
        // A chunk sent again is missed only by chunks sent after it (RFC
        // 8985's rule for a lost retransmission): on a lossy path its resend
        // is lost as often as the original, and goes again within a few
        // round trips instead of at a backed-off T3.
        const bool missed = o.sends == 1 ? !o.fast_retransmitted : newest > o.sent_at;
        if (o.state == Tx::Flight && missed && ++o.misses >= 3) {
            o.misses = 0;
            o.fast_retransmitted = true;
            o.state = Tx::Retransmit;
            flight_ -= o.payload.size();
            ++retransmit_count_;
            fast = true;
            if (lowest && config_.restart_t3_on_fast_retransmit) {
                restart_t3_tsn_ = o.tsn;
            }
        }
    }
    return fast;
}

void SctpSender::adjust_cwnd(bool fast, bool cum_moved, std::size_t flight_before,
                             std::size_t newly) {
    if (fast_recovery_ && !tsn_before(cum_ack_, recovery_exit_)) {
        fast_recovery_ = false;
    }
    if (fast && !fast_recovery_) {
        ssthresh_ = std::max<std::size_t>(cwnd_ / 2, 4 * config_.mtu);
        cwnd_ = ssthresh_;
        partial_acked_ = 0;
        fast_recovery_ = true;
        recovery_exit_ = next_tsn_ - 1;
    } else if (cum_moved && !fast_recovery_) {
        if (cwnd_ <= ssthresh_) {
            if (flight_before >= cwnd_) {
                cwnd_ += std::min<std::size_t>(newly, config_.mtu);
            }
        } else {
            partial_acked_ += newly;
            if (partial_acked_ >= cwnd_ && flight_before >= cwnd_) {
                partial_acked_ -= cwnd_;
                cwnd_ += config_.mtu;
            }
        }
    }
}

void SctpSender::unack(OutChunk& o) {
    if (o.state == Tx::Acked) {
        o.state = Tx::Retransmit;
        ++retransmit_count_;
    }
}

void SctpSender::measure(const OutChunk& o, Instant now) {
    if (!timed_tsn_ || *timed_tsn_ != o.tsn) {
        return;
    }
    timed_tsn_.reset();
    if (o.sends == 1) {
        rto_.measure(now - timed_at_);
        ambiguous_.reset();
        return;
    }
    // Sent again: Karn's rule leaves this round trip out, unless the peer
    // later reports a copy as a duplicate. Then the first copy, the
    // original, had arrived, and this answered it (a longer round trip when
    // the copy that arrived first was a resend: the timer errs long).
    ambiguous_ = Ambiguous{o.tsn, now - timed_at_};
}

// The T3's chunk arrived: before the T3 sent it again (the T3 was
// spurious), or perhaps as that resend.
void SctpSender::check_t3(const OutChunk& o, Acked& acked) const {
    acked.t3_spurious = o.state == Tx::Retransmit;
    acked.t3_resent = o.state == Tx::Flight && o.sends > 1;
}

// Whether the last T3s were spurious: the SACK that first moves the
// cumulative point past their chunk tells when that chunk had not gone
// again; when it had, the peer's report of a duplicate of it does (the
// original arrived, then the resend), until data sent after the T3 is
// acknowledged without one.
void SctpSender::resolve_t3(std::span<const std::uint8_t> body, std::uint16_t gaps,
                            const Acked& acked, bool cum_moved) {
    if (undo_->awaiting_duplicate) {
        if (reports_duplicate(body, gaps, undo_->tsn)) {
            undo_t3();
            undo_.reset();
        } else if (acked.sent_after_t3) {
            undo_.reset();
        }
        return;
    }
    if (!cum_moved) {
        return;
    }
    if (acked.t3_spurious) {
        undo_t3();
        undo_.reset();
    } else if (acked.t3_resent) {
        undo_->awaiting_duplicate = true;
    } else {
        undo_.reset();
    }
}

// A spurious T3: the window and its threshold go back to where they were
// (as RFC 4015's response does for TCP), and so does the timer's back-off;
// what the T3 marked but has not sent again is in flight still.
void SctpSender::undo_t3() {
    cwnd_ = std::max(cwnd_, undo_->cwnd);
    ssthresh_ = std::max(ssthresh_, undo_->ssthresh);
    rto_.undo_back_off(undo_->rto);
    for (std::size_t k = 0; k < next_unsent_; ++k) {
        auto& o = out_[k];
        if (o.t3_marked && o.state == Tx::Retransmit) {
            o.state = Tx::Flight;
            flight_ += o.payload.size();
            --retransmit_count_;
        }
        o.t3_marked = false;
    }
}

// The SACK that closed the gaps came at once for the chunks that filled
// them, or a delay after their arrival.
void SctpSender::learn_fill_delay(Instant filled_sent, Instant now) {
    const auto srtt = rto_.srtt();
    if (!srtt || filled_sent == Instant{}) {
        return;
    }
    peer_acks_fill_at_once_ = now - filled_sent < *srtt + kSackDelay / 2;
}

void SctpSender::arm_probe() {
    probe_.reset();
    const auto srtt = rto_.srtt();
    if (!srtt || !t3_) {
        return;
    }
    for (std::size_t k = 0; k < next_unsent_; ++k) {
        const auto& o = out_[k];
        if (o.state == Tx::Acked || o.state == Tx::Abandoned) {
            continue;
        }
        if (o.state != Tx::Flight || o.probed) {
            return;  // it waits to go again, or went as a probe already
        }
        // The chunk fills the gap the last SACK showed: the peer's SACK for
        // it comes at once only when it has been seen to; otherwise it may
        // be held back for its delay.
        Duration pto = 2 * *srtt;
        if (!last_sack_gaps_ || !peer_acks_fill_at_once_) {
            pto = std::max<Duration>(pto, *srtt + kSackDelay + kRtoGranularity);
        }
        if (o.sent_at + pto < *t3_) {
            probe_ = o.sent_at + pto;
        }
        return;
    }
}

bool SctpSender::on_probe(Instant now) {
    probe_.reset();
    for (std::size_t k = 0; k < next_unsent_; ++k) {
        auto& o = out_[k];
        if (o.state == Tx::Acked || o.state == Tx::Abandoned) {
            continue;
        }
        if (o.state != Tx::Flight || o.probed) {
            return false;
        }
        if (o.sent_stale) {
            o.sent_stale = false;
            o.sent_at = now;
            arm_probe();
            return false;
        }
        o.probed = true;
        o.state = Tx::Retransmit;
        flight_ -= o.payload.size();
        ++retransmit_count_;
        return true;
    }
    return false;
}

// Partial reliability: the chunks of a message given up on.
void SctpSender::abandon(std::size_t index) {
    std::size_t first = index;
    while (first > 0 && !(out_[first].flags & kBegin)) {
        --first;
    }
    for (std::size_t k = first; k < out_.size(); ++k) {
        auto& o = out_[k];
        if (k > first && (o.flags & kBegin)) {
            break;
        }
        if (o.state == Tx::Flight) {
            flight_ -= o.payload.size();
        } else if (o.state == Tx::Retransmit) {
            --retransmit_count_;
        }
        if (o.state != Tx::Abandoned) {
            // Its bytes go now; what its place in the queue costs goes when
            // it leaves the queue.
            buffered_ -= o.payload.size();
            std::vector<std::uint8_t>().swap(o.payload);
        }
        o.state = Tx::Abandoned;
        if (o.flags & kEnd) {
            break;
        }
    }
    forward_tsn_due_ = true;
}

// Chunks given up on at the front leave the queue at once; the SSNs the peer
// must skip are kept per stream, as many as one FORWARD-TSN names.
void SctpSender::drop_abandoned() {
    const std::size_t most = (config_.mtu - kCommonHeader - 8) / 4;
    while (abandoned_front()) {
        auto& o = out_.front();
        if (!(o.flags & kUnordered)) {
            auto it = std::find_if(skipped_.begin(), skipped_.end(),
                                   [&](const auto& s) { return s.first == o.stream; });
            if (it == skipped_.end()) {
                if (skipped_.size() == most) {
                    return;  // the rest after the peer took this one
                }
                skipped_.emplace_back(o.stream, o.ssn);
            } else {
                it->second = o.ssn;
            }
        }
        if (timed_tsn_ == o.tsn) {
            timed_tsn_.reset();
        }
        buffered_ -= chunk_cost(o);
        out_.pop_front();
        if (next_unsent_ > 0) {
            --next_unsent_;
        }
        ++adv_point_;
    }
}

void SctpSender::add_forward_tsn(PacketWriter& packet) {
    forward_tsn_due_ = false;
    drop_abandoned();
    if (!peer_forward_tsn_ || !tsn_before(cum_ack_, adv_point_)) {
        return;
    }
    const std::size_t len = 8 + 4 * skipped_.size();
    if (len > packet.room()) {
        forward_tsn_due_ = !packet.empty();  // in a packet of its own, next
        return;
    }
    auto& b = packet.bytes();
    b.push_back(kForwardTsn);
    b.push_back(0);
    base::append_be16(b, static_cast<std::uint16_t>(len));
    base::append_be32(b, adv_point_);
    for (auto [stream, ssn] : skipped_) {
        base::append_be16(b, stream);
        base::append_be16(b, ssn);
    }
}

void SctpSender::add_data(PacketWriter& packet, const OutChunk& o) {
    append_data(packet.bytes(), DataChunk{o.tsn, o.stream, o.ssn, o.ppid, o.flags, o.payload});
}

bool SctpSender::retransmit(PacketWriter& packet, bool fast, Instant now) {
    bool data = false;
    for (std::size_t k = 0; k < next_unsent_ && retransmit_count_ > 0; ++k) {
        auto& o = out_[k];
        if (o.state != Tx::Retransmit) {
            continue;
        }
        if (o.sends > o.max_retransmits || expired(o, now)) {
            abandon(k);
            continue;
        }
        if (!fast && flight_ >= cwnd_) {
            break;
        }
        if (padded(kDataHeader + o.payload.size()) > packet.room()) {
            break;
        }
        add_data(packet, o);
        if (restart_t3_tsn_ == o.tsn) {
            // Its T3 would expire before the resend can be answered, and
            // send the whole flight again for one loss (RFC 9260 7.2.4).
            restart_t3_tsn_.reset();
            t3_ = now + rto_.value();
            t3_from_send_ = false;
        }
        o.state = Tx::Flight;
        o.t3_marked = false;
        o.sent_at = now;
        o.sent_stale = false;
        o.misses = 0;
        flight_ += o.payload.size();
        --retransmit_count_;
        ++o.sends;
        ++resent_;
        data = true;
    }
    return data;
}

bool SctpSender::add_new_data(PacketWriter& packet, bool queue_full, Instant now, bool stale) {
    bool data = false;
    while (next_unsent_ < out_.size() && !queue_full) {
        auto& o = out_[next_unsent_];
        if (o.state == Tx::Abandoned) {
            ++next_unsent_;
            continue;
        }
        if (expired(o, now)) {
            abandon(next_unsent_);
            ++next_unsent_;
            continue;
        }
        if (flight_ >= cwnd_ || (o.payload.size() > peer_rwnd_ && flight_ > 0)) {
            break;
        }
        if (padded(kDataHeader + o.payload.size()) > packet.room()) {
            break;
        }
        add_data(packet, o);
        o.state = Tx::Flight;
        o.sends = 1;
        o.sent_at = now;
        o.sent_stale = stale;
        flight_ += o.payload.size();
        peer_rwnd_ -= std::min(peer_rwnd_, o.payload.size());
        if (!timed_tsn_ && !stale) {
            timed_tsn_ = o.tsn;
            timed_at_ = now;
        }
        ++next_unsent_;
        data = true;
    }
    return data;
}

void SctpSender::data_sent(Instant now, bool stale) {
    if (!t3_) {
        t3_ = now + rto_.value();
        t3_from_send_ = stale;
    }
    arm_probe();
}

bool SctpSender::restart_stale_t3(Instant now) {
    if (!t3_from_send_) {
        return false;
    }
    // Started from a send, whose clock is the last one handed in and may be
    // old: counted from now instead.
    t3_from_send_ = false;
    t3_ = now + rto_.value();
    return true;
}

void SctpSender::on_t3(Instant now) {
    if (undo_ && !undo_->awaiting_duplicate) {
        undo_->at = now;  // a T3 again, with no answer since
    } else {
        undo_.reset();
        for (std::size_t k = 0; k < next_unsent_; ++k) {
            const auto& o = out_[k];
            if (o.state == Tx::Flight || o.state == Tx::Retransmit) {
                undo_ = T3Undo{cwnd_, ssthresh_, rto_.value(), o.tsn, now, false};
                break;
            }
        }
    }
    probe_.reset();
    restart_t3_tsn_.reset();
    rto_.back_off();
    ssthresh_ = std::max<std::size_t>(cwnd_ / 2, 4 * config_.mtu);
    cwnd_ = config_.mtu;
    partial_acked_ = 0;
    fast_recovery_ = false;
    for (std::size_t k = 0; k < next_unsent_; ++k) {
        auto& o = out_[k];
        if (o.state == Tx::Flight) {
            o.state = Tx::Retransmit;
            o.t3_marked = true;
            flight_ -= o.payload.size();
            ++retransmit_count_;
        }
    }
    forward_tsn_due_ = forward_tsn_due_ || forward_pending();
    t3_ = now + rto_.value();
}

std::size_t SctpSender::queued_storage() const {
    std::size_t bytes = 0;
    for (const auto& o : out_) {
        bytes += o.payload.capacity();
    }
    return bytes;
}

}  // namespace zel::rtc::detail
