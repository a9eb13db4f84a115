#pragma once
// The association's sending side: the send queue, the congestion window and
// what is in flight, retransmission (timed and fast) and, for partial
// reliability, the chunks given up on and the FORWARD-TSN that skips them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sctp_chunks.hpp"
#include "sctp_timers.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc::detail {

class SctpSender {
  public:
    explicit SctpSender(const SctpConfig& config);

    // Our first TSN, before anything is sent.
    void init(std::uint32_t initial_tsn);
    // What the peer's INIT or INIT ACK allows.
    void start(std::uint16_t outbound, bool peer_forward_tsn, std::uint32_t peer_rwnd);

    // Queues a message in chunks; false when the send buffer cannot take it.
    [[nodiscard]] std::expected<bool, Error> enqueue(std::uint16_t stream, std::uint32_t ppid,
                                                     std::span<const std::uint8_t> data,
                                                     const SctpSendOptions& options, Instant now);
    // A SACK's body. None when it is not taken (old, or for data never
    // sent); otherwise whether chunks now wait for fast retransmission.
    [[nodiscard]] std::optional<bool> on_sack(std::span<const std::uint8_t> body, Instant now);

    // Retransmissions or new data wait.
    bool data_ready() const { return retransmit_count_ > 0 || next_unsent_ < out_.size(); }
    bool forward_tsn_due() const { return forward_tsn_due_; }
    // Chunks given up on that the peer has not yet been told to skip.
    bool forward_pending() const { return tsn_before(cum_ack_, adv_point_) || abandoned_front(); }

    // What goes in the packet being built, in this order. `fast`: fast
    // retransmissions go whatever the congestion window; `queue_full`: new
    // data waits in the send buffer; `stale`: `now` is the last clock
    // handed in, not this call's.
    void add_forward_tsn(PacketWriter& packet);
    bool add_retransmissions(PacketWriter& packet, bool fast, Instant now) {
        // Asked for on every packet, needed after a loss only.
        return retransmit_count_ > 0 && retransmit(packet, fast, now);
    }
    bool add_new_data(PacketWriter& packet, bool queue_full, Instant now, bool stale);
    // A packet with data went: T3 runs from now if it did not already.
    void data_sent(Instant now, bool stale);

    // T3, the retransmission timer.
    std::optional<Instant> t3() const { return t3_; }
    void stop_timer() { t3_.reset(); }
    // A T3 started from a send with an old clock is counted again from now
    // instead of expiring: true when that was the case.
    bool restart_stale_t3(Instant now);
    // T3 expired: everything in flight goes again, the window shrinks.
    void on_t3(Instant now);
    Duration rto() const { return rto_.value(); }
    void seed_round_trip(Duration rtt) { rto_.seed(rtt); }

    // The tail loss probe: when the first chunk still missing has gone
    // unacknowledged for about two round trips, it goes once more ahead of
    // T3 (as RFC 8985's probe does for TCP).
    std::optional<Instant> probe() const { return probe_; }
    // The probe is due: true when a chunk now waits to go (whatever the
    // congestion window, as a fast retransmission). A chunk sent with an
    // old clock is counted again from now instead.
    bool on_probe(Instant now);
    std::uint64_t resent_chunks() const { return resent_; }

    // For a stream reset: the last TSN given, and the stream starts over.
    std::uint32_t last_tsn() const { return next_tsn_ - 1; }
    void reset_ssn(std::uint16_t stream) {
        if (stream < outbound_) {
            next_ssn_[stream] = 0;
        }
    }

    std::size_t queued_chunks() const { return out_.size(); }
    std::size_t queued_storage() const;

  private:
    enum class Tx : std::uint8_t { Unsent, Flight, Acked, Retransmit, Abandoned };
    struct OutChunk {
        std::vector<std::uint8_t> payload;
        std::uint32_t tsn = 0;
        std::uint32_t ppid = 0;
        std::uint16_t stream = 0;
        std::uint16_t ssn = 0;
        std::uint8_t flags = 0;
        Tx state = Tx::Unsent;
        std::uint8_t misses = 0;
        bool fast_retransmitted = false;  // once only, for the first send
        bool probed = false;              // once only
        bool t3_marked = false;           // waits to go again since a T3
        std::uint16_t sends = 0;
        Instant sent_at{};
        bool sent_stale = false;  // sent_at is an old clock
        std::uint32_t max_retransmits = std::numeric_limits<std::uint32_t>::max();
        std::optional<Instant> expires;
    };
    // What a SACK newly acknowledged.
    struct Acked {
        std::size_t bytes = 0;
        std::optional<std::uint32_t> highest;
        Instant newest{};  // the latest send of a chunk newly acknowledged
        // The chunk whose T3 expired arrived before the T3 sent it again.
        bool t3_spurious = false;
        // It was sent again by the T3, and nothing tells which send arrived.
        bool t3_resent = false;
        // A chunk sent once, after the last T3.
        bool sent_after_t3 = false;
        // A probed chunk now acknowledged.
        std::optional<std::uint32_t> probed;
    };
    // What a T3 cut, given back when the next SACK shows it spurious.
    struct T3Undo {
        std::size_t cwnd = 0;
        std::size_t ssthresh = 0;
        Duration rto{};
        std::uint32_t tsn = 0;  // the oldest chunk in flight then
        Instant at{};           // the last T3 in a row
        // Its chunk arrived, perhaps as the resend: the peer's report of a
        // duplicate of it shows that the original arrived too.
        bool awaiting_duplicate = false;
    };
    // The round trip of a timed chunk that was sent again, from its first
    // send to the first SACK for it.
    struct Ambiguous {
        std::uint32_t tsn = 0;
        Duration rtt{};
    };

