// Real headless Chromium receives our video: it offers to receive, the
// endpoint answers, DTLS-SRTP comes up and the browser decodes the H.264 we
// send, inside a network namespace of the test's own. The plumbing (the
// namespace, a tiny HTTP server, the real-UDP loop) follows the ICE browser
// test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "../browser_harness.hpp"
#include "h264_codec.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.createDataChannel('zel-ctl');
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => { if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 3000); });
  const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
  let result;
  try {
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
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
    result = state + ' ' + decoded + ' ' + keys + ' ' + width;
  } catch (e) { result = 'error ' + e; }
  await fetch('/result', {method: 'POST', body: result});
})();
</script></body></html>)";

using namespace test;

TEST(BrowserMedia, ChromiumDecodesOurH264OverDtlsSrtp) {
    if (!inside_test_namespace()) {
        return;
    }
    BrowserPeer peer;
    ASSERT_TRUE(peer.ready());
    auto& ep = peer.endpoint();

    test::TestEncoder encoder(640, 360, 1000000);
    std::optional<Mid> video;
    bool connected = false;
    std::size_t keyframe_requests = 0;
    int frame = 0;
    auto next_frame = Clock::now();
    std::optional<Error> write_error;
    auto [result, refused] = peer.run({
        .page = kPage,
        .deadline = std::chrono::seconds(60),
        .each_turn =
            [&] {
                if (!connected || !video || Clock::now() < next_frame) {
                    return;
                }
                bool key = keyframe_requests > 0;
                keyframe_requests = 0;
                auto unit = encoder.encode(frame, key);
                if (!unit.empty()) {
                    auto w = ep.write_media(*video, 0, Clock::now(),
                                            static_cast<std::uint64_t>(frame) * 3000, 90000, unit);
                    if (!w && !write_error) {
                        write_error = w.error();
                    }
                }
                ++frame;
                next_frame += std::chrono::milliseconds(33);
            },
        .on_event =
            [&](const Event& e) {
                if (std::holds_alternative<event::Connected>(e)) {
                    connected = true;
                    next_frame = Clock::now();
                } else if (auto* m = std::get_if<event::MediaAdded>(&e)) {
                    if (m->kind == MediaKind::Video) {
                        video = m->mid;
                    }
                } else if (std::holds_alternative<event::KeyframeRequest>(e)) {
                    ++keyframe_requests;
                }
            },
    });

    ASSERT_TRUE(result) << "the browser never reported";
    RecordProperty("browser", *result);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(refused) << to_text(*refused);
    EXPECT_FALSE(write_error) << to_text(*write_error);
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
