// Real handles against Debian's coturn on 127.0.0.1: a relay candidate from
// an allocation, refused credentials that still let gathering complete, and
// a whole relay-only session with a second endpoint in which every packet
// passes through the relay.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coturn.hpp"
#include "operator_peer.hpp"
#include "required_peers.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Coturn = rtc::testsupport::Coturn;
using Operator = transport_ports::test::Operator;

// Starts a coturn per test and collects the log lines written meanwhile. Handles, timers and the
// operator endpoint all run on io, which makes progress only while a test calls run_for, so the
// tests can read their locals between runs without locking.
struct TurnHandle : ::testing::Test {
    Coturn coturn;
    bool ready = false;
    asio::io_context io;
    std::vector<std::string> lines;

    void SetUp() override {
        // Without the turnserver program, ready stays false and each test returns early, so a test
        // body must check ready before it touches coturn.
        if (!zel::test::require_peers({zel::test::missing_program("turnserver")}))
            return;
        ASSERT_TRUE(coturn.start()) << "coturn did not start:\n" << coturn.log();
        ready = true;
        // The transport runs on this thread alone: the sink needs no lock.
        log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        // The sink captures this fixture, so it is removed before the fixture is destroyed. The
        // check after it covers the lines of the whole test, those of failed allocations included.
        log::set_sink_for_testing({});
        for (const auto& line : lines)
            EXPECT_EQ(line.find(Coturn::kPassword), std::string::npos) << line;
    }

    // Both entries are on the loopback, but only the TURN one carries a user and password. Passing
    // a wrong password therefore affects the relay allocation alone.
    TransportConfig config(std::string_view password, bool force_relay = false) const {
        TransportConfig c;
        c.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
        c.force_relay = force_relay;
        c.ice_servers.push_back({{"stun:127.0.0.1:9"}, std::nullopt, std::nullopt, {}});
        c.ice_servers.push_back({{fmt::format("turn:127.0.0.1:{}", coturn.address().port)},
                                 std::string(Coturn::kUser),
                                 proto::SecretText(password),
                                 {}});
        return c;
    }
    // Level and text must be found in the same line, so a warning about something else does not
    // count.
    bool warned(std::string_view text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(" WARN ") != std::string::npos && l.find(text) != std::string::npos;
        });
    }
};

// The relay candidates announced before GatheringComplete; none when the
// driver ended first.
asio::awaitable<std::optional<std::vector<std::string>>> relay_candidates_until_complete(
    TransportHandle& handle) {
    std::vector<std::string> relays;
    // Consumes events as it goes: whatever it reads before GatheringComplete is lost to later
    // readers, apart from the relay candidates it returns.
    while (auto event = co_await handle.next_event()) {
        if (auto* c = std::get_if<event::LocalCandidate>(&*event);
            c && c->candidate.find("typ relay") != std::string::npos)
            relays.push_back(c->candidate);
        if (std::holds_alternative<event::GatheringComplete>(*event))
            co_return relays;
        if (std::holds_alternative<event::Ended>(*event))
            break;
    }
    co_return std::nullopt;
}

