#pragma once
// The session's end of one WebRTC transport: `spawn` checks the settings,
// builds the endpoint, binds the sockets and starts the transport's tasks;
// every other operation is one command to the driver and its reply.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zel/rtc/address.hpp"
#include "zel/rtc/sdp.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/ice_server.hpp"

namespace zel::transport {

struct TransportConfig {
    std::optional<std::uint64_t> initial_bitrate;
    std::vector<rtc::IpAddr> local_addrs;  // empty: the discovered outgoing address
    std::vector<IceServer> ice_servers;
    std::chrono::nanoseconds gathering_timeout = std::chrono::seconds(3);
    std::chrono::nanoseconds ice_disconnect_timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds stats_interval = std::chrono::seconds(1);
    TransportLimits limits;
    bool force_relay = false;
    // The video media of an offer of our own; none: no video.
    std::optional<rtc::Direction> video = rtc::Direction::SendOnly;
};

// One URL of a configured ICE server, with that server's credentials.
struct ParsedIceServer {
    IceUrl url;
    std::string username;
    proto::SecretText credential;
    std::string source;
};

class TransportHandle {
  public:
    // Waits for no network traffic. The transport's tasks run on a strand of
    // `executor`; `now` is the driver's monotonic clock.
    [[nodiscard]] static std::expected<std::unique_ptr<TransportHandle>, TransportError> spawn(
        boost::asio::any_io_executor executor, TransportConfig config, NowFn now = {});
    ~TransportHandle();
    TransportHandle(const TransportHandle&) = delete;
    TransportHandle& operator=(const TransportHandle&) = delete;

    const Fingerprint& local_fingerprint() const { return local_fingerprint_; }
    const TransportLimits& limits() const { return limits_; }

    // The next event; nothing once the driver has ended and the queue is
    // drained. A cancelled wait returns nothing and loses no event.
    boost::asio::awaitable<std::optional<DriverEvent>> next_event();
    // An event already queued, without waiting; nothing when none is, or
    // while a wait of `next_event` is still taking one (it comes first).
    [[nodiscard]] std::optional<DriverEvent> try_next_event();

    boost::asio::awaitable<std::expected<std::string, TransportError>> create_offer();
    boost::asio::awaitable<std::expected<std::string, TransportError>> accept_offer(std::string sdp);
    boost::asio::awaitable<std::expected<void, TransportError>> apply_answer(std::string sdp);
    boost::asio::awaitable<std::expected<void, TransportError>> add_remote_candidate(std::string candidate);
    boost::asio::awaitable<std::expected<std::optional<Fingerprint>, TransportError>> remote_fingerprint();
    boost::asio::awaitable<std::expected<void, TransportError>> bind_fingerprint(Fingerprint fingerprint);
    boost::asio::awaitable<std::expected<void, TransportError>> send_video(std::uint64_t pts_90khz,
                                                                           std::span<const std::uint8_t> data);
    boost::asio::awaitable<std::expected<void, TransportError>> send_on_channel(ChannelKind kind,
                                                                                std::vector<std::uint8_t> bytes);
    boost::asio::awaitable<std::expected<void, TransportError>> request_keyframe();
    boost::asio::awaitable<std::expected<DriverStats, TransportError>> stats();
    // Sends Close and waits for its acknowledgement; never fails.
    boost::asio::awaitable<void> close();

    struct CommandSender;

  private:
    TransportHandle() = default;
    template <class T, class Make>
    boost::asio::awaitable<ReplyResult<T>> request(Make make);

    std::shared_ptr<CommandSender> sender_;
    std::shared_ptr<CommandChannel> commands_;
    std::shared_ptr<EventChannel> events_;
    Fingerprint local_fingerprint_{};
    TransportLimits limits_;
    bool ended_ = false;  // Ended was the last event
    struct EventInbox;
    std::shared_ptr<EventInbox> inbox_;  // the one receive in flight and what it took
};

}  // namespace zel::transport
