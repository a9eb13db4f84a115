#pragma once
// A TURN-over-UDP client (RFC 8656) with long-term credentials (RFC 8489
// section 9.2), sans-IO: datagrams and the caller's time go in; datagrams
// to send, events and the next wake-up come out. One client holds one
// allocation on one server. Time is a duration since an origin the caller
// picks (the relay uses its own creation instant); it must not go back.
//
// Requests are retransmitted on the caller's clock as RFC 8489 section
// 6.2.1 says for UDP (RTO 500 ms doubling, 7 sends, then 16 RTO). The
// allocation is refreshed before it expires, every permission before its
// 300 s run out, and the allocation is deleted by a Refresh of lifetime 0.
// Answers that do not match an open transaction, fail the integrity check
// or are malformed are ignored; the request keeps being retransmitted.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/rtc/address.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/stun.hpp"

namespace zel::rtc::turn {

// What TURN user names and passwords print as.
inline constexpr std::string_view kRedacted = "<redacted>";

// The long-term credentials for one server. Both parts are kept in holders
// that zero themselves; no text form shows them.
class Credentials {
  public:
    Credentials(std::string_view username, std::string_view password);

    std::string_view username() const;
    std::string_view password() const;

  private:
    crypto::SecureBytes username_;
    crypto::SecureBytes password_;
};

// "TurnCredentials { username: <redacted>, password: <redacted> }"
std::string debug_text(const Credentials& credentials);

struct Timings {
    Duration initial_rto = std::chrono::milliseconds(500);
    unsigned max_sends = 7;        // Rc
    unsigned last_wait_rtos = 16;  // Rm
    // Refresh this long before the allocation or a permission runs out
    // (half the lifetime when that is shorter).
    Duration refresh_margin = std::chrono::seconds(60);
    // A server that keeps answering 438 is given up after this many.
    unsigned max_stale_nonce_retries = 3;
};

struct Config {
    SocketAddr local;
    SocketAddr server;
    Credentials credentials;
    RandomSource random;  // transaction ids
    Timings timings{};
    std::size_t max_permissions = 128;
};

enum class ErrorKind {
    Timeout,            // no usable answer before the transaction ran out
    IntegrityViolated,  // only answers with a wrong or missing integrity came
    Unauthorized,       // 401 to a request that carried the credentials
    StaleNonce,         // 438 more often than allowed
    ServerError,        // any other error response: see code
    BadResponse,        // a success that lacks what it must carry
    Expired,            // the allocation ran out before a refresh succeeded
    NotAllocated,
    NoPermission,
    FamilyMismatch,  // peer of another address family than the relay
    TooLarge,
    TooManyPermissions,
    Closed,
    Random,  // the random source failed: no message with a guessable id
};

struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::Closed;
    std::uint16_t code = 0;  // the STUN error code for ServerError (and 401/438)

    bool operator==(const Error&) const = default;
};

// Fixed Portuguese text; never the server's reason phrase, never credentials.
std::string to_text(const Error& error);

enum class Transport : std::uint8_t { Udp = 17 };

struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> data;
};

struct AllocationCreated {
    Transport transport = Transport::Udp;
    SocketAddr relayed;
    std::optional<SocketAddr> mapped;  // XOR-MAPPED-ADDRESS, when the server sent it
    Duration lifetime{};
};
struct AllocationFailed {
    Error error;
};
struct AllocationRefreshed {
    Duration lifetime{};
};
// The allocation was lost after it had been created (refresh refused, it
// expired, or it was deleted). The client is closed.
struct AllocationEnded {
    std::optional<Error> error;  // none after a delete
};
struct PermissionCreated {
    IpAddr peer;
};
struct PermissionFailed {
    IpAddr peer;
    Error error;
};
using Event = std::variant<AllocationCreated, AllocationFailed, AllocationRefreshed,
                           AllocationEnded, PermissionCreated, PermissionFailed>;