TEST_F(TurnHandle, AnAllocationGivesOneRelayCandidateAndWrongCredentialsOnlyAWarning) {
    if (!ready)
        return;
    // The good password must come first. Lines pile up across the cases, and the check that no
    // TURN warning was logged would fail after the refused one.
    struct Case {
        std::string_view password;
        std::size_t relays;
    } cases[] = {{Coturn::kPassword, 1}, {"not-the-password", 0}};
    for (const auto& c : cases) {
        auto handle = TransportHandle::spawn(io.get_executor(), config(c.password));
        ASSERT_TRUE(handle);
        std::optional<std::vector<std::string>> relays;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                relays = co_await relay_candidates_until_complete(**handle);
                co_await (*handle)->close();
            },
            asio::detached);
        // The first case leaves io stopped, so it needs a restart before the second can run.
        // run_for returns early when the work is done; 30 s is only the upper limit.
        io.restart();
        io.run_for(30s);
        // Engaged but empty is the expected result for wrong credentials: gathering completed with
        // 0 relays. Only a driver that ended early or a timeout leaves it unset.
        ASSERT_TRUE(relays) << "gathering did not complete: " << c.password;
        EXPECT_EQ(relays->size(), c.relays) << c.password;
        if (c.relays == 1) {
            // coturn relays on its listening address
            EXPECT_NE(relays->front().find(" 127.0.0.1 "), std::string::npos) << relays->front();
            EXPECT_FALSE(warned("TURN"));
        } else {
            EXPECT_TRUE(
                warned(fmt::format("TURN {}: alocação recusada", coturn.address().to_string())));
        }
    }
}

