// Received TSNs, the receive window and SACKs.

#include "sctp_receiver.hpp"

#include <algorithm>
#include <iterator>

#include "sctp_timers.hpp"

namespace zel::rtc::detail {

using base::append_be16;
using base::append_be32;
using base::load_be32;

void SctpReceiver::start(std::uint32_t peer_initial_tsn) {
    cum_tsn_ = peer_initial_tsn - 1;
    cum_seq_ = 0;
    held_.clear();
    runs_.clear();
    held_bytes_ = 0;
    held_capacity_ = 0;
}

std::uint32_t SctpReceiver::rwnd() const {
    const std::size_t used = held_in_window() + reassembly_.bytes();
    if (events_.full() || used >= config_.receive_buffer) {
        return 0;
    }
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(config_.receive_buffer - used, UINT32_MAX));
}

void SctpReceiver::on_data(const Chunk& c) {
    const auto d = read_data(c);
    if (!d) {
        return;  // no user data: nothing to take
    }
    if (!tsn_before(cum_tsn_, d->tsn)) {
        note_duplicate(d->tsn);
        return;
    }
    const std::size_t off = d->tsn - cum_tsn_ - 1;
    if (off >= kMaxHeldTsns) {
        return;
    }
    const Seq seq = cum_seq_ + 1 + off;
    ++held_steps_;
    if (off != 0 && held_.contains(seq)) {
        note_duplicate(d->tsn);
        return;
    }
    // Dropped when the window is full (the SACK tells the peer why); chunks
    // held out of order never keep out the next one in order. A held chunk
    // costs what it takes from the heap, a run node of its own included.
    const std::size_t cost =
        off == 0 ? d->payload.size() + kItemCost : held_cost(d->payload.size());
    const std::size_t used = reassembly_.bytes() + (off == 0 ? 0 : held_in_window() + kRunNodeCost);
    if (used + cost > config_.receive_buffer) {
        sack_due_ = true;
        return;
    }
    if (off == 0) {
        // It fills a gap: the peer learns at once that the gap is gone, as
        // it learnt of the gap.
        filled_gap_ = filled_gap_ || !held_.empty();
        ++cum_tsn_;
        ++cum_seq_;
        take(d->stream, d->ssn, d->ppid, d->flags, d->payload, nullptr);
        deliver_held();
    } else {
        hold(seq, *d);
    }
}

void SctpReceiver::hold(Seq seq, const DataChunk& d) {
    auto& h = held_[seq];
    h.payload.assign(d.payload.begin(), d.payload.end());
    h.ppid = d.ppid;
    h.stream = d.stream;
    h.ssn = d.ssn;
    h.flags = d.flags;
    held_bytes_ += held_cost(h.payload.capacity());
    held_capacity_ += h.payload.capacity();
    add_run(seq);
}

// The new chunk joins the run that ends before it, the one that starts
// after it, or both.
void SctpReceiver::add_run(Seq seq) {
    ++held_steps_;
    auto next = runs_.upper_bound(seq);
    const bool joins_next = next != runs_.end() && next->first == seq + 1;
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (prev->second + 1 == seq) {
            prev->second = joins_next ? next->second : seq;
            if (joins_next) {
                runs_.erase(next);
            }
            return;
        }
    }
    const Seq last = joins_next ? next->second : seq;
    if (joins_next) {
        runs_.erase(next);
    }
    runs_.emplace(seq, last);
}

void SctpReceiver::unhold(const HeldChunk& h) {
    held_bytes_ -= held_cost(h.payload.capacity());
    held_capacity_ -= h.payload.capacity();
}

void SctpReceiver::note_duplicate(std::uint32_t tsn) {
    if (duplicates_.size() < kMaxDuplicates) {
        duplicates_.push_back(tsn);
    }
    sack_due_ = true;
}

void SctpReceiver::take(std::uint16_t stream, std::uint16_t ssn, std::uint32_t ppid,
                        std::uint8_t flags, std::span<const std::uint8_t> payload,
                        std::vector<std::uint8_t>* own) {
    if (!reassembly_.take(stream, ssn, ppid, flags, payload, own)) {
        control_.push_back(invalid_stream_error(stream));
    }
}

