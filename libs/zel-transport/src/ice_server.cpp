#include "zel/transport/ice_server.hpp"

#include <fmt/format.h>

#include "zel/base/debug_text.hpp"

namespace zel::transport {

std::string debug_text(const IceServer& server) {
    std::string out = "IceServer { urls: [";
    for (std::size_t i = 0; i < server.urls.size(); ++i) {
        if (i)
            out += ", ";
        base::append_debug_quoted(out, server.urls[i]);
    }
    out += "], username: ";
    out += server.username ? "Some(" + base::debug_quoted(*server.username) + ")" : "None";
    out += ", credential: ";
    out += server.credential ? "Some(<redacted>)" : "None";
    out += " }";
    return out;
}

// The reader of zel-url follows the same rules in the same order; only the
// error becomes the transport's.
std::expected<IceUrl, TransportError> parse_ice_url(std::string_view text) {
    auto parsed = url::parse_ice_url(text);
    if (!parsed)
        return std::unexpected(TransportError::config(
            fmt::format("URL ICE inválida ({}): {}", url::to_text(parsed.error()), text)));
    return std::move(*parsed);
}

bool validate_ice_url(std::string_view text) {
    return url::parse_ice_url(text).has_value();
}

}  // namespace zel::transport
