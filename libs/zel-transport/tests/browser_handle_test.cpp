// Real headless Chromium against a real transport handle: the page offers a
// recvonly video transceiver and the two data channels, the handle answers,
// is bound to the fingerprint of the browser's offer, sends H.264 access
// units, and takes what the browser sends on each channel. The network is
// the harness's namespace; every wait is on a condition with a long deadline.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../zel-rtc/tests/browser_harness.hpp"
#include "../../zel-rtc/tests/media/h264_codec.hpp"
#include "zel/transport/fingerprint.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The page sends one message on each channel as it opens (the accent as an
// escape: the harness serves the page without a charset), and reports
// "<ice state> <channels open> <frames decoded>" once both are open and it
// decoded frames, or at its own deadline.
const std::string kPage = rtc::test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  let open = 0;
  for (const dc of [pc.createDataChannel('zel-ctl'), pc.createDataChannel('zel-bulk')]) {
    dc.onopen = () => { ++open; dc.send('ol\u00e1 do navegador em ' + dc.label); };
  })",
                                                  R"(
    let decoded = 0;
    for (let i = 0; i < 240; ++i) {
      await new Promise(r => setTimeout(r, 250));
      (await pc.getStats()).forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded || 0;
      });
      if (open === 2 && decoded > 10) break;
    }
    result = pc.iceConnectionState + ' ' + open + ' ' + decoded;)");

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(TransportBrowser, ChromiumDecodesVideoAndTalksOnBothChannelsThroughTheHandle) {
    if (!rtc::test::inside_test_namespace()) {
        return;
    }
    rtc::test::TestSockets sockets;  // its listener serves the page; the handle has its own UDP
    ASSERT_TRUE(sockets.ok());
    asio::io_context io;
    TransportConfig config;
    config.local_addrs = {*rtc::IpAddr::parse(rtc::test::kNamespaceHost)};
    auto spawned = TransportHandle::spawn(io.get_executor(), config);
    ASSERT_TRUE(spawned) << to_text(spawned.error());
    auto handle = std::move(*spawned);
    rtc::test::Chromium browser(sockets.url);
    ASSERT_TRUE(browser.running());

    std::optional<std::string> report;
    std::optional<Fingerprint> offered;  // read from the browser's offer ourselves
    std::optional<Fingerprint> bound_to;
    bool bound = false;
    bool keyframe_asked = false;
    std::set<ChannelKind> opened;
    std::map<ChannelKind, std::vector<std::string>> received;
    std::vector<std::string> failures;
    std::optional<CloseReason> ended;
    std::uint64_t units_sent = 0;
    const auto done = [&] {
        return report && !received[ChannelKind::Control].empty() &&
               !received[ChannelKind::Bulk].empty();
    };

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto next = co_await handle->next_event()) {
            if (std::holds_alternative<event::Bound>(*next)) {
                bound = true;
            } else if (std::holds_alternative<event::KeyframeRequested>(*next)) {
                keyframe_asked = true;
            } else if (auto* open = std::get_if<event::ChannelOpen>(&*next)) {
                opened.insert(open->kind);
            } else if (auto* data = std::get_if<event::ChannelData>(&*next)) {
                received[data->kind].push_back(text(data->data));
            } else if (auto* end = std::get_if<event::Ended>(&*next)) {
                ended = end->reason;
            }
        }
    }, asio::detached);

    // Serves the page and its offer, and writes a frame every 33 ms once bound.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        rtc::test::TestEncoder encoder(320, 180, 500000);
        asio::steady_timer timer(io);
        const auto deadline = rtc::test::WallClock::now() + 90s;
        int frame = 0;
        auto next_frame = rtc::test::WallClock::now();
        while (!done() && !ended && rtc::test::WallClock::now() < deadline) {
            pollfd p{sockets.listener, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                int conn = accept(sockets.listener, nullptr, nullptr);
                if (auto req = rtc::test::read_request(conn)) {
                    if (req->method == "GET") {
                        rtc::test::reply(conn, "text/html", kPage);
                    } else if (req->path == "/offer") {
                        auto theirs = check_remote_fingerprints(req->body);
                        if (theirs)
                            offered = *theirs;
                        std::string sdp = req->body;
                        auto answer = co_await handle->accept_offer(std::move(sdp));
                        auto remote = co_await handle->remote_fingerprint();
                        if (!answer) {
                            failures.push_back("accept_offer: " + to_text(answer.error()));
                        } else if (!remote || !*remote) {
                            failures.push_back("no remote fingerprint after the offer");
                        } else {
                            bound_to = **remote;
                            auto bind = co_await handle->bind_fingerprint(**remote);
                            if (!bind)
                                failures.push_back("bind_fingerprint: " + to_text(bind.error()));
                        }
                        rtc::test::reply(conn, "application/sdp", answer ? *answer : "");
                    } else if (req->path == "/result") {
                        report = req->body;
                        rtc::test::reply(conn, "text/plain", "");
                    }
                }
                if (conn >= 0)
                    close(conn);
            }
            if (bound && rtc::test::WallClock::now() >= next_frame) {
                auto unit = encoder.encode(frame, keyframe_asked || frame == 0);
                keyframe_asked = false;
                if (!unit.empty()) {
                    auto sent = co_await handle->send_video(static_cast<std::uint64_t>(frame) * 3000, unit);
                    if (sent)
                        ++units_sent;
                    else if (sent.error().kind != TransportError::Kind::Busy)
                        failures.push_back("send_video: " + to_text(sent.error()));
                }
                ++frame;
                next_frame += 33ms;
            }
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await handle->close();
    }, asio::detached);

    io.run_for(150s);
    EXPECT_TRUE(io.stopped()) << "a task of the transport outlived its close";

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(report) << "the browser never reported";
    RecordProperty("browser", *report);
    ASSERT_TRUE(offered);
    EXPECT_EQ(bound_to, offered);
    EXPECT_TRUE(bound);
    EXPECT_GT(units_sent, 0u);
    // "<ice state> <channels open> <frames decoded>"
    std::istringstream in(*report);
    std::string state;
    int open = 0;
    int decoded = 0;
    in >> state >> open >> decoded;
    EXPECT_TRUE(state == "connected" || state == "completed") << *report;
    EXPECT_EQ(open, 2) << *report;
    EXPECT_GT(decoded, 0) << *report;
    EXPECT_EQ(opened, (std::set<ChannelKind>{ChannelKind::Control, ChannelKind::Bulk}));
    ASSERT_FALSE(received[ChannelKind::Control].empty());
    ASSERT_FALSE(received[ChannelKind::Bulk].empty());
    EXPECT_EQ(received[ChannelKind::Control][0], "olá do navegador em zel-ctl");
    EXPECT_EQ(received[ChannelKind::Bulk][0], "olá do navegador em zel-bulk");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, CloseReason::local()) << debug_text(*ended);
}

}  // namespace
}  // namespace zel::transport
