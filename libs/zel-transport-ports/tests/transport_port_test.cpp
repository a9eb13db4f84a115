// The session core's transport port over a real handle and real sockets on
// 127.0.0.1, against a second WebRTC endpoint acting as the operator.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "operator_peer.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace zel::transport_ports {
namespace {

namespace asio = boost::asio;
namespace core = agent_core;
using namespace std::chrono_literals;
using test::Operator;

// Waits for a port event that `want` accepts, keeping the others.
template <class Want>
asio::awaitable<bool> wait_for(core::TransportHandle& handle, std::vector<core::DriverEvent>& seen, Want want) {
    // Each event taken is recorded before it is tested, so one passed over here is gone from the
    // handle and a later wait cannot match it.
    while (auto event = co_await handle.next_event()) {
        seen.push_back(*event);
        if (want(*event))
            co_return true;
        // Checked after `want`, so a caller may wait for Ended itself; for any other wait it means
        // the event can no longer come.
        if (std::holds_alternative<core::driver_event::Ended>(*event))
            co_return false;
    }
    co_return false;
}

// A transport whose only local address is 127.0.0.1.
auto start_on_loopback(asio::io_context& io) {
    // The factory is local and gone on return; the started handle outlives it.
    WebRtcTransportFactory factory(io.get_executor());
    core::TransportConfig config;
    config.host_ips = {url::IpAddress::v4({127, 0, 0, 1})};
    return factory.start(config);
}

TEST(TransportPort, AnOperatorSessionOverRealSockets) {
    asio::io_context io;
    Operator op(io);
    // The video and both channels are added before `create_offer`, so that the offer covers them.
    op.endpoint->add_media(rtc::MediaKind::Video, rtc::Direction::RecvOnly);
    for (auto label : {"zel-ctl", "zel-bulk"}) {
        rtc::ChannelConfig config;
        config.label = label;
        ASSERT_TRUE(op.endpoint->add_channel(config));
    }
    auto offer = op.endpoint->create_offer();
    // Two layers: the call may fail, or succeed without an offer. The code below relies on both
    // checks when it writes `**offer`.
    ASSERT_TRUE(offer && *offer);

    auto started = start_on_loopback(io);
    ASSERT_TRUE(started) << started.error().text;
    auto handle = std::move(*started);

    bool done = false;
    // The pump and the test body share the one thread in `run_for`, so `op`'s plain fields need no
    // lock: they change only while the body is suspended.
    asio::co_spawn(io, op.pump(), asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<core::DriverEvent> seen;
        // Inside a coroutine the ASSERT macros do not compile, as they use a plain `return`; hence
        // EXPECT followed by an explicit `co_return`, which leaves `done` false.
        auto answer = co_await handle->accept_offer((*offer)->text);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().text);
        if (!answer)
            co_return;
        EXPECT_TRUE(op.endpoint->accept_answer(**offer, *rtc::parse_answer(*answer)));
        // This fingerprint comes from the applied offer, so it can be compared before anything is
        // bound.
        auto remote = co_await handle->remote_fingerprint();
        const core::Fingerprint expected = op.fingerprint();
        EXPECT_TRUE(remote && *remote && **remote == expected);
        EXPECT_TRUE(co_await handle->bind_fingerprint(expected));
        EXPECT_TRUE(co_await wait_for(*handle, seen, [](const core::DriverEvent& e) {
            return std::holds_alternative<core::driver_event::Bound>(e);
        }));

        // Video: access units reach the operator's decoder side.
        for (std::uint32_t i = 0; i < 30 && op.media_units == 0; ++i) {
            // The last byte and the second value follow `i`, so each attempt differs: i = 2 gives
            // byte 2 and 6000.
            core::AccessUnit unit{{0, 0, 0, 1, 0x65, 0x88, 0x84, static_cast<std::uint8_t>(i)}, i * 3000, true};
            auto sent = co_await handle->send_video(unit);
            EXPECT_TRUE(sent) << (sent ? "" : sent.error().text);
            // The pause lets the pump run and count a unit. Every send must succeed, but only one
            // unit has to arrive within the 30 attempts, about 1.5 s of pauses.
            asio::steady_timer pause(io, 50ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_GT(op.media_units, 0);

        // An input on "zel-ctl" arrives as control-channel data.
        for (int i = 0; i < 200 && !op.ctl; ++i) {
            // The pump sets `op.ctl` when it sees the channel open; 200 pauses of 20 ms give it
            // about 4 s.
            asio::steady_timer pause(io, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(op.ctl);
        if (op.ctl) {
            std::string input = R"({"t":"r"})";
            EXPECT_TRUE(op.endpoint->write_channel(
                *op.ctl, false, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
            // The input is written only after the wait for Bound has finished, so that wait cannot
            // have swallowed its event.
            bool got = co_await wait_for(*handle, seen, [&](const core::DriverEvent& e) {
                auto* data = std::get_if<core::driver_event::ChannelData>(&e);
                return data && data->kind == core::ChannelKind::Control &&
                       std::string(data->bytes.begin(), data->bytes.end()) == input;
            });
            EXPECT_TRUE(got);
        }
        co_await handle->close();
        // Drained until the handle has no more events, so that `back()` below proves Ended came
        // last.
        while (auto e = co_await handle->next_event())
            seen.push_back(*e);
        EXPECT_TRUE(std::holds_alternative<core::driver_event::Ended>(seen.back()));
        // The pump reads this at the top of its loop and sleeps at most 50 ms, so `run_for` can
        // return long before its limit.
        op.stop = true;
        done = true;
    }, asio::detached);
    // The limit turns a hang into a failure: a body that never finishes leaves `done` false.
    io.run_for(60s);
    EXPECT_TRUE(done);
}

// A bulk message above its limit ends the session as a protocol violation
// in the transport's own words, whatever its size: the operator is told the
// host takes any size, so that it sends what the host refuses.
TEST(TransportPort, ABulkMessageAboveItsLimitEndsAsAViolation) {
    // The first size is one byte over the limit of 262144, the second well beyond it.
    for (std::size_t size : {std::size_t{262145}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        asio::io_context io;
        Operator op(io);
        std::optional<rtc::ChannelId> bulk;
        for (auto label : {"zel-ctl", "zel-bulk"}) {
            rtc::ChannelConfig config;
            config.label = label;
            auto id = op.endpoint->add_channel(config);
            ASSERT_TRUE(id);
            // Compared as text: `label` is a `const char*`, and a plain `==` could compare
            // addresses.
            if (std::string_view(label) == "zel-bulk")
                bulk = *id;
        }
        auto offer = op.endpoint->create_offer();
        ASSERT_TRUE(offer && *offer);
        auto started = start_on_loopback(io);
        ASSERT_TRUE(started) << started.error().text;
        auto handle = std::move(*started);

        std::optional<core::CloseReason> ended;
        asio::co_spawn(io, op.pump(), asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::vector<core::DriverEvent> seen;
            auto answer = co_await handle->accept_offer((*offer)->text);
            EXPECT_TRUE(answer);
            if (!answer)
                co_return;
            std::string text = *answer;
            // Only the operator's copy of the answer is edited; the transport keeps its own limit
            // of 262144, which the message must then break.
            const std::string announced = "a=max-message-size:262144";
            auto at = text.find(announced);
            EXPECT_NE(at, std::string::npos);
            // The expectation above does not stop the body, and `replace` at `npos` would throw.
            if (at != std::string::npos)
                text.replace(at, announced.size(), "a=max-message-size:0");
            EXPECT_TRUE(op.endpoint->accept_answer(**offer, *rtc::parse_answer(text)));
            const core::Fingerprint expected = op.fingerprint();
            EXPECT_TRUE(co_await handle->bind_fingerprint(expected));
            EXPECT_TRUE(co_await wait_for(*handle, seen, [](const core::DriverEvent& e) {
                auto* open = std::get_if<core::driver_event::ChannelOpen>(&e);
                return open && open->kind == core::ChannelKind::Bulk;
            }));
            std::vector<std::uint8_t> big(size, 2);
            bool written = false;
            for (int i = 0; i < 200 && !written; ++i) {
                auto w = op.endpoint->write_channel(*bulk, true, big);
                // An error and a plain false both mean try again; the loop stops at the first
                // success, so one message is sent.
                written = w && *w;
                if (!written) {
                    asio::steady_timer pause(io, 20ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
            EXPECT_TRUE(written);
            // Not `wait_for`, because the reason inside Ended is needed; it is copied out, as the
            // event dies with the iteration.
            while (auto e = co_await handle->next_event()) {
                if (auto* end = std::get_if<core::driver_event::Ended>(&*e)) {
                    ended = end->reason;
                    break;
                }
            }
            op.stop = true;
        }, asio::detached);
        io.run_for(60s);
        // Back in the test body ASSERT is allowed; it guards the dereferences below.
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind, core::CloseReasonKind::ProtocolViolation) << ended->text;
        // The text must name the full size of the message, so 300000 for the second case, not the
        // point where the limit was crossed.
        EXPECT_EQ(ended->text, fmt::format("mensagem de {} bytes acima do limite de 262144 em zel-bulk", size));
    }
}

}  // namespace
}  // namespace zel::transport_ports
