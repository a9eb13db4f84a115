// The transport handle over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_stun_server.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TransportConfig loopback() {
    TransportConfig config;
    config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
    return config;
}

// Runs `body` to its end on `io`; every task the transport started must have
// ended by then too, or the run would not return.
void run_all(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    // Stays false if `body` is still waiting when the time runs out, and also if it throws,
    // because `detached` discards the exception.
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
    }, asio::detached);
    // 60 s is a ceiling, not a delay: `run_for` returns as soon as the context has no work left.
    io.run_for(60s);
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after it.
    ASSERT_TRUE(done);
    // `stopped()` is true when the context ran out of work and false when the time limit cut the
    // run short, so one pending wait or open receive is enough to fail here.
    EXPECT_TRUE(io.stopped()) << "a task or socket of the transport outlived it";
}

TEST(TransportSpawn, RefusesBadSettingsBeforeStartingAnything) {
    struct Case {
        const char* name;
        std::function<void(TransportConfig&)> edit;
        const char* error;  // nullptr: created
    } cases[] = {
        {"no events", [](auto& c) { c.limits.max_events = 0; },
         "configuração: limites precisam ser maiores que zero"},
        {"no remote candidates", [](auto& c) { c.limits.max_remote_candidates = 0; }, nullptr},
        {"relay without turn",
         [](auto& c) {
             // Forcing relay needs a turn: server, and the list here holds only a stun: one.
             c.force_relay = true;
             c.ice_servers = {IceServer{{"stun:127.0.0.1"}, {}, {}, {}}};
         },
         "configuração: force_relay sem servidor turn: configurado"},
        {"turn without credential",
         [](auto& c) {
             c.ice_servers = {IceServer{{"turn:relay"}, "user", proto::SecretText(""), {}}};
         },
         "configuração: TURN sem credenciais: turn:relay"},
        {"bad url",
         [](auto& c) {
             c.ice_servers = {IceServer{{"turns:relay:5349"}, {}, {}, {}}};
         },
         "configuração: URL ICE inválida (turns: (TLS) ainda não suportado): turns:relay:5349"},
        {"unspecified local", [](auto& c) { c.local_addrs = {rtc::IpAddr::v4(0, 0, 0, 0)}; },
         "configuração: IP local inválido: 0.0.0.0"},
        {"multicast local", [](auto& c) { c.local_addrs.push_back(rtc::IpAddr::v4(239, 1, 1, 1)); },
         "configuração: IP local inválido: 239.1.1.1"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto config = loopback();
        c.edit(config);
        auto handle = TransportHandle::spawn(io.get_executor(), config);
        if (c.error) {
            ASSERT_FALSE(handle) << c.name;
            EXPECT_EQ(to_text(handle.error()), c.error);
        } else {
            // The streamed text is evaluated only when the assertion fails, so `error()` is not
            // called on a result that holds a handle.
            ASSERT_TRUE(handle) << c.name << to_text(handle.error());
        }
        // Overwriting the result destroys the handle if there is one, which has to end the
        // transport. For a refused config there is no handle, and the run below returns at once
        // unless spawn left work behind.
        handle = std::unexpected(TransportError::closed());
        io.run_for(30s);
        EXPECT_TRUE(io.stopped()) << c.name;
    }
}

// Limits are probed in pairs: one byte over must give the size error, while exactly the limit must
// give an error of another kind, which shows that the size check let it through.
TEST(TransportHandle, SizesAreCheckedBeforeAnyCommandAndClosedAfterTheEnd) {
    asio::io_context io;
    auto spawned = TransportHandle::spawn(io.get_executor(), loopback());
    ASSERT_TRUE(spawned);
    auto handle = std::move(*spawned);
    run_all(io, [&]() -> asio::awaitable<void> {
        // No ICE server: gathering is complete at once, without traffic.
        auto first = co_await handle->next_event();
        // EXPECT is used inside the coroutines because the ASSERT macros contain a plain `return`,
        // which a coroutine does not allow.
        EXPECT_TRUE(first && std::holds_alternative<event::GatheringComplete>(*first));

        auto sdp = co_await handle->accept_offer(std::string(65537, 'v'));
        EXPECT_EQ(to_text(sdp.error()), "sdp com 65537 bytes excede o limite de 65536");
        sdp = co_await handle->accept_offer(std::string(65536, 'v'));
        EXPECT_EQ(sdp.error().kind, TransportError::Kind::Sdp);  // reached the driver
        auto cand = co_await handle->add_remote_candidate(std::string(1025, 'c'));
        EXPECT_EQ(to_text(cand.error()), "candidate com 1025 bytes excede o limite de 1024");
        cand = co_await handle->add_remote_candidate(std::string(1024, 'c'));
        EXPECT_EQ(cand.error().kind, TransportError::Kind::Candidate);
        // One byte more than 4 MiB (4 * 1024 * 1024 = 4194304). The same buffer serves the passing
        // case below through a span one byte shorter.
        std::vector<std::uint8_t> unit(4194305, 1);
        auto sent = co_await handle->send_video(0, unit);
        EXPECT_EQ(to_text(sent.error()), "access unit com 4194305 bytes excede o limite de 4194304");
        sent = co_await handle->send_video(0, std::span(unit).first(4194304));
        EXPECT_EQ(sent.error().kind, TransportError::Kind::FingerprintNotBound);
        // No fingerprint is bound at this point either, so getting the empty-unit error shows that
        // emptiness is reported ahead of the fingerprint state.
        sent = co_await handle->send_video(0, {});
        EXPECT_EQ(to_text(sent.error()), "estado inválido: unidade de acesso vazia");

        co_await handle->close();
        // An empty result marks the end of the stream, so once the loop exits `last` holds the
        // final event delivered, which must be Ended.
        std::optional<DriverEvent> last;
        while (auto next = co_await handle->next_event())
            last = std::move(next);
        EXPECT_TRUE(last && std::holds_alternative<event::Ended>(*last));
        // EXPECT does not stop the body, so this guard keeps `std::get` from throwing on another
        // alternative.
        if (last && std::holds_alternative<event::Ended>(*last)) {
            EXPECT_EQ(std::get<event::Ended>(*last).reason, CloseReason::local());
        }
        // Well under the 1024-byte limit, so the size check cannot be what refuses it.
        auto after = co_await handle->add_remote_candidate("candidate:1 1 udp 1 10.0.0.1 1 typ host");
        EXPECT_EQ(after.error().kind, TransportError::Kind::Closed);
        co_await handle->close();  // returns at once
    });
}

// A driver that ends with commands still queued, and senders still waiting
// for room in the full queue, answers each of them Closed.
TEST(TransportHandle, CommandsStillQueuedWhenTheDriverEndsAreAnsweredClosed) {
    asio::io_context io;
    auto spawned = TransportHandle::spawn(io.get_executor(), loopback());
    ASSERT_TRUE(spawned);
    auto handle = std::move(*spawned);
    // Close goes first, then more sends than the queue holds: all of them are
    // queued or waiting before the driver takes the close and ends.
    bool closed = false;
    // Nothing runs until `run_for` below, so spawning this coroutine first is what puts the close
    // ahead of the sends.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await handle->close();
        closed = true;
    }, asio::detached);
    // Twice the queue's capacity, so at least half of the senders cannot fit and have to wait for
    // room.
    constexpr int kSenders = 2 * static_cast<int>(kCommandQueue);
    int answered = 0;
    int answered_closed = 0;
    for (int i = 0; i < kSenders; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // Lives in the coroutine frame, so the bytes stay valid until the send is answered,
            // however long it waits.
            const std::vector<std::uint8_t> unit(16, 1);
            auto sent = co_await handle->send_video(0, unit);
            ++answered;
            if (!sent && sent.error().kind == TransportError::Kind::Closed)
                ++answered_closed;
        }, asio::detached);
    std::optional<DriverEvent> last;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto next = co_await handle->next_event())
            last = std::move(next);
    }, asio::detached);
    io.run_for(60s);
    EXPECT_TRUE(closed);
    // A sender that never got its answer would leave this count short, whatever the kind of the
    // other answers.
    EXPECT_EQ(answered, kSenders);
    EXPECT_GE(answered_closed, kSenders - 1);  // the first may reach the driver before its end
    EXPECT_TRUE(last && std::holds_alternative<event::Ended>(*last));
    EXPECT_TRUE(io.stopped()) << "a wait outlived the transport";
}

