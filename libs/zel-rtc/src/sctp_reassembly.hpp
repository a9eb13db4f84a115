#pragma once
// Messages from DATA chunks taken in TSN order: fragments joined, then
// delivered at once (unordered) or in SSN order per stream.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "sctp_chunks.hpp"
#include "sctp_events.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc::detail {

class SctpReassembly {
  public:
    SctpReassembly(const SctpConfig& config, EventQueue& events)
        : config_(config), events_(events) {}

    // The streams the peer may send on.
    void start(std::uint16_t inbound) {
        inbound_ = inbound;
        expected_ssn_.assign(inbound, 0);
    }

    // One chunk in TSN order; false when its stream is not one of ours.
    // `own`, when given, holds the payload and may be taken whole.
    [[nodiscard]] bool take(std::uint16_t stream, std::uint16_t ssn, std::uint32_t ppid,
                            std::uint8_t flags, std::span<const std::uint8_t> payload,
                            std::vector<std::uint8_t>* own);
    // The message being joined is given up on.
    void drop_partial();
    // A FORWARD-TSN's stream entries: each stream goes on after its SSN.
    void skip(std::span<const std::uint8_t> entries);
    // The peer reset these streams (all when empty): they start over.
    void reset(std::span<const std::uint16_t> streams);
    // The owner took a message: its bytes leave the window.
    void release(const sctp_event::Message& m) { bytes_ -= m.data.size() + kItemCost; }

    // Bytes held in the window: the message being joined and those
    // delivered but not yet taken.
    std::size_t bytes() const { return bytes_; }
    std::uint64_t skip_steps() const { return skip_steps_; }

  private:
    void complete(std::vector<std::uint8_t> data, std::size_t oversized = 0);
    void deliver_waiting(std::uint16_t stream);
    void skip_to(std::uint16_t stream, std::uint16_t ssn);

    const SctpConfig& config_;
    EventQueue& events_;
    std::uint16_t inbound_ = 0;
    std::size_t bytes_ = 0;

    std::vector<std::uint8_t> partial_;
    std::size_t partial_size_ = 0;
    bool partial_open_ = false;
    std::uint16_t partial_stream_ = 0;
    std::uint16_t partial_ssn_ = 0;
    std::uint32_t partial_ppid_ = 0;
    bool partial_unordered_ = false;
    std::size_t last_message_size_ = 0;

    std::vector<std::uint16_t> expected_ssn_;
    std::map<std::uint32_t, sctp_event::Message> waiting_;  // ordered, ahead of their turn
    std::uint64_t skip_steps_ = 0;
};

}  // namespace zel::rtc::detail