    // Data-channel establishment messages, and the bytes they may take
    // beyond the send buffer.
    static constexpr std::uint32_t kChannelControlPpid = 50;
    static constexpr std::size_t kChannelControlReserve = 65536;

    // What a chunk costs the send buffer beyond its bytes: its place in the
    // queue and its allocation, so that a queue of tiny messages stays
    // within the buffer too.
    static constexpr std::size_t kSlotCost = kItemCost + sizeof(OutChunk);
    static std::size_t chunk_cost(const OutChunk& c) { return c.payload.size() + kSlotCost; }
    static void add_data(PacketWriter& packet, const OutChunk& o);
    bool retransmit(PacketWriter& packet, bool fast, Instant now);
    bool advance_cum_ack(std::uint32_t ack, Acked& acked, Instant now);
    void apply_gaps(std::span<const std::uint8_t> body, std::uint16_t gaps, Acked& acked,
                    Instant now);
    bool fast_retransmit(std::uint32_t highest_new, Instant newest);
    void adjust_cwnd(bool fast, bool cum_moved, std::size_t flight_before, std::size_t newly);
    void unack(OutChunk& o);
    void measure(const OutChunk& o, Instant now);
    void check_t3(const OutChunk& o, Acked& acked) const;
    void resolve_t3(std::span<const std::uint8_t> body, std::uint16_t gaps, const Acked& acked,
                    bool cum_moved);
    void undo_t3();
    void learn_fill_delay(Instant filled_sent, Instant now);
    void arm_probe();
    void abandon(std::size_t index);
    static bool expired(const OutChunk& o, Instant now) { return o.expires && now >= *o.expires; }
    bool abandoned_front() const { return !out_.empty() && out_[0].state == Tx::Abandoned; }
    void drop_abandoned();

    const SctpConfig& config_;
    std::size_t payload_max_;
    std::uint16_t outbound_ = 0;
    bool peer_forward_tsn_ = false;
    std::vector<std::uint16_t> next_ssn_;

    // front().tsn == adv_point_ + 1. A chunk that leaves takes its storage
    // with it, so that what the queue keeps follows what it holds now.
    std::deque<OutChunk> out_;
    // Chunks up to here are acknowledged, or given up on and gone from
    // `out_`; those past cum_ack_ wait for the peer to take a FORWARD-TSN.
    std::uint32_t adv_point_ = 0;
    // The newest SSN given up on in each ordered stream up to adv_point_.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> skipped_;
    std::size_t next_unsent_ = 0;
    std::uint32_t next_tsn_ = 0;
    std::uint32_t cum_ack_ = 0;
    std::size_t flight_ = 0;
    std::size_t buffered_ = 0;
    std::size_t retransmit_count_ = 0;
    std::size_t cwnd_ = 0;
    std::size_t ssthresh_ = 0;
    std::size_t partial_acked_ = 0;
    std::size_t peer_rwnd_ = 0;
    bool fast_recovery_ = false;
    std::uint32_t recovery_exit_ = 0;
    bool forward_tsn_due_ = false;

    std::optional<Instant> t3_;
    bool t3_from_send_ = false;
    RtoEstimator rto_;
    std::optional<T3Undo> undo_;
    std::optional<Ambiguous> ambiguous_;
    std::optional<Instant> probe_;
    bool last_sack_gaps_ = false;
    // The peer was seen to SACK at once for a packet that filled a gap.
    bool peer_acks_fill_at_once_ = false;
    // The first chunk outstanding, marked for fast retransmission: T3
    // starts again when it goes.
    std::optional<std::uint32_t> restart_t3_tsn_;
    std::uint64_t resent_ = 0;
    std::optional<std::uint32_t> timed_tsn_;
    Instant timed_at_{};
};

}  // namespace zel::rtc::detail
