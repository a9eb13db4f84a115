// Received TSNs, the receive window and SACKs.

#include "sctp_receiver.hpp"

#include <algorithm>

#include "sctp_timers.hpp"

namespace zel::rtc::detail {

using base::append_be16;
using base::append_be32;
using base::load_be32;

void SctpReceiver::start(std::uint32_t peer_initial_tsn) {
    cum_tsn_ = peer_initial_tsn - 1;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        std::vector<std::uint8_t>().swap(held_[i].payload);
        held_[i].present = false;
    }
    held_.clear();
    held_count_ = 0;
    held_bytes_ = 0;
}

std::uint32_t SctpReceiver::rwnd() const {
    const std::size_t used = held_bytes_ + reassembly_.bytes();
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
    if (off < held_.size() && held_[off].present) {
        note_duplicate(d->tsn);
        return;
    }
    // Dropped when the window is full (the SACK tells the peer why); chunks
    // held out of order never keep out the next one in order.
    const std::size_t cost = d->payload.size() + kItemCost;
    const std::size_t used = reassembly_.bytes() + (off == 0 ? 0 : held_bytes_);
    if (used + cost > config_.receive_buffer) {
        sack_due_ = true;
        return;
    }
    if (off == 0) {
        if (!held_.empty()) {
            held_.pop_front();
        }
        ++cum_tsn_;
        take(d->stream, d->ssn, d->ppid, d->flags, d->payload, nullptr);
        deliver_held();
    } else {
        hold(off, *d, cost);
    }
}

void SctpReceiver::hold(std::size_t off, const DataChunk& d, std::size_t cost) {
    while (held_.size() <= off) {
        held_.push_back().present = false;
    }
    auto& h = held_[off];
    h.payload.assign(d.payload.begin(), d.payload.end());
    h.ppid = d.ppid;
    h.stream = d.stream;
    h.ssn = d.ssn;
    h.flags = d.flags;
    h.present = true;
    ++held_count_;
    held_bytes_ += cost;
}

void SctpReceiver::unhold(HeldChunk& h) {
    h.present = false;
    --held_count_;
    held_bytes_ -= h.payload.size() + kItemCost;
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

// The chunks held out of order that are now next, then a reset that waited
// for them.
void SctpReceiver::deliver_held() {
    while (!held_.empty() && held_.front().present) {
        resets_.check_deferred(cum_tsn_);  // before what the peer sent after it
        auto& h = held_.front();
        unhold(h);
        ++cum_tsn_;
        take(h.stream, h.ssn, h.ppid, h.flags, h.payload, &h.payload);
        std::vector<std::uint8_t>().swap(h.payload);  // a lossy moment's memory is not kept
        held_.pop_front();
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
    // it still goes in order. Skipped chunks give their storage back: the
    // slots are reused, their payloads must not be.
    for (std::uint32_t i = 0; i < span_count && !held_.empty(); ++i) {
        auto& h = held_.front();
        if (h.present) {
            unhold(h);
            std::vector<std::uint8_t>().swap(h.payload);
        }
        held_.pop_front();
    }
    cum_tsn_ = new_cum;
    reassembly_.drop_partial();
    reassembly_.skip(body.subspan(4));
    deliver_held();
}

void SctpReceiver::packet_done(Instant now) {
    ++unacked_packets_;
    if (held_count_ > 0 || !duplicates_.empty() || unacked_packets_ >= 2) {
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
    if (held_count_ > 0) {
        std::size_t i = 0;
        while (i < held_.size() && budget >= 4) {
            if (!held_[i].present) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < held_.size() && held_[i].present) {
                ++i;
            }
            append_be16(b, static_cast<std::uint16_t>(start + 1));
            append_be16(b, static_cast<std::uint16_t>(i));
            ++gaps;
            budget -= 4;
        }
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
    std::size_t bytes = 0;
    held_.each_slot([&](const HeldChunk& h) { bytes += h.payload.capacity(); });
    return bytes;
}

}  // namespace zel::rtc::detail
