#pragma once
// The small tasks that wait on sockets and name resolution for the driver.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zel/transport/driver.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport {

inline constexpr std::size_t kReceiveBuffer = 2048;

// Receives on `socket` until the datagram queue or the socket closes; a
// datagram longer than the buffer is dropped, never passed on cut.
boost::asio::awaitable<void> transport_udp_recv_task(std::shared_ptr<UdpSocket> socket, rtc::SocketAddr local,
                                                     std::shared_ptr<DatagramChannel> datagrams);

// Ends the datagram queue at the driver's end. A receive task waiting to
// hand over a datagram is woken too, which closing alone does not do.
void end_datagram_queue(DatagramChannel& datagrams);

// Resolves the servers in order and sends one StartGathering; `keep` holds
// the command queue open for as long as the task may still send.
boost::asio::awaitable<void> transport_turn_resolve_task(std::vector<ParsedIceServer> servers,
                                                         std::shared_ptr<CommandChannel> commands,
                                                         std::shared_ptr<void> keep);

}  // namespace zel::transport
