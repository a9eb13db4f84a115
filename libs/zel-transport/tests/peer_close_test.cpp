// The operator's side closes first, over real sockets on 127.0.0.1: a whole
// WebRTC endpoint as the operator, bound and with both channels open, ends
// its connection, and only part of its goodbye may reach the host. Each way
// the driver ends with Remote, long before its ICE watchdog could, and its
// tasks and sockets go with it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "socket_operator.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// DTLS record content types: what the operator's goodbye is made of.
constexpr std::uint8_t kAlert = 21;            // close_notify
constexpr std::uint8_t kApplicationData = 23;  // the SCTP ABORT inside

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
        SocketOperator op(io);
        // Once closing, a datagram whose first byte is in `dropped` is lost;
        // the first bytes of the rest are the goodbye.
        bool closing = false;
        std::vector<std::uint8_t> goodbye;
        op.on_transmit = [&](const rtc::Transmit& t) {
            if (!closing || t.data.empty())
                return true;
            if (std::find(c.dropped.begin(), c.dropped.end(), t.data[0]) != c.dropped.end())
                return false;
            goodbye.push_back(t.data[0]);
            return true;
        };
        asio::co_spawn(io, op.pump(), asio::detached);

        std::optional<CloseReason> ended;
        std::vector<std::string> failures;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                if (!co_await op.connect(*handle, failures))
                    co_return;
                int open = 0;
                asio::steady_timer limit(io);
                while (auto next = co_await handle->next_event()) {
                    if (std::holds_alternative<event::ChannelOpen>(*next) && ++open == 2) {
                        // Bound, both channels open: the operator goes away.
                        (void)op.endpoint->disconnect();
                        closing = true;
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
        EXPECT_FALSE(goodbye.empty());
        for (auto first : goodbye)
            EXPECT_EQ(std::count(c.dropped.begin(), c.dropped.end(), first), 0);
        EXPECT_TRUE(io.stopped()) << "a task or socket of the transport outlived the driver";
    }
}

}  // namespace
}  // namespace zel::transport
