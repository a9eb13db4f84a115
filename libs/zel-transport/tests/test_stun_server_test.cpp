// The tests' STUN server answers what the driver's reader accepts, and stays
// silent when told to.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "test_stun_server.hpp"
#include "zel/transport/socket_address.hpp"
#include "zel/transport/stun.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;

struct Client {
    asio::io_context io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};

    void send(const testsupport::TestStunServer& server, const stun::TransactionId& id) {
        const auto request = stun::build_stun_binding_request(id);
        socket.send_to(asio::buffer(request), to_asio(server.address()));
    }
    // The next reply, waiting at most 30 s.
    std::optional<stun::BindingAnswer> receive() {
        std::array<std::uint8_t, 2048> buf{};
        asio::ip::udp::endpoint from;
        std::optional<std::size_t> got;
        socket.async_receive_from(asio::buffer(buf), from,
                                  [&](boost::system::error_code ec, std::size_t n) {
                                      if (!ec)
                                          got = n;
                                  });
        // An earlier receive() leaves the io_context stopped once it runs out of work; without the
        // restart, run_for would return at once and a second reply would look like a timeout.
        io.restart();
        io.run_for(std::chrono::seconds(30));
        if (!got) {
            // The pending handler refers to buf, from and got on this stack frame. Cancelling and
            // then running the context makes it complete before the frame goes away.
            socket.cancel();
            io.restart();
            io.run();
            return std::nullopt;
        }
        return stun::parse_stun_binding_response(std::span(buf.data(), *got));
    }
    rtc::SocketAddr local() const { return from_asio(socket.local_endpoint()); }
};

TEST(TestStunServerTest, AnswersWithTheSenderOrTheChosenAddress) {
    testsupport::TestStunServer server;
    EXPECT_EQ(server.address().ip, rtc::IpAddr::v4(127, 0, 0, 1));
    Client client;
    const stun::TransactionId first{1};
    client.send(server, first);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (stun::BindingAnswer{first, client.local()}));

    // An address that is neither the client's nor the server's, so the second answer can only come
    // from the mapped setting.
    const auto mapped = *rtc::SocketAddr::parse("203.0.113.9:6000");
    server.set_mapped(mapped);
    const stun::TransactionId second{2};
    client.send(server, second);
    answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (stun::BindingAnswer{second, mapped}));
}

TEST(TestStunServerTest, SilentServerCountsAndNeverAnswers) {
    testsupport::TestStunServerOptions silent;
    silent.answering = false;
    testsupport::TestStunServer server(silent);
    Client client;
    client.send(server, stun::TransactionId{1});
    client.send(server, stun::TransactionId{2});
    // Both requests must be logged as unanswered before answering is switched on; otherwise a
    // datagram still in the socket queue could get a reply.
    ASSERT_TRUE(server.wait_for_requests(2));
    // A reply only to the request sent once answering is back on: the first
    // datagram to arrive carries its id, so the silent ones got none.
    server.set_answering(true);
    client.send(server, stun::TransactionId{3});
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->transaction_id, stun::TransactionId{3});
    const auto received = server.received();
    // The log keeps arrival order, so entries 0 and 1 are the silent requests and entry 2 is the
    // answered one.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_FALSE(received[0].answered);
    EXPECT_FALSE(received[1].answered);
    EXPECT_TRUE(received[2].answered);
    EXPECT_EQ(received[0].source, client.local());
}

}  // namespace
}  // namespace zel::transport