// The session races each wait for an event against its other sources: a
// wait that loses is cancelled, which must neither end the stream nor drop
// an event it took on the way.
TEST(TransportHandle, CancelledWaitsEndNothingAndLoseNoEvent) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto spawned = TransportHandle::spawn(io.get_executor(), loopback());
    ASSERT_TRUE(spawned);
    auto handle = std::move(*spawned);
    run_all(io, [&]() -> asio::awaitable<void> {
        std::vector<DriverEvent> events;
        bool closed = false;
        for (int round = 0; round < 10000; ++round) {
            // Expires immediately, so nearly every round makes the event wait compete with a timer
            // that is already due.
            asio::steady_timer now(io, 0ms);
            // `||` cancels the loser and returns a variant: index 0 is the event wait, index 1 the
            // timer. An event taken by a wait that still loses would vanish here.
            auto woken = co_await (handle->next_event() || now.async_wait(asio::use_awaitable));
            if (woken.index() == 0) {
                auto& event = std::get<0>(woken);
                // Empty means the stream has ended, so the loop normally stops long before 10000
                // rounds.
                if (!event)
                    break;
                events.push_back(std::move(*event));
            }
            // Rounds 0 to 100 race on an open transport, so the cancelled waits come before the
            // close as well as around the Ended event.
            if (round == 100 && !closed) {
                co_await handle->close();
                closed = true;
            }
        }
        EXPECT_TRUE(closed);
        // Exactly GatheringComplete and Ended, in that order: a dropped event makes the count
        // smaller, and a cancelled wait that ended the stream would break the loop before the
        // close.
        EXPECT_EQ(events.size(), 2u);
        EXPECT_TRUE(!events.empty() && std::holds_alternative<event::GatheringComplete>(events.front()));
        EXPECT_TRUE(!events.empty() && std::holds_alternative<event::Ended>(events.back()));
    });
}

