#pragma once
// The association's receiving side: TSNs received in and out of order, the
// receive window, and the SACKs that report them (with gap blocks and
// duplicates, delayed or held as the owner asks).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sctp_chunks.hpp"
#include "sctp_events.hpp"
#include "sctp_reassembly.hpp"
#include "sctp_stream_reset.hpp"

namespace zel::rtc::detail {

class SctpReceiver {
  public:
    SctpReceiver(const SctpConfig& config, const EventQueue& events, ControlChunks& control,
                 SctpReassembly& reassembly, SctpStreamReset& resets)
        : config_(config),
          events_(events),
          control_(control),
          reassembly_(reassembly),
          resets_(resets) {}

    // The peer's first TSN is next.
    void start(std::uint32_t peer_initial_tsn);

    // Chunks of an established association.
    void on_data(const Chunk& c);
    void on_forward_tsn(std::span<const std::uint8_t> body);
    // A packet that carried DATA was read: a SACK is due now or soon.
    void packet_done(Instant now);

    // Whether the SACK goes in the next packet: due, and not held back.
    bool sack_now() const {
        return sack_due_ && (!acks_held_ || unacked_packets_ >= kHeldAckPackets);
    }
    // A SACK is due or its delay runs: it rides along with data.
    bool sack_wanted() const { return sack_due_ || sack_timer_.has_value(); }
    bool sack_due() const { return sack_due_; }
    void request_sack() { sack_due_ = true; }
    void hold_acks(bool held) { acks_held_ = held; }
    void add_sack(PacketWriter& packet);

    std::optional<Instant> sack_timer() const { return sack_timer_; }
    void stop_timer() { sack_timer_.reset(); }

    // The owner took a message. True when the window opened well beyond
    // what the peer knows, so that telling it is worth a SACK.
    [[nodiscard]] bool release(const sctp_event::Message& m);

    std::uint32_t cum_tsn() const { return cum_tsn_; }
    std::size_t held_storage() const;
    std::uint64_t held_steps() const { return held_steps_; }

  private:
    // While the caller holds acknowledgements, a SACK that would go alone
    // waits for the release, so packets handed in together cost one SACK;
    // one still goes every kHeldAckPackets packets, so the peer's window
    // keeps opening.
    static constexpr int kHeldAckPackets = 16;
    // Received TSNs held ahead of the cumulative point.
    static constexpr std::size_t kMaxHeldTsns = 16384;
    static constexpr std::size_t kMaxDuplicates = 32;

    // Held chunks and their runs are keyed by TSNs counted from the start
    // without wrapping, so that they sort as the TSNs do: a packet's work
    // follows the chunks it carries and the runs a SACK reports, not the
    // distance between them.
    using Seq = std::uint64_t;
    struct HeldChunk {
        std::vector<std::uint8_t> payload;
        std::uint32_t ppid = 0;
        std::uint16_t stream = 0;
        std::uint16_t ssn = 0;
        std::uint8_t flags = 0;
    };

    // What a chunk held out of order takes from the heap: its map node and
    // its payload's block; a run node is counted while it lives.
    static constexpr std::size_t kTreeNode = 4 * sizeof(void*);  // colour and links
    static constexpr std::size_t kHeldNodeCost =
        heap_block(kTreeNode + sizeof(std::pair<const Seq, HeldChunk>));
    static constexpr std::size_t kRunNodeCost =
        heap_block(kTreeNode + sizeof(std::pair<const Seq, Seq>));
    static std::size_t held_cost(std::size_t payload) {
        return heap_block(payload) + kHeldNodeCost;
    }
    std::size_t held_in_window() const { return held_bytes_ + runs_.size() * kRunNodeCost; }

    std::uint32_t rwnd() const;
    void hold(Seq seq, const DataChunk& d);
    void unhold(const HeldChunk& h);
    void add_run(Seq seq);
    void note_duplicate(std::uint32_t tsn);
    void take(std::uint16_t stream, std::uint16_t ssn, std::uint32_t ppid, std::uint8_t flags,
              std::span<const std::uint8_t> payload, std::vector<std::uint8_t>* own);
    void deliver_held();

    const SctpConfig& config_;
    const EventQueue& events_;
    ControlChunks& control_;
    SctpReassembly& reassembly_;
    SctpStreamReset& resets_;

    std::uint32_t cum_tsn_ = 0;
    Seq cum_seq_ = 0;  // cum_tsn_, counted without wrapping
    std::map<Seq, HeldChunk> held_;
    std::map<Seq, Seq> runs_;  // first -> last of each run of held chunks
    // Heap bytes of the chunks held out of order, without their runs; the
    // reassembly counts the rest of the window.
    std::size_t held_bytes_ = 0;
    std::size_t held_capacity_ = 0;
    std::vector<std::uint32_t> duplicates_;
    bool sack_due_ = false;
    bool filled_gap_ = false;  // since the last SACK
    int unacked_packets_ = 0;
    bool acks_held_ = false;
    std::optional<Instant> sack_timer_;
    std::uint32_t last_rwnd_ = 0;
    std::uint64_t held_steps_ = 0;
};

}  // namespace zel::rtc::detail
