// Joining fragments into messages and delivering them in order.

#include "sctp_reassembly.hpp"

#include <algorithm>

namespace zel::rtc::detail {

// Without interleaving, the fragments of one message have consecutive TSNs,
// so one message is open at a time.
bool SctpReassembly::take(std::uint16_t stream, std::uint16_t ssn, std::uint32_t ppid,
                          std::uint8_t flags, std::span<const std::uint8_t> payload,
                          std::vector<std::uint8_t>* own) {
    if (stream >= inbound_) {
        return false;
    }
    if (flags & kBegin) {
        drop_partial();
        partial_open_ = true;
        partial_stream_ = stream;
        partial_ssn_ = ssn;
        partial_ppid_ = ppid;
        partial_unordered_ = (flags & kUnordered) != 0;
        partial_size_ = 0;
        if ((flags & kEnd) && own != nullptr && payload.size() <= config_.max_message) {
            // A whole message in one chunk that we hold: no copy.
            std::vector<std::uint8_t> data = std::move(*own);
            partial_open_ = false;
            complete(std::move(data));
            return true;
        }
        partial_.clear();
        if (partial_.capacity() == 0) {
            partial_.reserve(
                std::min(std::max(last_message_size_, payload.size()), config_.max_message));
        }
    } else if (!partial_open_ || stream != partial_stream_ ||
               (!partial_unordered_ && ssn != partial_ssn_)) {
        return true;  // the rest of a message that was dropped
    }
    partial_size_ += payload.size();
    if (partial_size_ <= config_.max_message) {
        partial_.insert(partial_.end(), payload.begin(), payload.end());
        bytes_ += payload.size();
    } else if (!partial_.empty()) {
        bytes_ -= partial_.size();  // counted on, never kept
        partial_.clear();
        partial_.shrink_to_fit();
    }
    if (flags & kEnd) {
        partial_open_ = false;
        if (partial_size_ > config_.max_message) {
            // Its length alone goes on: the owner refuses it in its own words.
            complete({}, partial_size_);
            return true;
        }
        bytes_ -= partial_.size();
        last_message_size_ = partial_.size();
        std::vector<std::uint8_t> data = std::move(partial_);
        partial_ = {};
        complete(std::move(data));
    }
    return true;
}

void SctpReassembly::drop_partial() {
    if (partial_open_ && partial_size_ <= config_.max_message) {
        bytes_ -= partial_.size();
    }
    partial_.clear();
    partial_open_ = false;
    partial_size_ = 0;
}

void SctpReassembly::complete(std::vector<std::uint8_t> data, std::size_t oversized) {
    bytes_ += data.size() + kItemCost;
    sctp_event::Message m{partial_stream_, partial_ppid_, std::move(data), oversized};
    if (partial_unordered_) {
        events_.push(std::move(m));
        return;
    }
    auto& expected = expected_ssn_[partial_stream_];
    if (partial_ssn_ == expected) {
        events_.push(std::move(m));
        ++expected;
        deliver_waiting(partial_stream_);
    } else if (ssn_before(expected, partial_ssn_)) {
        waiting_.emplace((std::uint32_t{partial_stream_} << 16) | partial_ssn_, std::move(m));
    } else {
        bytes_ -= m.data.size() + kItemCost;  // an old one again
    }
}

void SctpReassembly::deliver_waiting(std::uint16_t stream) {
    auto& expected = expected_ssn_[stream];
    while (!waiting_.empty()) {
        auto it = waiting_.find((std::uint32_t{stream} << 16) | expected);
        if (it == waiting_.end()) {
            return;
        }
        events_.push(std::move(it->second));
        waiting_.erase(it);
        ++expected;
    }
}

void SctpReassembly::skip(std::span<const std::uint8_t> entries) {
    // A sender names each of its streams once at most, so more entries than
    // we have streams are not read. Each costs a lookup, and each message it
    // releases is released once.
    const std::size_t count = std::min<std::size_t>(entries.size() / 4, inbound_);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t stream = base::load_be16(entries, 4 * k);
        const std::uint16_t ssn = base::load_be16(entries, 2 + 4 * k);
        if (stream < inbound_) {
            skip_to(stream, ssn);
        }
    }
}

// Messages that waited behind the skipped ones come out in order, then those
// that now follow.
void SctpReassembly::skip_to(std::uint16_t stream, std::uint16_t ssn) {
    auto& expected = expected_ssn_[stream];
    ++skip_steps_;
    if (ssn_before(ssn, expected)) {
        return;  // skipped already
    }
    const std::uint32_t key = std::uint32_t{stream} << 16;
    auto release = [&](std::uint16_t from, std::uint16_t to) {
        auto it = waiting_.lower_bound(key | from);
        const auto end = waiting_.upper_bound(key | to);
        while (it != end) {
            ++skip_steps_;
            events_.push(std::move(it->second));
            it = waiting_.erase(it);
        }
    };
    if (waiting_.empty()) {
        expected = static_cast<std::uint16_t>(ssn + 1);  // nothing waits to come out
        return;
    }
    // From `expected` to `ssn` in serial order: at most one wrap.
    if (expected <= ssn) {
        release(expected, ssn);
    } else {
        release(expected, 0xffff);
        release(0, ssn);
    }
    expected = static_cast<std::uint16_t>(ssn + 1);
    deliver_waiting(stream);
}

void SctpReassembly::reset(std::span<const std::uint16_t> streams) {
    if (streams.empty()) {
        std::fill(expected_ssn_.begin(), expected_ssn_.end(), 0);
    }
    for (auto s : streams) {
        if (s < inbound_) {
            expected_ssn_[s] = 0;
        }
    }
}

}  // namespace zel::rtc::detail
