#pragma once
// The association's clocks: the retransmission timeout estimated from round
// trips, and the timer that repeats INIT or COOKIE ECHO until answered.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel/rtc/ice_agent.hpp"

namespace zel::rtc::detail {

inline constexpr Duration kRtoInitial = std::chrono::seconds(1);
// The minimum is the RFC's: a lower one fires before a peer's delayed SACK.
inline constexpr Duration kRtoMin = std::chrono::seconds(1);
inline constexpr Duration kRtoMax = std::chrono::seconds(60);
inline constexpr Duration kSackDelay = std::chrono::milliseconds(200);
inline constexpr int kMaxInitRetransmits = 8;
// Timeouts in a row, of data or of a stream reset, before the peer counts
// as lost.
inline constexpr int kMaxRetransmits = 10;

// The retransmission timeout from smoothed round trips (RFC 4960 6.3.1).
class RtoEstimator {
  public:
    Duration value() const { return rto_; }
    void measure(Duration r) {
        if (!have_rtt_) {
            srtt_ = r;
            rttvar_ = r / 2;
            have_rtt_ = true;
        } else {
            const Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
            rttvar_ = rttvar_ * 3 / 4 + diff / 4;
            srtt_ = srtt_ * 7 / 8 + r / 8;
        }
        rto_ = std::clamp<Duration>(srtt_ + 4 * rttvar_, kRtoMin, kRtoMax);
    }
    void back_off() { rto_ = std::min<Duration>(rto_ * 2, kRtoMax); }

  private:
    Duration rto_ = kRtoInitial;
    Duration srtt_{};
    Duration rttvar_{};
    bool have_rtt_ = false;
};

// T1: the chunk that opens the association, sent again with a doubling
// timeout until answered or given up on.
class InitTimer {
  public:
    void start(std::vector<std::uint8_t> chunk, Instant now) {
        chunk_ = std::move(chunk);
        rto_ = kRtoInitial;
        count_ = 0;
        at_ = now + rto_;
    }
    // false: sent too often, the peer is not there.
    [[nodiscard]] bool expire(Instant now) {
        if (++count_ > kMaxInitRetransmits) {
            return false;
        }
        rto_ = std::min<Duration>(rto_ * 2, kRtoMax);
        at_ = now + rto_;
        return true;
    }
    void cancel() { at_.reset(); }
    // Answered: the chunk is not needed again.
    void stop() {
        at_.reset();
        chunk_.clear();
    }
    std::optional<Instant> at() const { return at_; }
    std::span<const std::uint8_t> chunk() const { return chunk_; }

  private:
    std::optional<Instant> at_;
    Duration rto_ = kRtoInitial;
    int count_ = 0;
    std::vector<std::uint8_t> chunk_;
};

inline std::optional<Instant> earliest_of(std::initializer_list<std::optional<Instant>> timers) {
    std::optional<Instant> e;
    for (const auto& t : timers) {
        if (t && (!e || *t < *e)) {
            e = t;
        }
    }
    return e;
}

}  // namespace zel::rtc::detail
