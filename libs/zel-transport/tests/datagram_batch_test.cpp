// The pump's batched sends on real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>

#include "zel/transport/datagram_batch.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Queues datagrams from two loopback sockets in one DatagramBatch, sends them, and reads them back
// on the receiving sockets to check order, refusals and the full mark. The sockets are bound to
// port 0, so the system picks free ports and the tests read them back with local_endpoint.
// Refusals come out through the callback given to send, while add only says whether the batch is
// now full.
udp::socket loopback_socket(asio::io_context& io) {
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    timeval limit{30, 0};  // a generous bound, never reached when it works
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return socket;
}

std::string receive(udp::socket& socket) {
    std::array<char, 64> buffer{};
    boost::system::error_code ec;
    auto n = socket.receive(asio::buffer(buffer), 0, ec);
    // An error comes back as text in angle brackets, so a failed comparison shows the reason.
    return ec ? "<" + ec.message() + ">" : std::string(buffer.data(), n);
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DatagramBatch, SendsInOrderPerSocketAndDropsOnlyWhatTheSystemRefuses) {
    asio::io_context io;
    auto first = loopback_socket(io);
    auto second = loopback_socket(io);
    auto a = loopback_socket(io);
    auto b = loopback_socket(io);
    auto to_a = from_asio(a.local_endpoint());
    auto to_b = from_asio(b.local_endpoint());
    auto v6 = *rtc::SocketAddr::parse("[::1]:9");  // not reachable from an IPv4 socket

    DatagramBatch batch;
    EXPECT_FALSE(batch.add(first, to_a, bytes("1")));
    EXPECT_FALSE(batch.add(first, to_a, bytes("2")));
    EXPECT_FALSE(batch.add(second, to_b, bytes("3")));
    // This one sits between "2" and "4" on the same socket, so "4" arriving shows that a refusal
    // does not stop what follows it.
    EXPECT_FALSE(batch.add(first, v6, bytes("x")));
    EXPECT_FALSE(batch.add(first, to_a, bytes("4")));
    std::vector<rtc::SocketAddr> failed;
    batch.send([&](const rtc::SocketAddr& destination, const boost::system::error_code& error) {
        EXPECT_TRUE(error);
        failed.push_back(destination);
    });
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(failed, std::vector<rtc::SocketAddr>{v6});
    EXPECT_EQ(receive(a), "1");
    EXPECT_EQ(receive(a), "2");
    EXPECT_EQ(receive(a), "4");
    EXPECT_EQ(receive(b), "3");

    // Full at its size: the caller sends then.
    for (std::size_t i = 1; i < DatagramBatch::kMaxDatagrams; ++i)
        ASSERT_FALSE(batch.add(first, to_a, bytes("y")));
    // The loop queued kMaxDatagrams - 1 datagrams, so this one fills the batch. It is still
    // queued: "z" arrives last below.
    EXPECT_TRUE(batch.add(first, to_a, bytes("z")));
    batch.send({});
    for (std::size_t i = 1; i < DatagramBatch::kMaxDatagrams; ++i)
        ASSERT_EQ(receive(a), "y");
    EXPECT_EQ(receive(a), "z");
}

}  // namespace
}  // namespace zel::transport
