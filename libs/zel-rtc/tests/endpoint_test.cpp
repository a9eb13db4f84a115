/*
 * Checks how an endpoint behaves at its edges: a failing random source, input before any
 * connection, calls after a disconnect, and an offer with nothing in it. Time and datagrams are
 * passed in as arguments and results are polled out, so most cases drive a single object by hand
 * with no socket or sleep. The statistics case instead runs two endpoints through a full offer and
 * answer, then lets a virtual network carry their traffic.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "virtual_network.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/stun.hpp"

namespace zel::rtc {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000s;

// A data-only offer: its one section, mid 0, is the SCTP application, so naming "0" in a media
// call reaches a section that exists but has no video. The fingerprint is the 16 bytes 00 to FF
// written twice, which makes the 32 that SHA-256 needs. It lists no candidates.
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
    "EE:FF\r\na=setup:actpass\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

// Gives an endpoint that has a local candidate and an accepted offer but has exchanged no
// datagram, so neither DTLS nor SCTP has begun. The checks are EXPECT because gtest's ASSERT
// macros return void and cannot be used in a function that returns a value.
std::unique_ptr<Endpoint> answered() {
    auto ep = make_endpoint({}, kStart);
    EXPECT_TRUE(ep);
    auto host = *SocketAddr::parse("10.0.0.1:1000");
    EXPECT_TRUE((*ep)->add_local_candidate({CandidateType::Host, host, host, "udp"}));
    EXPECT_TRUE((*ep)->accept_offer(*parse_offer(kOffer)));
    return std::move(*ep);
}

// The ICE credentials and every check's id come from the random source: a
// source that fails gives no endpoint, and an agent whose source fails
// later sends no check until it draws again.
TEST(Endpoint, AFailedRandomSourceIsAnErrorNeverZeros) {
    EndpointConfig config;
    config.random = [](std::span<std::uint8_t>) { return false; };
    auto ep = make_endpoint(config, kStart);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().kind, ErrorKind::Crypto);
    EXPECT_EQ(ep.error().detail, "falha do gerador aleatório do sistema");

    // Captured by reference below, so setting it later changes the source the agent already holds.
    bool working = false;
    IceAgent agent(IceConfig{.local_ufrag = "aaaa",
                             .local_pwd = "aaaaaaaaaaaaaaaaaaaaaa",
                             .role = IceRole::Controlling,
                             .tie_breaker = 1,
                             .timings = {},
                             .max_remote_candidates = 100,
                             .max_unproven_candidates = 16,
                             .max_pairs = 256,
                             .max_held_datagrams = 8,
                             .max_held_bytes = 8192,
                             .random = [&](std::span<std::uint8_t> out) {
                                 // The buffer is filled even when the result is false, so only the
                                 // return value tells the agent that the draw failed.
                                 std::fill(out.begin(), out.end(), std::uint8_t{7});
                                 return working;
                             }});
    agent.set_remote_credentials("bbbb", "bbbbbbbbbbbbbbbbbbbbbb");
    auto host = *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host");
    ASSERT_TRUE(agent.add_local_candidate(host, *SocketAddr::parse("10.0.0.1:1000")));
    ASSERT_TRUE(agent.add_remote_candidate(
        *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.2 2000 typ host")));
    // Ten timeouts, from 0 to 450 ms after the start, each with the source failing; none may queue
    // a check.
    for (int i = 0; i < 10; ++i) {
        agent.handle_timeout(kStart + i * 50ms);
        EXPECT_FALSE(agent.poll_transmit());
    }
    working = true;
    agent.handle_timeout(kStart + 500ms);
    auto check = agent.poll_transmit();
    ASSERT_TRUE(check);
    // The source writes only sevens, so an id of all sevens shows the bytes came from it.
    stun::TransactionId sevens{};
    sevens.fill(7);
    EXPECT_EQ(stun::decode(check->data)->transaction_id, sevens);
}

TEST(Endpoint, OwnFingerprintIsSha256OfItsCertificate) {
    auto a = make_endpoint({}, kStart);
    auto b = make_endpoint({}, kStart);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->local_fingerprint().algorithm, "sha-256");
    EXPECT_EQ((*a)->local_fingerprint().digest.size(), 32u);
    // Both endpoints use the same default configuration, so differing digests mean the certificate
    // is not a shared one.
    EXPECT_NE((*a)->local_fingerprint().digest, (*b)->local_fingerprint().digest);
    EXPECT_NE((*a)->local_ufrag(), (*b)->local_ufrag());
}

TEST(Endpoint, StrayMediaInputIsDroppedAndNoChannelExistsBeforeSctp) {
    auto ep = answered();
    // The first byte tells the protocols apart on a shared port: 22 is a DTLS handshake record,
    // 0x80 is RTP version 2 and 16 falls in the ZRTP range. Five bytes are less than the 13 of a
    // DTLS record header.
    const std::uint8_t dtls[] = {22, 254, 253, 0, 0};
    const std::uint8_t rtp[] = {0x80, 96, 0, 1};
    const std::uint8_t zrtp[] = {16, 0, 0};
    auto from = *SocketAddr::parse("10.0.0.2:2000");
    auto to = *SocketAddr::parse("10.0.0.1:1000");
    // A truncated DTLS record and RTP before any keys: dropped.
    EXPECT_TRUE(ep->handle_receive({from, to, dtls}, kStart));
    EXPECT_TRUE(ep->handle_receive({from, to, rtp}, kStart));
    EXPECT_TRUE(ep->handle_receive({from, to, zrtp}, kStart));  // not ours: dropped
    EXPECT_TRUE(ep->is_alive());
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(ep->write_channel(0, true, bytes).error().kind, ErrorKind::InvalidState);
    // The session has no video media.
    EXPECT_EQ(ep->write_media("0", 102, kStart, 0, 90000, bytes).error().kind,
              ErrorKind::InvalidState);
    EXPECT_EQ(ep->request_keyframe("0").error().kind, ErrorKind::InvalidState);
    // The offer did carry a fingerprint, but this one stays empty because no handshake has
    // presented a certificate.
    EXPECT_FALSE(ep->remote_certificate_fingerprint());
    EXPECT_FALSE(ep->channel(0));
}

TEST(Endpoint, DisconnectEndsTheOutputs) {
    auto ep = answered();
    // Polling must work first, so that the error after the disconnect can be put down to the
    // disconnect.
    ASSERT_TRUE(ep->poll_output());
    ASSERT_TRUE(ep->disconnect());
    EXPECT_FALSE(ep->is_alive());
    auto o = ep->poll_output();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind, ErrorKind::Disconnected);
    EXPECT_FALSE(ep->handle_timeout(kStart + 1s));
    const std::uint8_t stun[20] = {0, 1};
    EXPECT_FALSE(ep->handle_receive(
        {*SocketAddr::parse("10.0.0.2:2000"), *SocketAddr::parse("10.0.0.1:1000"), stun}, kStart));
}

TEST(Endpoint, StatisticsEveryIntervalWithTheSelectedPair) {
    testing::VirtualNetwork net(kStart);
    auto a = make_endpoint({}, kStart);
    auto b = make_endpoint({}, kStart);
    ASSERT_TRUE(a && b);
    auto ha = *SocketAddr::parse("10.0.0.1:1000");
    auto hb = *SocketAddr::parse("10.0.0.2:2000");
    ASSERT_TRUE((*a)->add_local_candidate({CandidateType::Host, ha, ha, "udp"}));
    ASSERT_TRUE((*b)->add_local_candidate({CandidateType::Host, hb, hb, "udp"}));
    ChannelConfig ctl;
    ctl.label = "zel-ctl";
    // Without a channel or media the offer would be empty, and the check on *offer below would
    // fail.
    ASSERT_TRUE((*a)->add_channel(ctl));
    auto offer = (*a)->create_offer();
    ASSERT_TRUE(offer && *offer);
    auto answer = (*b)->accept_offer(*parse_offer((*offer)->text));
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*a)->accept_answer(**offer, *parse_answer(*answer)));
    // A second answer for the same offer is refused.
    EXPECT_EQ((*a)->accept_answer(**offer, *parse_answer(*answer)).error().kind,
              ErrorKind::InvalidState);
    // Taken before the move below empties b; the object itself stays at the same address, so the
    // pointer holds while net keeps the endpoint.
    auto* pb = b->get();
    net.add(0, std::move(*a));
    net.add(1, std::move(*b));
    net.attach(ha, 0);
    net.attach(hb, 1);
    // The condition is never true, so the network runs for the full 3 s of virtual time.
    net.run_until([] { return false; }, 3s);
    auto s = pb->stats();
    EXPECT_EQ(s.ice_state, IceState::Completed);
    EXPECT_GT(s.bytes_tx, 0u);
    EXPECT_GT(s.bytes_rx, 0u);
    ASSERT_TRUE(s.selected_pair);
    EXPECT_EQ(s.selected_pair->remote, ha);
    ASSERT_TRUE(s.selected_pair->rtt);
    EXPECT_EQ(*s.selected_pair->rtt, 20ms);  // two hops of the virtual latency
}

TEST(Endpoint, OfferWithNothingAddedIsNone) {
    auto ep = make_endpoint({}, kStart);
    ASSERT_TRUE(ep);
    auto offer = (*ep)->create_offer();
    // Two layers: the call itself succeeds, and the optional inside it is empty because there is
    // nothing to negotiate.
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->has_value());
}

}  // namespace
}  // namespace zel::rtc
