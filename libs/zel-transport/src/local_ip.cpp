#include "zel/transport/local_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zel/transport/socket_address.hpp"

namespace zel::transport {

namespace asio = boost::asio;

std::expected<rtc::IpAddr, TransportError> discover_local_ip() {
    return discover_local_ip_towards(rtc::SocketAddr{rtc::IpAddr::v4(192, 0, 2, 1), 9});
}

std::expected<rtc::IpAddr, TransportError> discover_local_ip_towards(
    const rtc::SocketAddr& target) {
    // A socket of its own context: nothing waits on it, and it closes on
    // every way out.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    const auto any = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    socket.open(any.protocol(), ec);
    if (!ec)
        socket.bind(any, ec);
    if (!ec)
        socket.connect(to_asio(target), ec);
    asio::ip::udp::endpoint local;
    if (!ec)
        local = socket.local_endpoint(ec);
    if (ec)
        return std::unexpected(TransportError::from_io(ec));
    if (local.address().is_unspecified())
        return std::unexpected(TransportError::config("sem rota padrão para descobrir o IP local"));
    return from_asio(local.address());
}

}  // namespace zel::transport
