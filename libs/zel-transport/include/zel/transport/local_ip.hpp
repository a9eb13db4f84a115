#pragma once
// The machine's outgoing IPv4 address, for a session with no configured
// local address.

#include <expected>

#include "zel/rtc/address.hpp"
#include "zel/transport/error.hpp"

namespace zel::transport {

// The address the system would use towards the public IPv4 internet: a UDP
// socket connected to 192.0.2.1:9 (documentation block, discard port) and
// read back; connecting sends nothing. Io for a socket failure (no route
// included), Config "sem rota padrão para descobrir o IP local" when the
// system names no address.
[[nodiscard]] std::expected<rtc::IpAddr, TransportError> discover_local_ip();

// The same against another target; tests aim it at the loopback.
[[nodiscard]] std::expected<rtc::IpAddr, TransportError> discover_local_ip_towards(
    const rtc::SocketAddr& target);

}  // namespace zel::transport
