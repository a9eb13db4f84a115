#pragma once
// ICE servers as the transport receives them, and the reader of their URLs:
// stun:host[:port] and turn:host[:port][?transport=udp], port 3478 when none
// is given; a turn URL always means TURN over UDP.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/proto/secret.hpp"
#include "zel/transport/error.hpp"
#include "zel/url/ice_url.hpp"

namespace zel::transport {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;          // required for a turn URL
    std::optional<proto::SecretText> credential;  // required for a turn URL
    std::string source;  // where the URLs came from, named in lookup errors
};

// IceServer { urls: ["stun:a"], username: Some("u"), credential: Some(<redacted>) }:
// the credential never shows.
std::string debug_text(const IceServer& server);

using IceKind = url::IceKind;
using IceUrl = url::IceUrl;
inline constexpr std::uint16_t kDefaultIcePort = url::kDefaultIcePort;

// Config "URL ICE inválida (<reason>): <url>" for a URL the transport refuses.
[[nodiscard]] std::expected<IceUrl, TransportError> parse_ice_url(std::string_view text);

// Whether parse_ice_url accepts the URL.
[[nodiscard]] bool validate_ice_url(std::string_view text);

}  // namespace zel::transport
