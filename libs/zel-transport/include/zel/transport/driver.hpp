#pragma once
// The per-session WebRTC driver: the one task that owns the endpoint, the
// session's UDP sockets, its STUN bindings and its TURN relays. Its steps are plain calls so
// that tests can drive them on a virtual clock; `run` is the task body.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zel/rtc/endpoint.hpp"
#include "zel/transport/command.hpp"
#include "zel/transport/datagram_batch.hpp"
#include "zel/transport/event.hpp"
#include "zel/transport/limits.hpp"
#include "zel/transport/stun.hpp"
#include "zel/transport/turn.hpp"

namespace zel::transport {

// One datagram from a receive task: its sender, the local socket address it
// arrived on (as read back at binding), and exactly its bytes.
struct ReceivedDatagram {
    rtc::SocketAddr source;
    rtc::SocketAddr local;
    std::vector<std::uint8_t> data;
};

using CommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DriverCommand)>;
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DriverEvent)>;
using DatagramChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReceivedDatagram)>;

using UdpSocket = boost::asio::ip::udp::socket;
using SocketMap = std::map<rtc::SocketAddr, std::shared_ptr<UdpSocket>>;

// The monotonic clock of the driver; tests give a virtual one.
using NowFn = std::function<rtc::Instant()>;

inline constexpr std::size_t kCommandQueue = 256;
inline constexpr std::size_t kDatagramQueue = 4096;
inline constexpr std::chrono::seconds kEndedWait{5};

struct DriverSettings {
    TransportLimits limits;
    std::chrono::nanoseconds gathering_timeout = std::chrono::seconds(3);
    std::chrono::nanoseconds ice_disconnect_timeout = std::chrono::seconds(15);
    // Direction of the video media of an offer of our own; none: no video.
    std::optional<rtc::Direction> video = rtc::Direction::SendOnly;
    // Set when no ICE server is configured: gathering is then complete at once.
    bool gathering_active = false;
    Fingerprint local_fingerprint{};
};

struct StunBinding {
    rtc::Instant next_send{};
    rtc::SocketAddr local;
    rtc::SocketAddr server;
    stun::TransactionId transaction_id{};
    std::uint32_t attempts = 0;
    bool done = false;
};

class Driver {
  public:
    Driver(std::unique_ptr<rtc::Endpoint> endpoint, SocketMap sockets, DriverSettings settings,
           std::shared_ptr<EventChannel> events, NowFn now);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The task body: serves commands, datagrams and its timer until the
    // endpoint is gone, then sends the one Ended and releases the sockets.
    boost::asio::awaitable<void> run(std::shared_ptr<CommandChannel> commands,
                                     std::shared_ptr<DatagramChannel> datagrams);

    // One step each, as the loop calls them.
    void handle_command(DriverCommand command);
    void handle_datagram(const ReceivedDatagram& datagram);
    // One datagram and the ones queued behind it, up to a bound, each
    // followed by its pump: acknowledged together, their answers sent and
    // their events delivered together at the end.
    void serve_datagram_batch(DatagramChannel& datagrams, const ReceivedDatagram& first);
    void handle_timeout();
    // Drains the endpoint; gives its next timeout, or none once it failed.
    [[nodiscard]] std::optional<rtc::Instant> pump_outputs();
    void check_gathering_complete();
    [[nodiscard]] std::optional<rtc::Instant> next_deadline() const;
    // The endpoint's timeout and the driver's own deadlines, earliest first.
    [[nodiscard]] std::optional<rtc::Instant> timer(
        std::optional<rtc::Instant> endpoint_timeout) const;
    void commands_closed();
    static void drop_queued_commands(CommandChannel& commands);

    bool alive() const { return alive_; }
    const std::optional<CloseReason>& close_reason() const { return close_reason_; }
    bool bound() const { return bound_; }
    const std::vector<StunBinding>& stun_bindings() const { return stun_bindings_; }
    const std::vector<TurnRelay>& relays() const { return relays_; }
    const DriverStats& stats() const { return stats_; }
    // The reason Ended carries: the recorded one, else "motor WebRTC encerrado".
    CloseReason final_reason() const;
    // Closes every socket: the receive tasks end with the driver.
    void release_sockets();

  private:
    enum class OfferState { None, Offered, Negotiated };

    // Closing and routing (driver.cpp).
    void close_driver(CloseReason reason);
    void disconnect_endpoint();
    void fail_driver(const TransportError& error);
    void endpoint_failed(const rtc::Error& error);
    void feed_endpoint(const rtc::SocketAddr& source, const rtc::SocketAddr& destination,
                       std::span<const std::uint8_t> bytes, rtc::Instant now);

