#pragma once
// ICE server URLs as the media transport accepts them: stun:host[:port] and
// turn:host[:port][?transport=udp]. These are read by their own rule, not as
// generic URLs: the host is taken as written (no case folding, no name
// check), the scheme is compared exactly and "turns:" is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zel::url {

inline constexpr std::uint16_t kDefaultIcePort = 3478;

enum class IceKind { Stun, Turn };

struct IceUrl {
    IceKind kind;
    std::string host;  // name or IP text, without brackets; may be empty
    std::uint16_t port;

    friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

enum class [[nodiscard]] IceUrlError {
    NoScheme,
    HostPort,
    StunWithQuery,
    TurnNotUdp,
    TurnsUnsupported,
    UnknownScheme,
};

// The reason text: "sem esquema", "host/porta", ...
std::string_view to_text(const IceUrlError& error);

[[nodiscard]] std::expected<IceUrl, IceUrlError> parse_ice_url(std::string_view text);

inline bool validate_ice_url(std::string_view text) {
    return parse_ice_url(text).has_value();
}

}  // namespace zel::url