TEST(TransportHandle, AnAnsweringStunServerGivesAServerReflexiveCandidate) {
    auto mapped = *rtc::SocketAddr::parse("203.0.113.5:61000");
    testsupport::TestStunServerOptions options;
    // Set before the server is built from these options. This is the address the candidate must
    // show, and it differs from the loopback address actually in use.
    options.mapped = mapped;
    testsupport::TestStunServer server(options);
    asio::io_context io;
    auto config = loopback();
    config.ice_servers = {IceServer{{"stun:" + server.address().to_string()}, {}, {}, {}}};
    auto spawned = TransportHandle::spawn(io.get_executor(), config);
    ASSERT_TRUE(spawned);
    auto handle = std::move(*spawned);
    run_all(io, [&]() -> asio::awaitable<void> {
        std::vector<DriverEvent> events;
        // Must break at GatheringComplete: the transport stays open while the handle lives, so
        // another wait would hang until the time limit.
        while (auto next = co_await handle->next_event()) {
            events.push_back(*next);
            if (std::holds_alternative<event::GatheringComplete>(*next))
                break;
        }
        EXPECT_EQ(events.size(), 2u);
        // If the driver ended early, its reason goes into the test output, which the count above
        // would not reveal.
        if (!events.empty() && std::holds_alternative<event::Ended>(events[0]))
            ADD_FAILURE() << debug_text(std::get<event::Ended>(events[0]).reason);
        // Null when the first event is something else. The pointer refers into `events`, so the
        // vector must not grow while it is in use.
        auto* candidate = events.empty() ? nullptr : std::get_if<event::LocalCandidate>(&events[0]);
        EXPECT_TRUE(candidate);
        if (candidate) {
            // Matches address, port and type together, so a candidate carrying the loopback
            // address would fail.
            EXPECT_NE(candidate->candidate.find("203.0.113.5 61000 typ srflx"), std::string::npos)
                << candidate->candidate;
        }
        EXPECT_EQ(server.received().size(), 1u);
        // Dropping the handle ends the driver, its receive tasks and sockets.
        handle.reset();
    });
}

}  // namespace
}  // namespace zel::transport

namespace zel::transport {
namespace {

// A session races the event wait against its other inputs; a wait that lost
// the race took nothing, and the stream goes on to its end.
TEST(TransportHandle, AnEventWaitThatLosesARaceLeavesTheStreamOpen) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto spawned = TransportHandle::spawn(io.get_executor(), loopback());
    ASSERT_TRUE(spawned);
    auto handle = std::move(*spawned);
    run_all(io, [&]() -> asio::awaitable<void> {
        // Takes the one event that is due without traffic, so nothing is pending and the timer
        // below has to win the race.
        auto first = co_await handle->next_event();  // gathering complete
        EXPECT_TRUE(first);
        asio::steady_timer soon(io, 10ms);
        auto raced = co_await (handle->next_event() || soon.async_wait(asio::use_awaitable));
        // Index 1 is the timer. Index 0 would mean that the event wait returned, with an event or
        // with the end of the stream, although nothing had closed the transport.
        EXPECT_EQ(raced.index(), 1u);
        co_await handle->close();
        std::optional<DriverEvent> last;
        // Ended must still arrive through new waits after the cancelled one.
        while (auto next = co_await handle->next_event())
            last = std::move(next);
        EXPECT_TRUE(last && std::holds_alternative<event::Ended>(*last));
    });
}

}  // namespace
}  // namespace zel::transport
