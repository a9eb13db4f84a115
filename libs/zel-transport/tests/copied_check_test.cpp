// Someone who sees the operator's traffic copies its first connectivity
// check and resends it to the host from a socket of its own on 127.0.0.1,
// then sends the host a plaintext fatal alert from there every 20 ms all
// through the handshake, with the host as DTLS client and as server. The
// host answers the copy, but a pair it only answered is no DTLS source: the
// session binds, opens both channels and ends only when the session closes
// it.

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

using Bytes = std::vector<std::uint8_t>;

// A plaintext fatal alert (handshake_failure) at epoch 0.
const Bytes kFatalAlert = {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 2, 40};

bool is_check(const Bytes& d) {
    return d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01;
}

// The operator: an offering endpoint on its own socket, pumped until `stop`;
// beside it the copier's socket, which resends the operator's first check
// to the host and then alerts until `stop`.
struct Operator {
    asio::io_context& io;
    asio::ip::udp::socket socket{io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::ip::udp::socket copier{io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    rtc::SocketAddr address = from_asio(socket.local_endpoint());
    std::unique_ptr<rtc::Endpoint> endpoint =
        std::move(*rtc::make_endpoint({}, std::chrono::steady_clock::now()));
    std::optional<Bytes> copied;
    std::optional<rtc::SocketAddr> host;
    int alerts = 0;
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
                return;
            if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
                if (!copied && is_check(t->data)) {
                    copied = t->data;
                    host = t->destination;
                }
                boost::system::error_code ec;
                socket.send_to(asio::buffer(t->data), to_asio(t->destination), 0, ec);
            } else if (std::holds_alternative<rtc::Timeout>(*out)) {
                return;
            }
        }
    }

    void copy_and_alert() {
        if (!copied)
            return;
        boost::system::error_code ec;
        if (alerts == 0)
            copier.send_to(asio::buffer(*copied), to_asio(*host), 0, ec);
        copier.send_to(asio::buffer(kFatalAlert), to_asio(*host), 0, ec);
        ++alerts;
    }

    asio::awaitable<void> pump() {
        asio::steady_timer timer(io);
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        while (!stop) {
            send_outputs();
            copy_and_alert();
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
        copier.close(ignored);
    }
};

TEST(TransportCopiedCheck, TheOperatorsCheckResentFromAnotherPortEndsNothing) {
    for (bool host_is_client : {true, false}) {
        SCOPED_TRACE(host_is_client ? "host as DTLS client" : "host as DTLS server");
        asio::io_context io;
        TransportConfig config;
        config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
        auto spawned = TransportHandle::spawn(io.get_executor(), config);
        ASSERT_TRUE(spawned) << to_text(spawned.error());
        auto handle = std::move(*spawned);
        Operator op(io);
        asio::co_spawn(io, op.pump(), asio::detached);

        std::optional<CloseReason> ended;
        bool bound = false;
        int open = 0;
        std::vector<std::string> failures;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto offer = op.endpoint->create_offer();
                if (!offer || !*offer) {
                    failures.push_back("operator offer");
                    co_return;
                }
                std::string text = (*offer)->text;
                for (auto at = text.find("a=setup:actpass");
                     !host_is_client && at != std::string::npos; at = text.find("a=setup:actpass"))
                    text.replace(at, 15, "a=setup:active");
                auto answer = co_await handle->accept_offer(text);
                auto remote = co_await handle->remote_fingerprint();
                if (!answer || !remote || !*remote) {
                    failures.push_back("accept_offer");
                    co_return;
                }
                if (!op.endpoint->accept_answer(**offer, *rtc::parse_answer(*answer)))
                    failures.push_back("operator answer");
                if (!co_await handle->bind_fingerprint(**remote))
                    failures.push_back("bind_fingerprint");
                asio::steady_timer after(io);
                while (auto next = co_await handle->next_event()) {
                    bound = bound || std::holds_alternative<event::Bound>(*next);
                    if (std::holds_alternative<event::ChannelOpen>(*next) && ++open == 2) {
                        // Both channels up; the alerts go on a while longer.
                        after.expires_after(500ms);
                        co_await after.async_wait(asio::use_awaitable);
                        co_await handle->close();
                    }
                    if (auto* end = std::get_if<event::Ended>(&*next)) {
                        ended = end->reason;
                        break;
                    }
                }
                op.stop = true;
                handle.reset();
            },
            asio::detached);

        io.run_for(10s);
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_GT(op.alerts, 0);
        EXPECT_TRUE(bound);
        EXPECT_EQ(open, 2);
        ASSERT_TRUE(ended) << "the driver did not end";
        EXPECT_EQ(*ended, CloseReason::local()) << debug_text(*ended);
        EXPECT_TRUE(io.stopped());
    }
}

}  // namespace
}  // namespace zel::transport
