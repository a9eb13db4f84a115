#pragma once
// The TURN-credential service's grant: relay and STUN servers with their
// long-term credentials and the moment those expire.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/agent_net/net_error.hpp"
#include "zel/proto/secret.hpp"

namespace zel::agent_net {

struct TurnServer {
    std::vector<std::string> urls;                // 1 to 16, each "stun:", "turn:" or "turns:"
    std::optional<std::string> username;          // at most 512 bytes
    std::optional<proto::SecretText> credential;  // at most 512 bytes; zeroed on release
};

struct TurnGrant {
    std::vector<TurnServer> servers;  // 1 to 16, in the order received
    std::uint64_t expires_at = 0;     // Unix seconds
};

// TurnServer { urls: [...], username: Some(<redacted>), credential: None }
std::string debug_form(const TurnServer& server);

// The body of a 200 answer; Protocol("F7: ...") on the first fault.
[[nodiscard]] std::expected<TurnGrant, NetError> validate_turn_grant(std::span<const std::uint8_t> body);

// "2026-03-01T08:05:09Z" (optionally with a fraction) as Unix seconds.
[[nodiscard]] std::optional<std::uint64_t> parse_grant_expiry(std::string_view text);

}  // namespace zel::agent_net
