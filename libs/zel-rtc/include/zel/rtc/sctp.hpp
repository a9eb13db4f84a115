#pragma once
// SCTP over DTLS, sans-IO: one association of our own per connection, with
// no process-wide state, thread or lock. Packets received over DTLS go in,
// packets to write to DTLS and events come out; timers run from the time
// that the owner hands in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/error.hpp"
#include "zel/rtc/ice_agent.hpp"

namespace zel::rtc {

struct SctpConfig {
    std::uint16_t local_port = 5000;
    std::uint16_t remote_port = 5000;
    std::size_t send_buffer = 1048576;
    std::size_t receive_buffer = 1048576;
    // Largest message reassembled; a longer one is handed on without its
    // bytes, with its length (the owner decides what the peer's fault costs).
    std::size_t max_message = 262144;
    std::uint16_t streams = 1024;
    std::uint32_t mtu = 1200;
    // Events held before the owner takes them; beyond, the receive window
    // closes on the peer.
    std::size_t max_events = 1024;
    // The retransmission timer until the path's round trip is known, and
    // its bounds. The maximum bounds the back-off on short paths; on long
    // ones the timer stays above the round trip and the peer's SACK delay.
    Duration rto_initial = std::chrono::seconds(1);
    Duration rto_min = std::chrono::milliseconds(220);
    Duration rto_max = std::chrono::milliseconds(800);
    // T3 starts again when the first chunk outstanding goes by fast
    // retransmission (false: the control, T3 runs on from the last
    // cumulative acknowledgement).
    bool restart_t3_on_fast_retransmit = true;
};

struct SctpSendOptions {
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;
    std::optional<std::uint32_t> max_lifetime_ms;
};

namespace sctp_event {
struct Up {};
// Lost, aborted or shut down; `by_peer` when the peer's ABORT or SHUTDOWN
// ended it.
struct Down {
    bool by_peer = false;
};
struct Message {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    // A message longer than max_message: its length; `data` is empty.
    std::size_t oversized = 0;
};
// The peer reset its outgoing side of these streams.
struct IncomingReset {
    std::vector<std::uint16_t> streams;
};
// Our outgoing side of these streams was reset.
struct OutgoingReset {
    std::vector<std::uint16_t> streams;
};
}  // namespace sctp_event

// What the association holds for data, storage counted whole (what its
// buffers reserve as well as what they use), and the work that the peer's
// FORWARD-TSN chunks cost: for bounds and diagnostics.
struct SctpUsage {
    std::size_t send_chunks = 0;  // chunks in the send queue
    std::size_t send_bytes = 0;   // their payload storage
    std::size_t held_bytes = 0;   // payload storage of chunks received out of order
    // Stream positions looked up and messages released while skipping.
    std::uint64_t skip_steps = 0;
    // Held chunks and runs of them visited to take, skip or acknowledge.
    std::uint64_t held_steps = 0;
    // DATA chunks sent again (by a timer, fast retransmit or a probe).
    std::uint64_t resent_chunks = 0;
};

using SctpEvent = std::variant<sctp_event::Up, sctp_event::Down, sctp_event::Message,
                               sctp_event::IncomingReset, sctp_event::OutgoingReset>;

class SctpAssociation {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<SctpAssociation>, Error> create(
        SctpConfig config);
    ~SctpAssociation();
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // Both sides connect (simultaneous open is allowed).
    [[nodiscard]] std::expected<void, Error> connect(Instant now);
    // One SCTP packet from DTLS. A packet it cannot use is dropped; the
    // association's end (an ABORT, a shutdown) comes out as a Down event.
    [[nodiscard]] std::expected<void, Error> handle_packet(std::span<const std::uint8_t> packet,
                                                           Instant now);
    // The path's round trip as measured elsewhere (ICE): the retransmission
    // timer starts from it until the association measures its own.
    void set_round_trip(Duration rtt);
    // Runs the timers that are due at `now`; nothing when none is.
    [[nodiscard]] std::expected<void, Error> handle_timeout(Instant now);
    // The earliest instant one of this association's timers is due; none
    // when no timer runs and once closed.
    [[nodiscard]] std::optional<Instant> timeout() const;

    // Packets handed in while acknowledgements are held are acknowledged
    // together: a SACK that would go alone waits (one still goes every 16
    // packets), and the release sends what waits.
    void hold_acks(bool held);

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_transmit();
    // Where packets go while one of this association's own calls runs, in
    // place of the transmit queue (no copy kept); packets still queued go
    // first, so anything behind them queues too. It must not call back into
    // this association.
    void set_output(std::function<void(std::span<const std::uint8_t>)> output);
    [[nodiscard]] std::optional<SctpEvent> poll_event();

    // false: the send buffer cannot take the whole message now. With the
    // clock, its retransmission timer runs from then; without, from the last
    // clock handed in, and once more from its expiry.
    [[nodiscard]] std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                                  std::span<const std::uint8_t> data,
                                                  const SctpSendOptions& options,
                                                  std::optional<Instant> now = std::nullopt);
    // Resets our outgoing side of a stream; retried while a reset is in
    // flight. The clock as for send.
    void reset_stream(std::uint16_t stream, std::optional<Instant> now = std::nullopt);
    // Aborts the association; the ABORT is left in the transmit queue.
    void close();

    bool is_up() const;
    std::size_t pending_events() const;
    SctpUsage usage() const;

    struct Impl;

  private:
    explicit SctpAssociation(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::rtc
