#pragma once
// The canonical text of an https origin: the one rule for the agent API
// audience, the signalling audience and the operator objects.

#include <expected>
#include <string>
#include <string_view>

#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

// "https://host" or "https://host:port" (port 443 dropped), lower-cased;
// anything with a path, credentials, brackets, an empty or bad label or a
// bad port is InvalidAudience.
[[nodiscard]] std::expected<std::string, PairingError> canonical_https_origin(
    std::string_view text);

}  // namespace zel::identity
