// Real headless Chromium against the endpoint, inside a network namespace of
// the test's own (a veth pair whose ends both stay inside it): the browser
// offers, the endpoint answers, and ICE must reach connected on both sides.
// The endpoint is driven by a small loop of the test's own over real UDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "browser_harness.hpp"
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

}  // namespace
}  // namespace zel::rtc
