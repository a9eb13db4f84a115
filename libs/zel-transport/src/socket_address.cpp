#include "zel/transport/socket_address.hpp"

#include <algorithm>

namespace zel::transport {

namespace ip = boost::asio::ip;

ip::address to_asio(const rtc::IpAddr& a) {
    if (a.is_v4())
        return ip::address_v4(
            ip::address_v4::bytes_type{a.octets[0], a.octets[1], a.octets[2], a.octets[3]});
    ip::address_v6::bytes_type bytes;
    std::copy(a.octets.begin(), a.octets.end(), bytes.begin());
    return ip::address_v6(bytes);
}

ip::udp::endpoint to_asio(const rtc::SocketAddr& a) {
    return {to_asio(a.ip), a.port};
}

rtc::IpAddr from_asio(const ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return rtc::IpAddr::v4(b[0], b[1], b[2], b[3]);
    }
    const auto b = a.to_v6().to_bytes();
    std::array<std::uint8_t, 16> octets{};
    std::copy(b.begin(), b.end(), octets.begin());
    return rtc::IpAddr::v6(octets);
}

rtc::SocketAddr from_asio(const ip::udp::endpoint& e) {
    return {from_asio(e.address()), e.port()};
}

rtc::IpAddr from_url(const url::IpAddress& a) {
    if (a.is_v4()) {
        const auto o = a.v4_octets();
        return rtc::IpAddr::v4(o[0], o[1], o[2], o[3]);
    }
    return rtc::IpAddr::v6(a.bytes());
}

}  // namespace zel::transport