struct WakeAt {
    Duration at{};
};
struct Closed {};
using PollResult = std::variant<WakeAt, Closed>;

// What one received datagram was.
struct Handled {};
struct Ignored {};
struct PeerData {
    SocketAddr peer;
    std::vector<std::uint8_t> data;
};
struct IcmpReport {
    SocketAddr peer;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
};
using Received = std::variant<Handled, Ignored, PeerData, IcmpReport>;

enum class State { Allocating, Allocated, Deleting, Closed };

class Client {
  public:
    // Starts the allocation: the first Allocate request is queued at once.
    Client(Config config, Duration now);

    // Runs the timers (retransmissions, refreshes, expiry); gives the next
    // wake-up, or Closed once the client has nothing more to do.
    PollResult poll(Duration now);
    [[nodiscard]] std::optional<Transmit> poll_transmit();
    [[nodiscard]] std::optional<Event> poll_event();

    // A datagram that arrived from `source` on the local `destination`.
    Received receive(std::span<const std::uint8_t> datagram, SocketAddr source,
                     SocketAddr destination, Duration now);

    bool has_permission(const IpAddr& peer) const;
    // Starts a CreatePermission for `peer` unless one exists or is on its way.
    [[nodiscard]] std::expected<void, Error> create_permission(const IpAddr& peer, Duration now);
    // A Send indication to `peer` through the relay.
    [[nodiscard]] std::expected<std::optional<Transmit>, Error> send_to(
        SocketAddr peer, std::span<const std::uint8_t> data, Duration now);
    // Refresh with lifetime 0; the client closes on its answer or timeout.
    void delete_allocation(Duration now);

    State state() const { return state_; }
    const SocketAddr& local_address() const { return config_.local; }
    const SocketAddr& server_address() const { return config_.server; }
    std::optional<SocketAddr> relayed_address() const { return relayed_; }

  private:
    enum class Purpose { Allocate, Refresh, Delete, Permission };

    struct Transaction {
        stun::TransactionId id{};
        Purpose purpose = Purpose::Allocate;
        std::optional<IpAddr> peer;  // Permission
        bool authenticated = false;
        bool discarded_integrity = false;
        std::vector<std::uint8_t> bytes;
        unsigned sends = 0;
        Duration rto{};
        Duration next{};
    };

    struct Permission {
        IpAddr peer;
        bool installed = false;
        Duration expires{};
        Duration refresh_at{};
        bool refreshing = false;
    };

    static std::uint16_t method_of(Purpose purpose);
    void start(Purpose purpose, std::optional<IpAddr> peer, Duration now);
    void send_now(Transaction& tx, Duration now);
    void on_response(Transaction tx, const stun::Message& m, Duration now);
    void on_success(const Transaction& tx, const stun::Message& m, Duration now);
    void on_error(const Transaction& tx, const Error& error, Duration now);
    void on_timeout(const Transaction& tx, Duration now);
    void fail_permission(const IpAddr& peer, const Error& error);
    void close_with(std::optional<Error> error);
    Received on_indication(const stun::Message& m);
    Permission* find_permission(const IpAddr& peer);
    const Permission* find_permission(const IpAddr& peer) const;
    Duration refresh_point(Duration now, Duration lifetime) const;
    [[nodiscard]] std::optional<stun::TransactionId> new_id();

    Config config_;
    State state_ = State::Allocating;
    std::string realm_;
    std::string nonce_;
    crypto::SecureBytes key_;  // MD5(username:realm:password), once challenged
    unsigned stale_nonce_count_ = 0;
    std::optional<SocketAddr> relayed_;
    Duration expires_{};
    Duration refresh_at_{};
    bool refreshing_ = false;
    std::vector<Transaction> transactions_;
    std::vector<Permission> permissions_;
    std::deque<Transmit> transmits_;
    std::deque<Event> events_;
};

}  // namespace zel::rtc::turn
