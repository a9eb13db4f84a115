#pragma once
// What a session hands to the media transport when it builds one, and the
// port that builds it. The media transport library provides the real
// factory; tests script their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/agent_core/transport.hpp"
#include "zel/agent_core/turn.hpp"
#include "zel/proto/config.hpp"
#include "zel/proto/secret.hpp"
#include "zel/url/ip_address.hpp"

namespace zel::agent_core {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<proto::SecretText> credential;
    std::string source;  // where the URLs came from, "network.ice_servers[0].urls"
};

struct TransportLimits {
    std::size_t max_ctl_message = 65536;
    std::size_t max_bulk_message = 262144;
    std::size_t max_access_unit = 4194304;
    std::size_t max_sdp = 65536;
    std::size_t max_candidate_bytes = 1024;
    std::size_t max_remote_candidates = 64;
    std::size_t max_events = 4096;
    std::size_t max_pending_events = 1024;
};

struct TransportConfig {
    std::optional<std::uint64_t> initial_bitrate;
    std::vector<url::IpAddress> host_ips;
    std::vector<IceServer> ice_servers;
    std::chrono::nanoseconds gathering_timeout = std::chrono::seconds(3);
    std::chrono::nanoseconds ice_disconnect_limit = std::chrono::seconds(15);
    std::chrono::nanoseconds stats_interval = std::chrono::seconds(1);
    TransportLimits limits;
    bool force_relay = false;
    // Direction of the video section of an offer of the transport's own; the
    // session never asks for one.
    std::uint8_t offer_video = 0;
};

class TransportFactory {
  public:
    virtual ~TransportFactory() = default;
    // Checks the configuration and starts the transport's tasks; waits for
    // no network traffic.
    [[nodiscard]] virtual std::expected<std::unique_ptr<TransportHandle>, TransportError> start(
        TransportConfig config) = 0;
};

// The configured servers, then the granted ones, in order, each with only
// the URLs the transport takes: a URL it cannot parse, or a "turn:" URL of
// a server without both a user name and a credential, is left out with a
// warning, and a server left without URLs is dropped. Each keeps the name
// of the member it came from.
std::vector<IceServer> build_ice_servers(const std::vector<proto::IceServerCfg>& configured,
                                         const std::vector<GrantedServer>& granted);
// The URLs of one granted server that the session passes on.
std::vector<std::string> keep_granted_urls(const GrantedServer& server);

}  // namespace zel::agent_core
