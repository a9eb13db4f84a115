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

// Data channels carry interactive traffic (input behind a lost packet waits
// for it), so the timers are those WebRTC stacks use, not the RFC's 1 s, 1 s
// and 60 s: a lost packet stalls a channel for a fraction of a second, and a
// run of losses for no more than 0.8 s at a time. The minimum stays above a
// peer's delayed SACK (200 ms at most; a round trip measured against it
// includes it anyway).
inline constexpr Duration kRtoInitial = std::chrono::milliseconds(500);
inline constexpr Duration kRtoMin = std::chrono::milliseconds(220);
inline constexpr Duration kRtoMax = std::chrono::milliseconds(800);
inline constexpr Duration kSackDelay = std::chrono::milliseconds(200);
// Opening keeps the RFC's timer: nothing waits on it but the set-up.
inline constexpr Duration kInitTimeout = std::chrono::seconds(1);
inline constexpr Duration kInitTimeoutMax = std::chrono::seconds(60);
inline constexpr int kMaxInitRetransmits = 8;
// Timeouts in a row, of data or of a stream reset, before the peer counts
// as lost: at the short maximum above, about 30 s (as ICE's consent gives a
// silent path), where the RFC's 10 at up to 60 s each took minutes.
inline constexpr int kMaxRetransmits = 40;

// The retransmission timeout from smoothed round trips (RFC 9260 6.3.1).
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
        rto_ = kInitTimeout;
        count_ = 0;
        at_ = now + rto_;
    }
    // false: sent too often, the peer is not there.
    [[nodiscard]] bool expire(Instant now) {
        if (++count_ > kMaxInitRetransmits) {
            return false;
        }
        rto_ = std::min<Duration>(rto_ * 2, kInitTimeoutMax);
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
    Duration rto_ = kInitTimeout;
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
