#pragma once
// WebRTC data channels on an SCTP association: the establishment protocol
// (DATA_CHANNEL_OPEN and its ACK), the payload identifiers of string and
// binary messages, and closing by stream reset. Sans-IO: SCTP messages and
// resets go in; what to send and reset on SCTP, and channel events, come out.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/dtls.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/error.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc {

namespace ppid {
constexpr std::uint32_t dcep = 50;
constexpr std::uint32_t string = 51;
constexpr std::uint32_t string_partial = 52;  // deprecated, read as string
constexpr std::uint32_t binary_partial = 54;  // deprecated, read as binary
constexpr std::uint32_t binary = 53;
constexpr std::uint32_t string_empty = 56;
constexpr std::uint32_t binary_empty = 57;
}  // namespace ppid

enum class DcepChannelType : std::uint8_t {
    Reliable = 0x00,
    ReliableUnordered = 0x80,
    PartialReliableRexmit = 0x01,
    PartialReliableRexmitUnordered = 0x81,
    PartialReliableTimed = 0x02,
    PartialReliableTimedUnordered = 0x82,
};

struct DcepOpen {
    DcepChannelType type = DcepChannelType::Reliable;
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0;  // retransmissions or milliseconds
    std::string label;
    std::string protocol;
};
struct DcepAck {};
using DcepMessage = std::variant<DcepOpen, DcepAck>;

enum class [[nodiscard]] DcepError{Empty, UnknownType, Truncated, UnknownChannelType,
                                   TrailingBytes};
std::string to_text(DcepError error);

[[nodiscard]] std::expected<DcepMessage, DcepError> parse_dcep(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_dcep(const DcepMessage& message);

ChannelConfig channel_config(const DcepOpen& open);
DcepOpen dcep_open(const ChannelConfig& config);

// What the channels ask of SCTP.
class SctpPort {
  public:
    virtual ~SctpPort() = default;
    [[nodiscard]] virtual std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                                          std::span<const std::uint8_t> data,
                                                          const SctpSendOptions& options) = 0;
    // Our outgoing side. A stream the peer reset is reset our way by SCTP
    // itself, with its answer: it is not asked for here.
    virtual void reset_stream(std::uint16_t stream) = 0;
};

struct DataChannelLimits {
    std::size_t max_channels = 1024;
    std::uint16_t streams = 1024;  // stream identifiers below this
    std::size_t max_events = 4096;
    // Bytes the channels the peer opened again may send, together, before
    // our resets of their streams are done and the owner took them; beyond,
    // the channel that sent them is refused.
    std::size_t max_reopen_bytes = 1048576;
};

class DataChannels {
  public:
    explicit DataChannels(DataChannelLimits limits = {}) : limits_(limits) {}

    // A channel of ours, opened once the association is up. Its identifier
    // is the endpoint's handle, not the stream.
    // With the port when the association is already up.
    [[nodiscard]] std::expected<ChannelId, Error> add(ChannelConfig config, SctpPort* port);
    // The DTLS client takes even streams, the server odd ones.
    void set_role(DtlsRole role) { role_ = role; }

    void association_up(SctpPort& port);
    // Every channel is closed.
    void association_down();
    void handle_message(SctpPort& port, sctp_event::Message message);
    void handle_incoming_reset(SctpPort& port, std::span<const std::uint16_t> streams);
    // A channel the peer opened on one of these streams meanwhile opens now.
    void handle_outgoing_reset(SctpPort& port, std::span<const std::uint16_t> streams);

    [[nodiscard]] std::expected<bool, Error> write(SctpPort& port, ChannelId id, bool binary,
                                                   std::span<const std::uint8_t> data);
    [[nodiscard]] std::expected<void, Error> close(SctpPort& port, ChannelId id);

    [[nodiscard]] std::optional<ChannelConfig> config(ChannelId id) const;
    // What a reopened channel sent while our reset ran is handed on here, as
    // the owner takes the events before it (through the port of the last
    // call, for the acknowledgements it may need).
    [[nodiscard]] std::optional<Event> poll_event();
    std::size_t open_count() const { return channels_.size(); }
    // Events waiting, counting what still waits to be handled: an owner that
    // stops taking input at a bound keeps both within it. Nothing is dropped
    // past `max_events`: what comes in then waits, in order, and is handled
    // as the owner takes events (a reset's closes may pass the bound).
    std::size_t pending_events() const { return events_.size() + waiting_.size(); }

  private:
    struct Channel {
        ChannelConfig config;
        std::optional<std::uint16_t> stream;  // none until opened
        bool open = false;
        bool acked = false;
    };
    // A stream being reset both ways; not reusable until both are done.
    struct Closing {
        bool incoming = false;
        bool outgoing = false;
        // Once the peer's side is reset it may open the stream again before
        // ours is: its open and what follows wait here, in order.
        std::vector<sctp_event::Message> reopened;
        std::size_t reopened_bytes = 0;
        bool refused = false;  // it sent more than we hold
    };
    [[nodiscard]] std::optional<std::uint16_t> free_stream() const;
    void open_local(SctpPort& port, ChannelId id, Channel& c);
    void end_channel(SctpPort& port, ChannelId id, bool incoming_done);
    // A message on a stream still being reset; true when it was kept.
    [[nodiscard]] bool hold_reopened(Closing& c, sctp_event::Message& m);
    // `ahead`: messages this reset already put in front of what waits.
    void closed_both_ways(SctpPort& port, std::map<std::uint16_t, Closing>::iterator c,
                          std::size_t& ahead);
    void take_message(SctpPort& port, sctp_event::Message m);
    void incoming_reset(SctpPort& port, std::span<const std::uint16_t> streams);
    void outgoing_reset(SctpPort& port, std::span<const std::uint16_t> streams);
    // Handles what waits until one gave an event, or (when `all`) until none
    // waits or the events reach their bound.
    void replay(SctpPort& port, bool all);
    void forget_reopened(Closing& c);
    [[nodiscard]] std::optional<ChannelId> fresh_id() const;
    void push(Event e);

    DataChannelLimits limits_;
    DtlsRole role_ = DtlsRole::Client;
    bool up_ = false;
    ChannelId next_id_ = 0;
    std::map<ChannelId, Channel> channels_;
    std::map<std::uint16_t, ChannelId> streams_;
    std::map<std::uint16_t, Closing> closing_;
    std::deque<Event> events_;
    // Messages of channels opened again, once our resets were done, what
    // came while the events were at their bound, and whatever came after
    // them, resets included: handled in order as the owner drains events.
    struct Waiting {
        enum class Kind : std::uint8_t { Message, IncomingReset, OutgoingReset };
        Kind kind = Kind::Message;
        sctp_event::Message message;
        std::vector<std::uint16_t> streams;  // of a reset
        std::size_t counted = 0;             // of reopen_bytes_
    };
    std::deque<Waiting> waiting_;
    std::size_t reopen_bytes_ = 0;  // held for reopened channels, in all
    SctpPort* port_ = nullptr;      // of the last call, while up
};

}  // namespace zel::rtc
