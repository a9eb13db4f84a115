#pragma once
// The agent context: what the agent loop and every session share, read-only,
// for the whole run. The host mode builds it once.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zel/agent_core/ports.hpp"
#include "zel/agent_core/turn.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/crypto/random.hpp"
#include "zel/proto/config.hpp"
#include "zel/url/ip_address.hpp"

namespace zel::agent_core {

class TrustStore;

// The paired device. Prints as DeviceIdentity { device_id: "<base64url>" }.
struct DeviceIdentity {
    std::array<std::uint8_t, 16> device_id{};
    std::array<std::uint8_t, 16> tenant_id{};
    std::optional<std::string> tenant_display;
    crypto::Ed25519SigningKey signing_key;
};
std::string debug_form(const DeviceIdentity& identity);
std::ostream& operator<<(std::ostream& out, const DeviceIdentity& identity);

// Fixed durations; both host modes use exactly these values.
struct AgentSettings {
    std::chrono::nanoseconds turn_credential_wait = std::chrono::seconds(3);
    std::chrono::nanoseconds setup_limit = std::chrono::seconds(180);
    std::chrono::nanoseconds phase_limit = std::chrono::seconds(60);
    std::chrono::nanoseconds renew_lead_cap = std::chrono::seconds(120);
    std::chrono::nanoseconds tick = std::chrono::milliseconds(250);
    bool force_relay = false;
};

// What a Parvel session would need; neither host mode holds one. The
// access-code state joins it with the Parvel steps.
struct ParvelCodeState;
struct ParvelOffer {
    std::string public_id;
    std::shared_ptr<const crypto::Ed25519SigningKey> agent_key;
    // The access code of the offer; shared with every session made for it.
    std::shared_ptr<ParvelCodeState> code = nullptr;
};
std::string debug_form(const ParvelOffer& offer);

class TransportFactory;

struct AgentContext {
    std::string audience;
    std::vector<url::IpAddress> host_ips;
    // As configured; each session leaves out the URLs the transport would
    // refuse. The credential stays a zeroing secret.
    std::vector<proto::IceServerCfg> ice_servers;
    proto::LocalPolicy policy;
    // The TURN-credential service; both host modes leave it empty.
    std::shared_ptr<TurnCredentialsPort> turn;
    AgentSettings settings;
    std::shared_ptr<const DeviceIdentity> device;
    std::shared_ptr<Clock> clock;
    // Every random choice of the core (nonces, the run loop's fair start).
    std::shared_ptr<crypto::RandomSource> random = crypto::system_random_source();
    std::shared_ptr<ConsentPort> consent;
    std::shared_ptr<MediaPort> media;
    std::shared_ptr<TransportFactory> transports;
    std::shared_ptr<JournalPort> journal;
    std::shared_ptr<EpochMarksPort> marks;
    std::shared_ptr<TrustStore> trust;
    std::optional<ParvelOffer> parvel_offer;
};

}  // namespace zel::agent_core
