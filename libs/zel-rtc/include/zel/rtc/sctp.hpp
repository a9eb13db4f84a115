#pragma once
// SCTP over DTLS, sans-IO, on usrsctp in AF_CONN mode. Packets received over
// DTLS go in, packets to write to DTLS and events come out. usrsctp is one
// process-wide stack without threads of its own: every call into it holds a
// single process-wide lock, and its timers advance from the time that the
// owners hand in through handle_timeout.

#include <cstdint>
#include <deque>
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

struct socket;  // usrsctp's

namespace zel::rtc {

struct SctpConfig {
    std::uint16_t local_port = 5000;
    std::uint16_t remote_port = 5000;
    std::size_t send_buffer = 1048576;
    std::size_t receive_buffer = 1048576;
    // Largest message reassembled; a longer one ends the association.
    std::size_t max_message = 262144;
    std::uint16_t streams = 1024;
    std::uint32_t mtu = 1200;
    // Events held before the owner takes them; beyond, received data stays
    // in the stack, whose window then closes on the peer.
    std::size_t max_events = 1024;
};

struct SctpSendOptions {
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;
    std::optional<std::uint32_t> max_lifetime_ms;
};

namespace sctp_event {
struct Up {};
struct Down {};  // lost, aborted or shut down
struct Message {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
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

using SctpEvent = std::variant<sctp_event::Up, sctp_event::Down, sctp_event::Message,
                               sctp_event::IncomingReset, sctp_event::OutgoingReset>;

class SctpAssociation {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<SctpAssociation>, Error> create(SctpConfig config);
    ~SctpAssociation();
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // Both sides connect (simultaneous open is allowed).
    [[nodiscard]] std::expected<void, Error> connect(Instant now);
    // One SCTP packet from DTLS. An error ends the association (an
    // oversized message, or the stack refusing the socket).
    [[nodiscard]] std::expected<void, Error> handle_packet(std::span<const std::uint8_t> packet, Instant now);
    std::expected<void, Error> handle_timeout(Instant now);
    // The next instant the stack's timers want to run; none once closed.
    std::optional<Instant> timeout() const;

    std::optional<std::vector<std::uint8_t>> poll_transmit();
    // Where packets go while one of this association's own calls runs, in
    // place of the transmit queue (no copy kept). Packets made meanwhile by
    // another owner's call (a timer it ran), and everything behind them, still
    // wait in the queue. Called under the stack's lock: it must not call back
    // into SCTP.
    void set_output(std::function<void(std::span<const std::uint8_t>)> output);
    std::optional<SctpEvent> poll_event();

    // false: the send buffer cannot take the whole message now.
    [[nodiscard]] std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options);
    // Resets our outgoing side of a stream; retried while the stack is busy.
    void reset_stream(std::uint16_t stream);
    // Aborts the association; the ABORT is left in the transmit queue.
    void close();

    bool is_up() const { return up_; }
    std::size_t pending_events() const { return events_.size(); }

    struct Impl;

  private:
    explicit SctpAssociation(SctpConfig config);
    // Registers and sets up the socket; the caller holds the stack's lock.
    std::expected<void, Error> open();
    void receive_all();
    void flush_resets();
    [[nodiscard]] std::expected<void, Error> fail(std::string detail);

    SctpConfig config_;
    std::uintptr_t id_ = 0;
    struct ::socket* socket_ = nullptr;  // usrsctp's, not the function
    bool up_ = false;
    bool closed_ = false;
    std::optional<Error> failure_;
    Instant next_tick_{};  // when the stack's timers are next due
    std::function<void(std::span<const std::uint8_t>)> output_;
    std::deque<std::vector<std::uint8_t>> transmits_;
    std::deque<SctpEvent> events_;
    std::vector<std::uint16_t> pending_resets_;
    // The message being reassembled.
    std::vector<std::uint8_t> partial_;
    std::size_t partial_size_ = 0;
    std::uint16_t partial_stream_ = 0;
    std::uint32_t partial_ppid_ = 0;

    friend int sctp_conn_output(void*, void*, std::size_t, std::uint8_t, std::uint8_t);
};

}  // namespace zel::rtc
