#pragma once
// Between the endpoint's address values and the sockets' endpoints.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zel/rtc/address.hpp"
#include "zel/url/ip_address.hpp"

namespace zel::transport {

boost::asio::ip::address to_asio(const rtc::IpAddr& ip);
boost::asio::ip::udp::endpoint to_asio(const rtc::SocketAddr& address);
// An IPv6 address keeps its 16 bytes (no unmapping); flow info and scope
// are dropped.
rtc::IpAddr from_asio(const boost::asio::ip::address& ip);
rtc::SocketAddr from_asio(const boost::asio::ip::udp::endpoint& endpoint);
// A configured address (host_ips) as the endpoint sees it.
rtc::IpAddr from_url(const url::IpAddress& ip);

}  // namespace zel::transport
