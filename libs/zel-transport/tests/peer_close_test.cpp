// The operator's side closes first, over real sockets on 127.0.0.1: a whole
// WebRTC endpoint as the operator, bound and with both channels open, ends
// its connection, and only part of its goodbye may reach the host. Each way
// the driver ends with Remote, long before its ICE watchdog could, and its
// tasks and sockets go with it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/transport/handle.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// DTLS record content types: what the operator's goodbye is made of.
constexpr std::uint8_t kAlert = 21;            // close_notify
constexpr std::uint8_t kApplicationData = 23;  // the SCTP ABORT inside

// The operator: an offering endpoint on its own socket, pumped until `stop`.
// Once `closing`, a datagram whose first byte is in `dropped` is lost.
struct Operator {
    asio::io_context& io;
    asio::ip::udp::socket socket{io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    rtc::SocketAddr address = from_asio(socket.local_endpoint());
    std::unique_ptr<rtc::Endpoint> endpoint =
        std::move(*rtc::make_endpoint({}, std::chrono::steady_clock::now()));
    std::vector<std::uint8_t> dropped;
    std::vector<std::uint8_t> goodbye;  // first bytes of what was sent once closing
    bool closing = false;
    bool stop = false;

    explicit Operator(asio::io_context& context) : io(context) {
        (void)endpoint->add_local_candidate({rtc::CandidateType::Host, address, address, "udp"});
        for (auto label : {"zel-ctl", "zel-bulk"}) {
            rtc::ChannelConfig config;
            config.label = label;
            EXPECT_TRUE(endpoint->add_channel(config));
        }
    }

    void send_outputs() {
        while (true) {
            auto out = endpoint->poll_output();
            if (!out)
                return;  // disconnected and drained
            if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
                if (closing && !t->data.empty()) {
                    if (std::find(dropped.begin(), dropped.end(), t->data[0]) != dropped.end())
                        continue;
                    goodbye.push_back(t->data[0]);
                }
                boost::system::error_code ec;
                socket.send_to(asio::buffer(t->data), to_asio(t->destination), 0, ec);
            } else if (std::holds_alternative<rtc::Timeout>(*out)) {
                return;
            }
        }
    }

    asio::awaitable<void> pump() {
        asio::steady_timer timer(io);
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        while (!stop) {
            send_outputs();
            timer.expires_after(20ms);
            auto [order, rec_ec, n, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    socket.async_receive_from(asio::buffer(buffer), from, asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)timer_ec;
            auto now = std::chrono::steady_clock::now();
            if (!rec_ec && endpoint->is_alive())
                (void)endpoint->handle_receive(
                    {from_asio(from), address, std::span(buffer.data(), n)}, now);
            if (endpoint->is_alive())
                (void)endpoint->handle_timeout(now);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

TEST(TransportPeerClose, AnOperatorThatClosesFirstEndsTheDriverWithRemote) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> dropped;
    } cases[] = {
        {"close_notify and SCTP ABORT", {}},
        {"SCTP ABORT alone", {kAlert}},
        {"close_notify alone", {kApplicationData}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        TransportConfig config;
        config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
        auto spawned = TransportHandle::spawn(io.get_executor(), config);
        ASSERT_TRUE(spawned) << to_text(spawned.error());
        auto handle = std::move(*spawned);
        Operator op(io);
        op.dropped = c.dropped;
        asio::co_spawn(io, op.pump(), asio::detached);

        std::optional<CloseReason> ended;
        std::vector<std::string> failures;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto offer = op.endpoint->create_offer();
                if (!offer || !*offer) {
                    failures.push_back("operator offer");
                    co_return;
                }
                auto answer = co_await handle->accept_offer((*offer)->text);
                auto remote = co_await handle->remote_fingerprint();
                if (!answer || !remote || !*remote) {
                    failures.push_back("accept_offer");
                    co_return;
                }
                if (!op.endpoint->accept_answer(**offer, *rtc::parse_answer(*answer)))
                    failures.push_back("operator answer");
                if (!co_await handle->bind_fingerprint(**remote))
                    failures.push_back("bind_fingerprint");
                int open = 0;
                asio::steady_timer limit(io);
                while (auto next = co_await handle->next_event()) {
                    if (std::holds_alternative<event::ChannelOpen>(*next) && ++open == 2) {
                        // Bound, both channels open: the operator goes away.
                        (void)op.endpoint->disconnect();
                        op.closing = true;
                    }
                    if (auto* end = std::get_if<event::Ended>(&*next)) {
                        ended = end->reason;
                        break;
                    }
                }
                // The handle still held: only the peer's close can have ended it.
                op.stop = true;
                handle.reset();
            },
            asio::detached);

        // Far below the 15 s ICE watchdog, which would end it as Failed.
        io.run_for(10s);
        EXPECT_TRUE(failures.empty()) << failures.front();
        ASSERT_TRUE(ended) << "the driver outlived the operator's close";
        EXPECT_EQ(*ended, CloseReason::remote()) << debug_text(*ended);
        EXPECT_FALSE(op.goodbye.empty());
        for (auto first : op.goodbye)
            EXPECT_EQ(std::count(c.dropped.begin(), c.dropped.end(), first), 0);
        EXPECT_TRUE(io.stopped()) << "a task or socket of the transport outlived the driver";
    }
}

}  // namespace
}  // namespace zel::transport
