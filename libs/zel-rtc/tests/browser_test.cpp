// Real headless Chromium against the endpoint, inside a network namespace of
// the test's own (a veth pair whose ends both stay inside it): the browser
// offers, the endpoint answers, and ICE must reach connected on both sides.
// The endpoint is driven by a small loop of the test's own over real UDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "browser_harness.hpp"
#include "stranger_records.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc {
namespace {

const std::string kPage = test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.createDataChannel('zel-ctl');
  pc.createDataChannel('zel-bulk');)",
                                             R"(
    result = await new Promise(r => {
      const check = () => { const s = pc.iceConnectionState;
        if (s === 'connected' || s === 'completed' || s === 'failed') r(s); };
      pc.oniceconnectionstatechange = check; check(); setTimeout(() => r(pc.iceConnectionState), 10000); });)");

using namespace test;

TEST(Browser, ChromiumReachesIceConnectedWithOurAnswer) {
    if (!inside_test_namespace()) {
        return;
    }
    BrowserPeer peer;
    ASSERT_TRUE(peer.ready());
    auto& ep = peer.endpoint();

    std::vector<IceState> states;
    // The page may report before our side has seen the nominated pair:
    // keep serving until both have.
    const auto ours_connected = [&states] {
        return std::find(states.begin(), states.end(), IceState::Connected) != states.end();
    };
    auto [result, refused] = peer.run({
        .page = kPage,
        .deadline = std::chrono::seconds(40),
        .tick = std::chrono::milliseconds(50),
        .on_event =
            [&](const Event& e) {
                if (auto* s = std::get_if<event::IceStateChanged>(&e)) {
                    states.push_back(s->state);
                }
            },
        .done = [&](const auto& report) { return report && ours_connected(); },
    });

    ASSERT_TRUE(result) << "the browser never reported";
    EXPECT_TRUE(*result == "connected" || *result == "completed") << *result;
    EXPECT_NE(std::find(states.begin(), states.end(), IceState::Connected), states.end());
    auto pair = ep.stats().selected_pair;
    ASSERT_TRUE(pair);
    // The browser hides its host address behind a ".local" name: the pair's
    // remote end was learnt from its checks.
    EXPECT_EQ(pair->remote.ip, IpAddr::v4(10, 77, 0, 1));
    EXPECT_FALSE(refused) << to_text(*refused);
}

using Bytes = std::vector<std::uint8_t>;

// Chromium may open the channel before its connection state has caught up,
// so the page waits for the state rather than reads it; a second later it
// reads it again. Its waits end within 75 s, before the run's deadline.
const std::string kChannelPage = test::browser_page(R"(
  const ctl = pc.createDataChannel('zel-ctl');)",
                                                    R"(
    const until = Date.now() + 75000;
    result = await new Promise(r => {
      ctl.onopen = () => { ctl.send('ping'); r('open'); };
      setTimeout(() => r('timeout'), until - Date.now()); });
    result += ' ' + await new Promise(r => {
      const check = () => { const s = pc.connectionState;
        if (s === 'connected' || s === 'failed' || s === 'closed') r(s); };
      pc.addEventListener('connectionstatechange', check); check();
      setTimeout(() => r(pc.connectionState), Math.max(0, until - Date.now())); });
    await new Promise(r => setTimeout(r, 1000));
    result += ' ' + pc.connectionState;)");

// A stranger on another socket of the namespace sends the host DTLS records
// of every kind while the handshake runs (and a little after), with the
// host as DTLS client and as server; before them it resends from its own
// socket a copy of the browser's first check, which the host answers. The
// session connects and its channel carries data all the same; the host
// counts what it dropped.
TEST(Browser, StrangersDtlsRecordsLeaveTheSessionConnecting) {
    if (!inside_test_namespace()) {
        return;
    }
    const auto records = test::stranger_dtls_records();
    for (bool host_is_client : {true, false}) {
        SCOPED_TRACE(host_is_client ? "host as DTLS client" : "host as DTLS server");
        BrowserPeer peer;
        ASSERT_TRUE(peer.ready());
        sockaddr_in from = to_sockaddr(*SocketAddr::parse(std::string(kNamespaceHost) + ":0"));
        int stranger = bound_socket(SOCK_DGRAM, from);
        ASSERT_GE(stranger, 0);
        const auto to = to_sockaddr(peer.sockets.host);
        bool offered = false;
        std::optional<WallClock::time_point> connected_at;
        bool got_ping = false;
        std::uint64_t sent = 0;
        std::optional<Bytes> copied;
        bool resent = false;
        auto [result, refused] = peer.run({
            .page = kChannelPage,
            .deadline = std::chrono::seconds(90),
            .each_turn =
                [&] {
                    // From the answer until a second after DTLS is up.
                    if (!offered || (connected_at &&
                                     WallClock::now() > *connected_at + std::chrono::seconds(1))) {
                        return;
                    }
                    if (copied && !resent) {
                        resent = sendto(stranger, copied->data(), copied->size(), 0,
                                        reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
                    }
                    for (const auto& [name, d] : records) {
                        (void)sendto(stranger, d.data(), d.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
                        ++sent;
                    }
                },
            .on_event =
                [&](const Event& e) {
                    if (std::holds_alternative<event::Connected>(e)) {
                        connected_at = WallClock::now();
                    }
                    if (auto* d = std::get_if<event::ChannelData>(&e)) {
                        got_ping = std::string(d->data.begin(), d->data.end()) == "ping";
                    }
                },
            .on_datagram =
                [&](const SocketAddr&, std::span<const std::uint8_t> d) {
                    if (!copied && d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01) {
                        copied.emplace(d.begin(), d.end());
                    }
                },
            .done = [&](const auto& report) { return report && got_ping; },
            .edit_offer =
                [&](std::string& offer) {
                    offered = true;
                    for (auto at = offer.find("a=setup:actpass");
                         !host_is_client && at != std::string::npos;
                         at = offer.find("a=setup:actpass")) {
                        offer.replace(at, 15, "a=setup:active");
                    }
                },
        });
        close(stranger);
        ASSERT_TRUE(result) << "the browser never reported";
        EXPECT_EQ(*result, "open connected connected");
        EXPECT_TRUE(connected_at);
        EXPECT_TRUE(got_ping);
        EXPECT_FALSE(refused) << to_text(*refused);
        EXPECT_TRUE(peer.endpoint().is_alive());
        EXPECT_GT(sent, 0u);
        EXPECT_TRUE(resent);
        // The copy was answered, but the stranger's records were only held
        // for its pair (within the bound) or dropped, never taken.
        EXPECT_GT(peer.endpoint().stats().unverified_dropped, 0u);
    }
}

}  // namespace
}  // namespace zel::rtc
