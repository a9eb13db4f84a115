#pragma once
// The signalling client: one WebSocket over TLS to the signalling service,
// kept alive and reconnected by one driver task. The agent sends through a
// 64-text outbound queue and receives F5Events from a 256-event queue.
//
//     auto client = f5_client_spawn(executor, config, auth);
//     co_await client->send(proto::Message{...});
//     while (auto event = co_await client->recv()) { ... }
//     co_await client->shutdown();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zel/agent_net/backoff.hpp"
#include "zel/agent_net/f4.hpp"
#include "zel/agent_net/net_error.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/proto/f5.hpp"
#include "zel/proto/secret.hpp"
#include "zel/url/url.hpp"

namespace zel::agent_net {

inline constexpr std::string_view kF5Subprotocol = "kesto.f5.v1";
inline constexpr std::size_t kF5OutboundCapacity = 64;
inline constexpr std::size_t kF5EventCapacity = 256;

struct F5Config {
    url::Url url;
    TlsOptions tls;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds ping_interval = std::chrono::seconds(20);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(45);
    BackoffPolicy backoff = kStandardBackoff;
    std::chrono::nanoseconds stable_after = std::chrono::seconds(30);
    std::uint64_t max_message = 278528;
    std::uint64_t protocol_version = 1;
    bool reconnect = true;
    bool stop_after_session_end = false;
};

// Config with its fixed reason when the settings are unusable.
[[nodiscard]] std::expected<void, NetError> check_f5_settings(const F5Config& config);

// A device token for one connection attempt; zeroed on release.
struct DeviceToken {
    proto::SecretText access_token;
    bool restricted = false;
};

// What every attempt needs to obtain a fresh device token: device
// authentication against the device API.
struct DeviceAuthContext {
    std::function<boost::asio::awaitable<std::expected<DeviceToken, NetError>>()> fetch_token;
};

// Device authentication against the device API with the device's key: a
// challenge, a signed proof and a token, afresh for every attempt.
DeviceAuthContext device_auth_context(std::shared_ptr<const F4Client> client,
                                      std::shared_ptr<const crypto::Ed25519SigningKey> key);

struct F5Disconnect {
    enum class Kind : std::uint8_t {
        Closed,
        HeartbeatTimeout,
        MessageTooLarge,
        ProtocolViolation,
        Transport,
        ConnectFailed,
        Shutdown,
    };
    Kind kind = Kind::Shutdown;
    std::uint16_t code = 0;         // Closed
    std::string text;               // ProtocolViolation, Transport
    std::optional<NetError> error;  // ConnectFailed

    static F5Disconnect closed(std::uint16_t c) { return {Kind::Closed, c, {}, {}}; }
    static F5Disconnect heartbeat_timeout() { return {Kind::HeartbeatTimeout, 0, {}, {}}; }
    static F5Disconnect message_too_large() { return {Kind::MessageTooLarge, 0, {}, {}}; }
    static F5Disconnect protocol_violation(std::string t) {
        return {Kind::ProtocolViolation, 0, std::move(t), {}};
    }
    static F5Disconnect transport(std::string t) { return {Kind::Transport, 0, std::move(t), {}}; }
    static F5Disconnect connect_failed(NetError e) {
        return {Kind::ConnectFailed, 0, {}, std::move(e)};
    }
    static F5Disconnect shutdown() { return {Kind::Shutdown, 0, {}, {}}; }
    friend bool operator==(const F5Disconnect&, const F5Disconnect&) = default;
};

// Closed(4000), HeartbeatTimeout, ProtocolViolation("quadro binário"), ...
std::string debug_text(const F5Disconnect& reason);

struct F5Connected {
    std::uint64_t protocol_version = 0;
    friend bool operator==(const F5Connected&, const F5Connected&) = default;
};
struct F5Stopped {
    friend bool operator==(const F5Stopped&, const F5Stopped&) = default;
};
using F5Event = std::variant<F5Connected, proto::Message, F5Disconnect, F5Stopped>;

namespace detail {
struct F5Shared;
}

class F5Client {
  public:
    explicit F5Client(std::shared_ptr<detail::F5Shared> shared);
    F5Client(F5Client&&) noexcept;
    F5Client& operator=(F5Client&&) noexcept;
    // Dropping the handle stops the driver as a shutdown does.
    ~F5Client();

    // Encodes and queues one message; waits for room while 64 are queued.
    // TooLarge, Protocol (the codec's refusal) or Closed(1000) once the
    // driver has ended. Success means queued, not sent.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, NetError>> send(const proto::Message& message);
    // The next event; nothing once Stopped has been taken. A cancelled
    // receive loses no event.
    boost::asio::awaitable<std::optional<F5Event>> recv();
    // Stops the driver and waits for its end; the handle is spent after it.
    boost::asio::awaitable<void> shutdown();

    std::uint64_t max_message() const;

  private:
    std::shared_ptr<detail::F5Shared> shared_;
};

// Checks the settings, creates the queues and starts the driver task on
// `executor`.
[[nodiscard]] std::expected<F5Client, NetError> f5_client_spawn(boost::asio::any_io_executor executor,
                                                  F5Config config, DeviceAuthContext auth);

// The driver's decisions, apart from the socket and the clock.
namespace f5_rules {
// After a connection ended: stop for good?
bool stop_after_connection(const F5Config& config, const F5Disconnect& reason,
                           bool session_end_seen);
// After a failed attempt: stop for good?
bool stop_after_failed_attempt(const F5Config& config, const NetError& error);
// The attempt counter once a connection of `lasted` has ended.
std::uint32_t counter_after_connection(const F5Config& config, std::uint32_t attempts,
                                       std::chrono::nanoseconds lasted);
// At a keep-alive tick: has the link been silent for too long?
bool idle_expired(const F5Config& config, std::chrono::nanoseconds silent_for);
// The wait before the next attempt after a failed one: the server's retry
// delay, if any, then the back-off delay (saturating).
std::chrono::nanoseconds rate_limit_wait(const NetError& error);
}  // namespace f5_rules

}  // namespace zel::agent_net
