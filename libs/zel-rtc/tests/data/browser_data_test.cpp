// Real headless Chromium against the whole endpoint: the page offers a
// recvonly video transceiver and the two data channels, our endpoint answers
// over real UDP, sends H.264 and a message on each channel, and the browser
// answers each message. The network is a namespace of the test's own (see
// browser_harness.hpp); every wait is on a condition with a long deadline.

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

using namespace test;

// The page echoes every message it gets, prefixed with "echo:", and reports
// "<ice state> <channels open> <messages got> <frames decoded>" once it has
// a message on both channels and decoded frames, or at its own deadline.
const std::string kPage = test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  const channels = [pc.createDataChannel('zel-ctl'), pc.createDataChannel('zel-bulk')];
  let open = 0, got = 0;
  for (const dc of channels) {
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => { ++open; };
    dc.onmessage = (m) => {
      ++got;
      const text = typeof m.data === 'string' ? m.data : new TextDecoder().decode(m.data);
      dc.send('echo:' + text);
    };
  })",
                                              R"(
    let decoded = 0;
    for (let i = 0; i < 240; ++i) {
      await new Promise(r => setTimeout(r, 250));
      (await pc.getStats()).forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded || 0;
      });
      if (open === 2 && got >= 2 && decoded > 10) break;
    }
    result = pc.iceConnectionState + ' ' + open + ' ' + got + ' ' + decoded;)");

TEST(BrowserData, ChromiumOpensBothChannelsAndDecodesOurVideo) {
    if (!inside_test_namespace()) {
        return;
    }
    BrowserPeer peer;
    ASSERT_TRUE(peer.ready());
    auto& ep = peer.endpoint();

    VideoFeed feed(320, 180, 500000);
    bool ice_connected = false;
    std::map<ChannelId, std::string> labels;
    std::map<std::string, std::vector<std::string>> received;  // by label
    auto [result, failure] = peer.run({
        .page = kPage,
        .deadline = std::chrono::seconds(90),
        .each_turn = [&] { feed.write_due(ep); },
        .on_event =
            [&](const Event& e) {
                feed.on_event(e);
                if (auto* s = std::get_if<event::IceStateChanged>(&e)) {
                    ice_connected = ice_connected || s->state == IceState::Connected ||
                                    s->state == IceState::Completed;
                } else if (auto* open = std::get_if<event::ChannelOpen>(&e)) {
                    labels[open->id] = open->label;
                    auto config = ep.channel(open->id);
                    ASSERT_TRUE(config);
                    EXPECT_TRUE(config->ordered);
                    EXPECT_FALSE(config->max_retransmits || config->max_packet_lifetime);
                    std::string hello = "olá " + open->label;
                    auto w = ep.write_channel(
                        open->id, open->label == "zel-bulk",
                        {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
                    ASSERT_TRUE(w && *w);
                } else if (auto* d = std::get_if<event::ChannelData>(&e)) {
                    received[labels[d->id]].emplace_back(d->data.begin(), d->data.end());
                }
            },
        .done =
            [&](const auto& report) {
                return report && received["zel-ctl"].size() >= 1 &&
                       received["zel-bulk"].size() >= 1;
            },
        .timeout_errors_count = true,
    });
    if (!failure) {
        failure = feed.write_error();
    }

    ASSERT_TRUE(result) << "the browser never reported";
    RecordProperty("browser", *result);
    EXPECT_FALSE(failure) << to_text(*failure);
    EXPECT_TRUE(ice_connected);
    // "<ice state> <channels open> <messages got> <frames decoded>"
    std::istringstream in(*result);
    std::string state;
    int open = 0;
    int got = 0;
    int decoded = 0;
    in >> state >> open >> got >> decoded;
    EXPECT_TRUE(state == "connected" || state == "completed") << *result;
    EXPECT_EQ(open, 2) << *result;
    EXPECT_GE(got, 2) << *result;
    EXPECT_GT(decoded, 0) << *result;
    std::vector<std::string> labels_seen;
    for (const auto& [id, label] : labels) {
        labels_seen.push_back(label);
    }
    std::sort(labels_seen.begin(), labels_seen.end());
    EXPECT_EQ(labels_seen, (std::vector<std::string>{"zel-bulk", "zel-ctl"}));
    ASSERT_FALSE(received["zel-ctl"].empty());
    ASSERT_FALSE(received["zel-bulk"].empty());
    EXPECT_EQ(received["zel-ctl"][0], "echo:olá zel-ctl");
    EXPECT_EQ(received["zel-bulk"][0], "echo:olá zel-bulk");
}

}  // namespace
}  // namespace zel::rtc
