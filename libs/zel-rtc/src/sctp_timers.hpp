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
// for it), so the timer's bounds are tighter than the RFC's 1 s and 60 s
// (SctpConfig holds them): a lost packet stalls a channel for a fraction of
// a second, and a run of losses for no more than 0.8 s at a time on a short
// path. The minimum stays above a peer's delayed SACK. The ceiling rises
// with the path: a lone message's SACK may come a round trip plus the
// peer's SACK delay after it, and a timer below that sends everything
// twice and never measures the path (Karn's rule).
inline constexpr Duration kSackDelay = std::chrono::milliseconds(200);
// What the timer keeps above the smoothed round trip however steady the
// path (RFC 6298's clock granularity).
inline constexpr Duration kRtoGranularity = std::chrono::milliseconds(10);
// Opening keeps the RFC's timer: nothing waits on it but the set-up.
inline constexpr Duration kInitTimeout = std::chrono::seconds(1);
inline constexpr Duration kInitTimeoutMax = std::chrono::seconds(60);
inline constexpr int kMaxInitRetransmits = 8;
// Timeouts in a row, of data or of a stream reset, before the peer counts
// as lost: at the short maximum above, about 30 s (as ICE's consent gives a
// silent path), where the RFC's 10 at up to 60 s each took minutes.
inline constexpr int kMaxRetransmits = 40;

// The retransmission timeout from smoothed round trips (RFC 9260 6.3.1),
// seeded by a round trip measured elsewhere on the path (ICE) until its
// own first one.
class RtoEstimator {
  public:
    RtoEstimator(Duration initial, Duration min, Duration max)
        : rto_(initial), min_(min), max_(max) {}

    Duration value() const { return rto_; }
    // The smoothed round trip, once one is known (measured or seeded).
    std::optional<Duration> srtt() const {
        return have_rtt_ || seeded_ ? std::optional<Duration>(srtt_) : std::nullopt;
    }
    // A round trip the endpoint measured on the path, taken as the first
    // measurement until one of our own comes (RFC 9260 6.3.1 C1).
    void seed(Duration r) {
        if (have_rtt_ || seeded_ || r <= Duration::zero()) {
            return;
        }
        seeded_ = true;
        srtt_ = r;
        rttvar_ = r / 2;
        update();
    }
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
        update();
    }
    void back_off() { rto_ = std::min<Duration>(rto_ * 2, ceiling()); }
    // The back-offs since `before` were for nothing (a spurious T3).
    void undo_back_off(Duration before) {
        if (have_rtt_ || seeded_) {
            update();
        } else {
            rto_ = before;
        }
    }
    // Above the smoothed round trip, its variation and the peer's SACK
    // delay, whatever the configured maximum.
    Duration ceiling() const {
        if (!have_rtt_ && !seeded_) {
            // Nothing known of the path: the back-off may pass a round trip
            // longer than the configured maximum (as the RFC's initial 3 s
            // once did), so that a send that goes once is measured at last,
            // and a silent peer is still given up on within minutes.
            return std::max<Duration>(max_, std::chrono::seconds(3));
        }
        return std::max<Duration>(max_, srtt_ + variation() + kSackDelay);
    }

  private:
    Duration variation() const { return std::max<Duration>(4 * rttvar_, kRtoGranularity); }
    void update() { rto_ = std::clamp<Duration>(srtt_ + variation(), min_, ceiling()); }

    Duration rto_;
    Duration min_;
    Duration max_;
    Duration srtt_{};
    Duration rttvar_{};
    bool have_rtt_ = false;
    bool seeded_ = false;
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
