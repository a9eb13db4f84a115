#pragma once
// usrsctp as an independent SCTP peer for the tests, with the same calls as
// zel::rtc::SctpAssociation and the same config, options and events. It runs
// on a private copy of usrsctp (every symbol renamed at build time), so it
// is a stack of its own beside whatever the product links: its own init,
// output callback, timers and sockets. Unlike the product it lets usrsctp
// compute and check the CRC32c of every packet, so a packet of ours with a
// wrong checksum is dropped here, as a browser would drop it.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/rtc/sctp.hpp"

struct socket;  // usrsctp's
struct timeval;

namespace zel::rtc::test {

// usrsctp takes its timers from the ticks it is handed but stamps packets
// (round-trip times, whether a chunk is old enough to send again) with the
// wall clock; under a virtual clock the two must agree. This moves the wall
// clock that usrsctp reads to `now`: forward only, by the virtual time that
// passed since the last call (a clock that starts again adds nothing).
void usrsctp_clock_at(Instant now);

// The wall clock usrsctp reads: the real one until usrsctp_clock_at is first
// called, then the real time of that call plus the virtual time since.
void usrsctp_wall_clock(struct ::timeval* tv);

class UsrsctpPeer {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<UsrsctpPeer>, Error> create(
        SctpConfig config);
    ~UsrsctpPeer();
    UsrsctpPeer(const UsrsctpPeer&) = delete;
    UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

    [[nodiscard]] std::expected<void, Error> connect(Instant now);
    [[nodiscard]] std::expected<void, Error> handle_packet(std::span<const std::uint8_t> packet,
                                                           Instant now);
    std::expected<void, Error> handle_timeout(Instant now);
    std::optional<Instant> timeout() const;

    std::optional<std::vector<std::uint8_t>> poll_transmit();
    // Called under the private stack's lock: it must not call back into it.
    void set_output(std::function<void(std::span<const std::uint8_t>)> output);
    std::optional<SctpEvent> poll_event();

    [[nodiscard]] std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                                  std::span<const std::uint8_t> data,
                                                  const SctpSendOptions& options);
    void reset_stream(std::uint16_t stream);
    void close();

    bool is_up() const { return up_; }
    std::size_t pending_events() const { return events_.size(); }

    // Packets that the private stack dropped for a wrong checksum, over all
    // of its associations.
    static std::uint64_t bad_checksums();

    // Called by the private stack's output callback, under its lock.
    void output(std::span<const std::uint8_t> packet);

  private:
    explicit UsrsctpPeer(SctpConfig config);
    std::expected<void, Error> open();
    void receive_all();
    void flush_resets();
    [[nodiscard]] std::expected<void, Error> fail(std::string detail);

    SctpConfig config_;
    std::uintptr_t id_ = 0;
    struct ::socket* socket_ = nullptr;
    bool up_ = false;
    bool closed_ = false;
    std::optional<Error> failure_;
    Instant next_tick_{};
    bool driving_ = false;
    std::function<void(std::span<const std::uint8_t>)> output_;
    std::deque<std::vector<std::uint8_t>> transmits_;
    std::deque<SctpEvent> events_;
    std::vector<std::uint16_t> pending_resets_;
    std::vector<std::uint8_t> partial_;
    std::size_t partial_size_ = 0;
    std::uint16_t partial_stream_ = 0;
    std::uint32_t partial_ppid_ = 0;
};

}  // namespace zel::rtc::test