    // Events (driver_events.cpp).
    void emit_event(DriverEvent event);
    void offer_event(DriverEvent event);
    // The events of a batch of datagrams wait in `staged_` and reach the
    // session together at its end: one wake-up for the batch.
    void deliver_staged_events();
    void queue_or_dispatch_event(DriverEvent event);
    void drop_held_events();
    void check_fingerprint_binding();
    void handle_endpoint_event(rtc::Event& event, rtc::Instant now);
    void on_channel_open(const rtc::event::ChannelOpen& open);
    void on_channel_data(rtc::event::ChannelData& data);
    void on_channel_close(const rtc::event::ChannelClose& close);
    void on_media(rtc::event::MediaData& media);
    void on_peer_stats(const rtc::event::PeerStats& report);

    // Output (driver_output.cpp). The pump's datagrams wait in `outgoing_`
    // and go out together when the pump ends or the batch is full.
    void queue_transmit(rtc::Transmit transmit);
    void send_queued_transmits();
    void send_datagram(const rtc::SocketAddr& local, const rtc::SocketAddr& destination,
                       std::span<const std::uint8_t> bytes, bool log_failure);

    // Gathering (driver_gathering.cpp).
    void start_gathering(const std::vector<ResolvedIceServer>& servers);
    void turn_and_stun_timeouts(rtc::Instant now);
    void add_gathered_candidate(const rtc::LocalCandidateSpec& spec);

    // The TURN relays (driver_relay.cpp).
    void start_relay(const rtc::SocketAddr& local, const ResolvedIceServer& server, rtc::Instant now);
    void send_relay_transmits(const std::vector<RelayTransmit>& transmits);
    // A transmit whose source is a relayed address; false when none is.
    [[nodiscard]] bool relay_transmit(const rtc::Transmit& transmit);
    // Traffic of a relay's server on its local socket; false when it is none.
    [[nodiscard]] bool relay_datagram(const ReceivedDatagram& datagram, rtc::Instant now);
    void relay_timeouts(rtc::Instant now, bool deadline_passed);
    bool relay_allocating() const;
    [[nodiscard]] std::optional<rtc::Instant> relay_deadline() const;
    void delete_relays();

    // Commands (driver_commands.cpp).
    [[nodiscard]] std::expected<std::string, TransportError> create_offer();
    [[nodiscard]] std::expected<std::string, TransportError> accept_offer(const std::string& sdp);
    [[nodiscard]] std::expected<void, TransportError> apply_answer(const std::string& sdp);
    [[nodiscard]] std::expected<void, TransportError> add_remote_candidate(std::string_view text);
    [[nodiscard]] std::expected<void, TransportError> bind_fingerprint(
        const Fingerprint& fingerprint);
    [[nodiscard]] std::expected<void, TransportError> send_on_channel(
        ChannelKind kind, std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::expected<void, TransportError> send_video_frame(
        std::uint64_t pts, std::span<const std::uint8_t> data);
    [[nodiscard]] std::expected<void, TransportError> request_keyframe();
    [[nodiscard]] std::expected<void, TransportError> remote_sdp_applied(
        const Fingerprint& fingerprint);

    std::unique_ptr<rtc::Endpoint> endpoint_;
    SocketMap sockets_;
    DatagramBatch outgoing_;
    DriverSettings settings_;
    std::shared_ptr<EventChannel> events_;
    NowFn now_;
    bool staging_ = false;
    std::vector<DriverEvent> staged_;

    std::optional<CloseReason> close_reason_;
    bool alive_ = true;
    bool disconnect_requested_ = false;
    bool commands_closed_ = false;
    std::vector<StunBinding> stun_bindings_;
    std::vector<TurnRelay> relays_;
    bool gathering_active_ = false;
    bool gathering_reported_ = false;
    std::optional<rtc::Instant> gathering_deadline_;
    std::optional<rtc::Instant> ice_disconnected_since_;

    OfferState offer_state_ = OfferState::None;
    std::optional<rtc::PendingOffer> pending_offer_;
    std::optional<rtc::Mid> video_mid_;
    rtc::Direction video_direction_ = rtc::Direction::Inactive;
    std::size_t remote_candidates_ = 0;

    std::optional<Fingerprint> expected_fingerprint_;
    std::optional<Fingerprint> remote_fingerprint_;
    bool dtls_connected_ = false;
    bool bound_ = false;
    std::deque<DriverEvent> held_events_;
    std::size_t held_bytes_ = 0;  // channel and media bytes in held_events_
    std::map<rtc::ChannelId, ChannelKind> channels_;

    DriverStats stats_;
    std::optional<rtc::Instant> previous_report_;
    std::uint64_t previous_tx_ = 0;
    std::uint64_t previous_rx_ = 0;
};

}  // namespace zel::transport