TEST_F(TurnHandle, ARelayOnlySessionCarriesVideoAndBothChannelsThroughCoturn) {
    if (!ready)
        return;
    // The operator makes the offer and the handle answers. Media and both channels are added
    // first, so that create_offer() can describe them.
    Operator op(io);
    op.endpoint->add_media(rtc::MediaKind::Video, rtc::Direction::RecvOnly);
    for (auto label : {"zel-ctl", "zel-bulk"}) {
        rtc::ChannelConfig channel;
        channel.label = label;
        ASSERT_TRUE(op.endpoint->add_channel(channel));
    }
    auto offer = op.endpoint->create_offer();
    ASSERT_TRUE(offer && *offer);
    // With force_relay set, the handle may offer nothing but its relay candidate, which is what
    // lets the end of the test demand a single source address.
    auto spawned = TransportHandle::spawn(io.get_executor(), config(Coturn::kPassword, true));
    ASSERT_TRUE(spawned) << to_text(spawned.error());
    auto& handle = **spawned;

    // The coroutines below refer to these locals and to the named lambdas, so all of them must
    // stay alive until run_for returns.
    bool done = false;
    std::optional<rtc::SocketAddr> relayed;
    std::vector<DriverEvent> seen;
    auto pause = [&](auto duration) -> asio::awaitable<void> {
        asio::steady_timer timer(io, duration);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // Takes the events that are there, handing relay candidates to the operator.
    auto drain = [&](auto until) -> asio::awaitable<bool> {
        for (int i = 0; i < 1000; ++i) {
            if (until())
                co_return true;
            auto event = co_await handle.next_event();
            if (!event)
                co_return false;
            if (auto* c = std::get_if<event::LocalCandidate>(&*event)) {
                auto candidate = rtc::parse_candidate(c->candidate);
                EXPECT_TRUE(candidate);
                if (candidate) {
                    EXPECT_EQ(candidate->type, rtc::CandidateType::Relayed);
                    // Kept for the end of the test, where both the selected pair and the
                    // operator's datagram sources are compared with it.
                    relayed = candidate->socket_addr();
                    EXPECT_TRUE(op.endpoint->add_remote_candidate(*candidate));
                }
            }
            // Moved only now, because the candidate pointer above looks into the event.
            seen.push_back(std::move(*event));
        }
        co_return until();
    };
    auto has = [&](auto pick) {
        // Captures pick by copy, since the returned predicate outlives this call, but seen by
        // reference, so that it notices events added later.
        return [&, pick] { return std::any_of(seen.begin(), seen.end(), pick); };
    };
    asio::co_spawn(io, op.pump(), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto answer = co_await handle.accept_offer((*offer)->text);
            EXPECT_TRUE(answer) << (answer ? "" : to_text(answer.error()));
            if (!answer)
                co_return;
            // The answer is given before the relay allocation is known, so the relay candidate has
            // to reach the operator as an event, through drain().
            EXPECT_EQ(answer->find("a=candidate"), std::string::npos) << "host candidates offered";
            EXPECT_TRUE(op.endpoint->accept_answer(**offer, *rtc::parse_answer(*answer)));
            const Fingerprint expected = op.fingerprint();
            EXPECT_TRUE(co_await handle.bind_fingerprint(expected));
            // Besides waiting for Bound, this drain passes the relay candidate on. Without it the
            // operator would have no address to reach the handle at.
            EXPECT_TRUE(co_await drain(
                has([](const DriverEvent& e) { return std::holds_alternative<event::Bound>(e); })));

            // Video arrives at the operator.
            for (std::uint32_t i = 0; i < 100 && op.media_units == 0; ++i) {
                std::vector<std::uint8_t> unit{0,    0,    0,    1,
                                               0x65, 0x88, 0x84, static_cast<std::uint8_t>(i)};
                EXPECT_TRUE(co_await handle.send_video(i * 3000, unit));
                co_await pause(50ms);
            }
            EXPECT_GT(op.media_units, 0);

            // A message on "zel-ctl" each way.
            for (int i = 0; i < 250 && !op.ctl; ++i)
                co_await pause(20ms);
            EXPECT_TRUE(op.ctl);
            if (op.ctl) {
                std::string input = R"({"t":"r"})";
                EXPECT_TRUE(op.endpoint->write_channel(
                    *op.ctl, false,
                    std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
                // Compares kind and bytes, so a message that arrived on the bulk channel or was
                // altered on the way does not satisfy it.
                EXPECT_TRUE(co_await drain(has([&](const DriverEvent& e) {
                    auto* data = std::get_if<event::ChannelData>(&e);
                    return data && data->kind == ChannelKind::Control &&
                           data->data == std::vector<std::uint8_t>(input.begin(), input.end());
                })));
                // The open event may already have been collected while waiting for the data;
                // drain() then finds it in seen without reading further.
                EXPECT_TRUE(co_await drain(has([](const DriverEvent& e) {
                    auto* open = std::get_if<event::ChannelOpen>(&e);
                    return open && open->kind == ChannelKind::Control;
                })));
                std::vector<std::uint8_t> reply = {'o', 'k'};
                EXPECT_TRUE(co_await handle.send_on_channel(ChannelKind::Control, reply));
                for (int i = 0; i < 250 && op.channel_data.empty(); ++i)
                    co_await pause(20ms);
                EXPECT_EQ(op.channel_data, (std::vector<std::vector<std::uint8_t>>{reply}));
            }

            // The selected pair is the relayed one.
            std::optional<DriverStats> stats;
            // The pair may not be selected at the first look, so stats are polled for up to about
            // 5 s.
            for (int i = 0; i < 100 && !(stats && stats->selected_pair); ++i) {
                auto got = co_await handle.stats();
                if (got)
                    stats = *got;
                co_await pause(50ms);
            }
            EXPECT_TRUE(stats && stats->selected_pair);
            if (stats && stats->selected_pair) {
                EXPECT_EQ(stats->selected_pair->first, relayed);
                EXPECT_EQ(stats->selected_pair->second, op.address);
            }
            co_await handle.close();
            // Reads on until the handle has no more events, so that the last entry in seen shows
            // how the session ended.
            while (auto e = co_await handle.next_event())
                seen.push_back(std::move(*e));
            op.stop = true;
            done = true;
        },
        asio::detached);
    io.run_for(90s);
    // Tells a finished coroutine from one cut off by the 90 s limit, or one that returned early
    // because the offer was refused.
    EXPECT_TRUE(done);
    // Every datagram the operator got came from the relay.
    ASSERT_TRUE(relayed);
    // Equality with a one-element set says two things: something did arrive, and nothing came
    // directly from the handle's own socket.
    EXPECT_EQ(op.sources, (std::set<rtc::SocketAddr>{*relayed}));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::holds_alternative<event::Ended>(seen.back()));
}

}  // namespace
}  // namespace zel::transport
