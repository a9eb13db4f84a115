// Real headless Chromium receives our video: it offers to receive, the
// endpoint answers, DTLS-SRTP comes up and the browser decodes the H.264 we
// send, inside a network namespace of the test's own. The plumbing (the
// namespace, a tiny HTTP server, the real-UDP loop) follows the ICE browser
// test.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "browser_harness.hpp"
#include "video_feed.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc {
namespace {


const std::string kPage = test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.createDataChannel('zel-ctl');)",
                                              R"(
    const state = await new Promise(r => {
      const check = () => { const s = pc.connectionState;
        if (s === 'connected' || s === 'failed') r(s); };
      pc.onconnectionstatechange = check; check(); setTimeout(() => r(pc.connectionState), 15000); });
    let decoded = 0, keys = 0, width = 0, nacks = 0;
    if (state === 'connected') {
      for (let i = 0; i < 40 && decoded < 30; ++i) {
        await new Promise(r => setTimeout(r, 250));
        (await pc.getStats()).forEach(s => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            decoded = s.framesDecoded || 0; keys = s.keyFramesDecoded || 0;
            width = s.frameWidth || 0; nacks = s.nackCount || 0;
          }
        });
      }
    }
    result = state + ' ' + decoded + ' ' + keys + ' ' + width;)");

using namespace test;

TEST(BrowserMedia, ChromiumDecodesOurH264OverDtlsSrtp) {
    if (!inside_test_namespace()) {
        return;
    }
    BrowserPeer peer;
    ASSERT_TRUE(peer.ready());
    auto& ep = peer.endpoint();

    VideoFeed feed(640, 360, 1000000);
    auto [result, refused] = peer.run({
        .page = kPage,
        .deadline = std::chrono::seconds(60),
        .each_turn = [&] { feed.write_due(ep); },
        .on_event = [&](const Event& e) { feed.on_event(e); },
    });

    ASSERT_TRUE(result) << "the browser never reported";
    RecordProperty("browser", *result);
    EXPECT_TRUE(feed.connected());
    EXPECT_FALSE(refused) << to_text(*refused);
    EXPECT_FALSE(feed.write_error()) << to_text(*feed.write_error());
    // "connected <frames decoded> <keyframes decoded> <width>"
    std::istringstream in(*result);
    std::string state;
    int decoded = 0;
    int keys = 0;
    int width = 0;
    in >> state >> decoded >> keys >> width;
    EXPECT_EQ(state, "connected") << *result;
    EXPECT_GE(decoded, 30) << *result;
    EXPECT_GE(keys, 1) << *result;
    EXPECT_EQ(width, 640) << *result;
    // Chromium's certificate is the one its SDP announced.
    EXPECT_TRUE(ep.remote_certificate_fingerprint());
}

}  // namespace
}  // namespace zel::rtc