// The chunks held out of order that are now next (the whole first run, when
// it starts there), then a reset that waited for them.
void SctpReceiver::deliver_held() {
    if (!runs_.empty() && runs_.begin()->first == cum_seq_ + 1) {
        ++held_steps_;
        runs_.erase(runs_.begin());
    }
    while (!held_.empty() && held_.begin()->first == cum_seq_ + 1) {
        ++held_steps_;
        resets_.check_deferred(cum_tsn_);  // before what the peer sent after it
        auto node = held_.extract(held_.begin());
        auto& h = node.mapped();
        unhold(h);
        ++cum_tsn_;
        ++cum_seq_;
        take(h.stream, h.ssn, h.ppid, h.flags, h.payload, &h.payload);
    }
    resets_.check_deferred(cum_tsn_);
}

void SctpReceiver::on_forward_tsn(std::span<const std::uint8_t> body) {
    if (body.size() < 4) {
        return;
    }
    const std::uint32_t new_cum = load_be32(body, 0);
    sack_due_ = true;
    if (!tsn_before(cum_tsn_, new_cum)) {
        return;
    }
    const std::uint32_t span_count = new_cum - cum_tsn_;
    if (span_count > kMaxHeldTsns * 4) {
        return;  // beyond anything we could have been sent
    }
    // Everything up to the new point counts as received; what is held past
    // it still goes in order. Skipped chunks give their storage back.
    const Seq new_seq = cum_seq_ + span_count;
    while (!held_.empty() && held_.begin()->first <= new_seq) {
        ++held_steps_;
        unhold(held_.begin()->second);
        held_.erase(held_.begin());
    }
    while (!runs_.empty() && runs_.begin()->first <= new_seq) {
        ++held_steps_;
        const Seq last = runs_.begin()->second;
        runs_.erase(runs_.begin());
        if (last > new_seq) {
            runs_.emplace(new_seq + 1, last);
        }
    }
    cum_tsn_ = new_cum;
    cum_seq_ = new_seq;
    reassembly_.drop_partial();
    reassembly_.skip(body.subspan(4));
    deliver_held();
}

void SctpReceiver::packet_done(Instant now) {
    ++unacked_packets_;
    if (!held_.empty() || filled_gap_ || !duplicates_.empty() || unacked_packets_ >= 2) {
        sack_due_ = true;
    } else if (!sack_timer_) {
        sack_timer_ = now + kSackDelay;
    }
}

void SctpReceiver::add_sack(PacketWriter& packet) {
    auto& b = packet.bytes();
    const std::size_t at = b.size();
    b.push_back(kSack);
    b.push_back(0);
    append_be16(b, 0);
    append_be32(b, cum_tsn_);
    last_rwnd_ = rwnd();
    append_be32(b, last_rwnd_);
    append_be16(b, 0);
    append_be16(b, 0);
    std::size_t budget = packet.room() > 8 ? packet.room() - 8 : 0;
    std::uint16_t gaps = 0;
    // Offsets from the cumulative point: all held chunks lie within
    // kMaxHeldTsns of it.
    for (auto run = runs_.begin(); run != runs_.end() && budget >= 4; ++run) {
        ++held_steps_;
        append_be16(b, static_cast<std::uint16_t>(run->first - cum_seq_));
        append_be16(b, static_cast<std::uint16_t>(run->second - cum_seq_));
        ++gaps;
        budget -= 4;
    }
    std::uint16_t dups = 0;
    for (auto d : duplicates_) {
        if (budget < 4) {
            break;
        }
        append_be32(b, d);
        ++dups;
        budget -= 4;
    }
    base::store_be16(b, at + 2, static_cast<std::uint16_t>(b.size() - at));
    base::store_be16(b, at + 12, gaps);
    base::store_be16(b, at + 14, dups);
    duplicates_.clear();
    filled_gap_ = false;
    sack_due_ = false;
    sack_timer_.reset();
    unacked_packets_ = 0;
}

bool SctpReceiver::release(const sctp_event::Message& m) {
    reassembly_.release(m);
    const std::uint32_t w = rwnd();
    return w > last_rwnd_ &&
           (w - last_rwnd_ >= config_.receive_buffer / 4 || last_rwnd_ < 2 * config_.mtu);
}

std::size_t SctpReceiver::held_storage() const {
    return held_capacity_;
}

}  // namespace zel::rtc::detail
