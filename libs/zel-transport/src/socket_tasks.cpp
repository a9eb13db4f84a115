#include "socket_tasks.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zel/base/log.hpp"
#include "zel/base/name_lookup.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zel_transport::driver";
constexpr std::size_t kDatagramsPerCall = 16;
constexpr int kCallsPerWake = 4;
}

asio::awaitable<void> transport_udp_recv_task(std::shared_ptr<UdpSocket> socket, rtc::SocketAddr local,
                                              std::shared_ptr<DatagramChannel> datagrams) {
    // One buffer for each datagram a call can take, allocated once and
    // reused: a burst of input costs one system call per batch, not one per
    // datagram.
    std::vector<std::uint8_t> buffer(kReceiveBuffer * kDatagramsPerCall, 0);
    std::array<sockaddr_storage, kDatagramsPerCall> from{};
    std::array<iovec, kDatagramsPerCall> parts{};
    std::array<mmsghdr, kDatagramsPerCall> headers{};
    while (socket->is_open() && datagrams->is_open()) {
        auto [wait_ec] = co_await socket->async_wait(UdpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!socket->is_open() || !datagrams->is_open())
            break;
        if (wait_ec)
            continue;
        // Everything the socket holds is read in one wake-up (a bounded
        // number, so the other tasks of the strand get their turn), and the
        // driver takes it as one batch.
        for (int call = 0; call < kCallsPerWake; ++call) {
            for (std::size_t i = 0; i < kDatagramsPerCall; ++i) {
                parts[i] = iovec{buffer.data() + i * kReceiveBuffer, kReceiveBuffer};
                headers[i] = mmsghdr{};
                headers[i].msg_hdr.msg_name = &from[i];
                headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
                headers[i].msg_hdr.msg_iov = &parts[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(socket->native_handle(), headers.data(), kDatagramsPerCall,
                                     MSG_DONTWAIT, nullptr);
            if (n < 0) {
                int error = errno;
                if (error == EINTR)
                    continue;
                if (error != EAGAIN && error != EWOULDBLOCK)
                    log::debug(kTarget, fmt::format("recv_from {}: {}", local.to_string(), std::strerror(error)));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const auto& message = headers[static_cast<std::size_t>(i)];
                if (message.msg_hdr.msg_flags & MSG_TRUNC) {
                    log::debug(kTarget, fmt::format("datagrama acima de {} bytes descartado em {}",
                                                    kReceiveBuffer, local.to_string()));
                    continue;
                }
                asio::ip::udp::endpoint source;
                // Bounded by what the endpoint holds, not by the system's
                // larger address storage.
                std::memcpy(source.data(), &from[static_cast<std::size_t>(i)],
                            std::min<std::size_t>(message.msg_hdr.msg_namelen, source.capacity()));
                const auto* bytes = buffer.data() + static_cast<std::size_t>(i) * kReceiveBuffer;
                ReceivedDatagram datagram{
                    from_asio(source), local,
                    std::vector<std::uint8_t>(bytes, bytes + message.msg_len)};
                if (datagrams->try_send(boost::system::error_code{}, std::move(datagram)))
                    continue;
                if (!datagrams->is_open())
                    co_return;  // the driver has ended
                // Refused: the queue is full, or (the usual case) Boost 1.81's
                // channel refuses with room to spare once the driver's waiting
                // receive was cancelled (its wait on command, datagram or
                // timer), until the driver waits again; see the handle's
                // EventInbox. The datagram waits for the driver instead of
                // being lost: aiortc, for one, never sends a lost SCTP stream
                // reset request again.
                // Built again from the batch's buffer: a refused try_send may
                // have taken the bytes it was given.
                ReceivedDatagram waiting{from_asio(source), local,
                                         std::vector<std::uint8_t>(bytes, bytes + message.msg_len)};
                auto [send_ec] = co_await datagrams->async_send(boost::system::error_code{}, std::move(waiting),
                                                                asio::as_tuple(asio::use_awaitable));
                if (send_ec)
                    co_return;  // closed while waiting: the driver has ended
            }
            if (n < static_cast<int>(kDatagramsPerCall))
                break;  // the socket is empty
        }
    }
}

void end_datagram_queue(DatagramChannel& datagrams) {
    // Boost 1.81's close completes only waiting receives; a waiting send
    // would stay pending, its task alive, for good. Cancelled first, it ends
    // with an error (cancel takes the waiters as sends only while sends are
    // what blocks, so it must come before close).
    datagrams.cancel();
    datagrams.close();
}

asio::awaitable<void> transport_turn_resolve_task(std::vector<ParsedIceServer> servers,
                                                  std::shared_ptr<CommandChannel> commands,
                                                  std::shared_ptr<void> keep) {
    std::vector<ResolvedIceServer> resolved;
    for (auto& server : servers) {
        std::vector<rtc::SocketAddr> addresses;
        if (auto ip = rtc::IpAddr::parse(server.url.host)) {
            addresses.push_back(rtc::SocketAddr{*ip, server.url.port});
        } else {
            // No limit of our own: only the resolver's answer or its giving
            // up ends it. The transport's end does not: the task runs on to
            // then and finds the command queue closed. No other lookup
            // waits on it.
            auto found = co_await base::lookup_name(server.url.host);
            if (!found) {
                // The host, the resolver's words, and the member it came from.
                log::warn(kTarget, fmt::format("DNS do servidor ICE {}: {} ({})", server.url.host,
                                               base::to_text(found.error()), server.source));
                continue;
            }
            for (const auto& address : *found)
                addresses.push_back(from_asio(asio::ip::udp::endpoint(address, server.url.port)));
        }
        for (const auto& address : addresses) {
            if (server.url.kind == IceKind::Stun)
                resolved.push_back(ResolvedIceServer::stun(address));
            else
                resolved.push_back(ResolvedIceServer::turn_server(address, server.username, server.credential));
        }
    }
    // Built outside the co_await: g++ 12 mishandles temporaries inside one.
    DriverCommand gather = command::StartGathering{std::move(resolved)};
    auto [ignored] = co_await commands->async_send(boost::system::error_code{}, std::move(gather),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    keep.reset();
}

}  // namespace zel::transport
