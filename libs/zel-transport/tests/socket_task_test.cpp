// The receive task of a socket on 127.0.0.1, with the driver's datagram queue.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../src/socket_tasks.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A socket on 127.0.0.1 with its receive task's queue, and a peer to send
// from.
class SocketTask : public ::testing::Test {
  protected:
    asio::io_context io;
    std::shared_ptr<UdpSocket> socket =
        std::make_shared<UdpSocket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket peer{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    rtc::SocketAddr local = from_asio(socket->local_endpoint());
    std::shared_ptr<DatagramChannel> datagrams = std::make_shared<DatagramChannel>(io, 16);
};

// The driver waits on commands, datagrams and its timer at once and cancels
// the waits that lost. Boost 1.81 leaves the datagram queue refusing
// try_send after such a cancelled receive, room or not: what arrives until
// the driver waits again must still reach it, not be dropped.
TEST_F(SocketTask, DatagramsThatArriveAfterTheDriversWaitWasCancelledAreKept) {
    asio::co_spawn(io, transport_udp_recv_task(socket, local, datagrams), asio::detached);

    bool timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer wake(io, std::chrono::milliseconds(1));
            auto group = asio::experimental::make_parallel_group(
                datagrams->async_receive(asio::deferred), wake.async_wait(asio::deferred));
            auto [order, dg_ec, dg, timer_ec] = co_await std::move(group).async_wait(
                asio::experimental::wait_for_one(), asio::use_awaitable);
            timer_won = order[0] == 1 && !timer_ec && dg_ec;
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(timer_won);

    for (char c : std::string("abc"))
        peer.send_to(asio::buffer(&c, 1), socket->local_endpoint());
    std::string received;
    for (int turn = 0; turn < 100 && received.size() < 3; ++turn) {
        io.run_for(std::chrono::milliseconds(10));
        // The driver's next wait.
        while (datagrams->try_receive([&](boost::system::error_code ec, ReceivedDatagram d) {
            if (!ec)
                received.append(d.data.begin(), d.data.end());
        })) {
        }
        if (received.size() < 3)
            datagrams->async_receive([&](boost::system::error_code ec, ReceivedDatagram d) {
                if (!ec)
                    received.append(d.data.begin(), d.data.end());
            });
    }
    EXPECT_EQ(received, "abc");
    datagrams->close();
    socket->close();
    io.run_for(std::chrono::milliseconds(50));
}

// A receive task left waiting to hand over a datagram (the queue refusing
// after a cancelled receive) ends when the driver ends the queue, rather
// than staying pending for good.
TEST_F(SocketTask, ATaskWaitingToHandOverADatagramEndsWithTheQueue) {
    bool task_ended = false;
    asio::co_spawn(io, transport_udp_recv_task(socket, local, datagrams),
                   [&](std::exception_ptr) { task_ended = true; });

    asio::steady_timer wake(io, std::chrono::milliseconds(1));
    asio::experimental::make_parallel_group(datagrams->async_receive(asio::deferred),
                                            wake.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), [](auto&&...) {});
    io.run_for(std::chrono::milliseconds(50));
    const char c = 'a';
    peer.send_to(asio::buffer(&c, 1), socket->local_endpoint());
    for (int turn = 0; turn < 100 && !datagrams->ready(); ++turn)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(datagrams->ready()) << "the datagram never reached the queue";
    ASSERT_FALSE(task_ended);

    end_datagram_queue(*datagrams);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(task_ended);
    socket->close();
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace zel::transport
