#pragma once
// One TURN relay of a session: a TURN-over-UDP client with one server,
// driven by the driver's clock and datagrams. It allocates with long-term
// credentials, installs a permission per peer IP before sending to it
// (holding up to 64 sends meanwhile), passes data between the peer and the
// endpoint, gives up when the gathering deadline passes first, and deletes
// the allocation when the driver ends. A failed relay is never retried.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/proto/secret.hpp"
#include "zel/rtc/address.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/turn_client.hpp"

namespace zel::transport {

inline constexpr std::size_t kMaxPendingSends = 64;
// The relay's timer is never armed closer than this.
inline constexpr std::chrono::milliseconds kRelayTimerFloor{1};

enum class RelayState : std::uint8_t { Pending = 0, Allocated = 1, Closed = 2 };

// A datagram the relay wants sent: from its local address to the server.
using RelayTransmit = rtc::turn::Transmit;

// What one step of a relay gives the driver.
struct RelayOutput {
    std::vector<RelayTransmit> transmits;
    std::vector<rtc::turn::PeerData> peer_data;
    std::optional<rtc::SocketAddr> relayed;  // newly obtained, once
};

class TurnRelay;

// Creates the relay and starts the allocation; gives its first datagrams.
[[nodiscard]] std::pair<TurnRelay, std::vector<RelayTransmit>> turn_client_new(
    rtc::SocketAddr local, rtc::SocketAddr server, std::string_view username,
    const proto::SecretText& credential, rtc::Instant now, rtc::RandomSource random = {});
// The poll step: the client's timer, its datagrams and its events.
void turn_allocation_event(TurnRelay& relay, rtc::Instant now, RelayOutput& out);
// A datagram from the relay's server that arrived on its local address.
[[nodiscard]] RelayOutput turn_incoming(TurnRelay& relay, std::span<const std::uint8_t> bytes,
                                        rtc::Instant now);
// The driver's timer step, with whether its gathering deadline has passed.
[[nodiscard]] std::vector<RelayTransmit> turn_allocation_deadline(TurnRelay& relay,
                                                                  rtc::Instant now,
                                                                  bool deadline_passed);
// Data from the endpoint to `peer` through the relay.
[[nodiscard]] std::vector<RelayTransmit> turn_send_to(TurnRelay& relay, const rtc::SocketAddr& peer,
                                                      std::span<const std::uint8_t> bytes,
                                                      rtc::Instant now);
void turn_protocol_send(TurnRelay& relay, const rtc::SocketAddr& peer,
                        std::span<const std::uint8_t> bytes, rtc::Instant now, RelayOutput& out);
// Releases the allocation (a relay that never got one sends nothing).
[[nodiscard]] std::vector<RelayTransmit> turn_client_delete(TurnRelay& relay, rtc::Instant now);

class TurnRelay {
  public:
    TurnRelay(TurnRelay&&) noexcept = default;
    TurnRelay& operator=(TurnRelay&&) noexcept = default;

    RelayState state() const { return state_; }
    const rtc::SocketAddr& local_address() const { return local_; }
    const rtc::SocketAddr& server_address() const { return server_; }
    const std::optional<rtc::SocketAddr>& relayed_address() const { return relayed_; }
    const std::optional<rtc::Instant>& next_timeout() const { return next_timeout_; }
    std::size_t pending_sends() const { return pending_.size(); }

  private:
    struct PendingSend {
        rtc::SocketAddr peer;
        std::vector<std::uint8_t> bytes;
    };

    TurnRelay(rtc::turn::Config config, rtc::Instant now);
    rtc::Duration clock(rtc::Instant now) const;

    friend std::pair<TurnRelay, std::vector<RelayTransmit>> turn_client_new(
        rtc::SocketAddr, rtc::SocketAddr, std::string_view, const proto::SecretText&, rtc::Instant,
        rtc::RandomSource);
    friend void turn_allocation_event(TurnRelay&, rtc::Instant, RelayOutput&);
    friend RelayOutput turn_incoming(TurnRelay&, std::span<const std::uint8_t>, rtc::Instant);
    friend std::vector<RelayTransmit> turn_allocation_deadline(TurnRelay&, rtc::Instant, bool);
    friend std::vector<RelayTransmit> turn_send_to(TurnRelay&, const rtc::SocketAddr&,
                                                   std::span<const std::uint8_t>, rtc::Instant);
    friend void turn_protocol_send(TurnRelay&, const rtc::SocketAddr&,
                                   std::span<const std::uint8_t>, rtc::Instant, RelayOutput&);
    friend std::vector<RelayTransmit> turn_client_delete(TurnRelay&, rtc::Instant);

    rtc::turn::Client client_;
    std::deque<PendingSend> pending_;
    rtc::Instant created_;
    std::optional<rtc::Instant> next_timeout_;
    rtc::SocketAddr local_;
    rtc::SocketAddr server_;
    std::optional<rtc::SocketAddr> relayed_;
    RelayState state_ = RelayState::Pending;
};

}  // namespace zel::transport
