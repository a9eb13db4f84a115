// Two whole endpoints (SDP, ICE, DTLS, SRTP, RTP, RTCP) in one process.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "../stranger_records.hpp"
#include "../support/signalled_candidate.hpp"
#include "../virtual_link.hpp"
#include "h264_codec.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/stun.hpp"

namespace zel::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using Peer = test::LinkPeer;

// A offers video to send (and a channel), B answers; both on a virtual link
// with a fixed latency, optional loss and reordering.
struct Call : test::VirtualLink {
    Mid video;

    explicit Call(const std::function<void(std::string&)>& edit_answer = {},
                  const std::function<void(std::string&)>& edit_offer = {})
        : VirtualLink({.latency = 10ms, .seed = 99, .reordering = true, .advance_to_limit = true}) {
        video = a.endpoint->add_media(MediaKind::Video, Direction::SendOnly);
        ChannelConfig ctl;
        ctl.label = "zel-ctl";
        EXPECT_TRUE(a.endpoint->add_channel(ctl));
        negotiate(edit_answer, edit_offer);
    }

    void run_for(Duration d) {
        run_until([] { return false; }, d);
    }

    bool connected() {
        return !a.all<event::Connected>().empty() && !b.all<event::Connected>().empty();
    }
};

TEST(EndpointMedia, VideoFromOfferToAnswerOverDtlsSrtp) {
    Call call;
    call.loss = 0.03;
    call.reorder = 0.2;
    ASSERT_TRUE(call.run_until([&] { return call.connected(); }, 20s));
    EXPECT_EQ(call.a.endpoint->remote_certificate_fingerprint()->digest,
              call.b.endpoint->local_fingerprint().digest);
    EXPECT_EQ(call.b.endpoint->remote_certificate_fingerprint()->digest,
              call.a.endpoint->local_fingerprint().digest);

    test::TestEncoder encoder(640, 360);
    std::vector<Bytes> sent;
    for (int i = 0; i < 45; ++i) {
        auto unit = encoder.encode(i);
        ASSERT_TRUE(call.a.endpoint->write_media(
            call.video, 102, call.clock.now(), static_cast<std::uint64_t>(i) * 3000, 90000, unit));
        sent.push_back(std::move(unit));
        call.run_for(33ms);
    }
    call.run_for(2s);
    auto got = call.b.all<event::MediaData>();
    ASSERT_EQ(got.size(), sent.size());
    test::TestDecoder decoder;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].mid, call.video);
        EXPECT_EQ(got[i].clock_rate, 90000u);
        EXPECT_EQ(got[i].time - got[0].time, 3000u * i);
        EXPECT_EQ(got[i].keyframe, test::has_idr(sent[i]));
        ASSERT_EQ(*got[i].data, sent[i]) << i;
        EXPECT_TRUE(decoder.decode(*got[i].data)) << i;
    }
    // Reports both ways: B measured the loss of A's stream and A hears of it.
    auto stats = call.a.all<event::PeerStats>();
    ASSERT_FALSE(stats.empty());
    EXPECT_TRUE(stats.back().egress_loss.has_value());
    EXPECT_TRUE(call.a.errors.empty());
    EXPECT_TRUE(call.b.errors.empty());

    // A keyframe request from the receiver reaches the sender as an event.
    ASSERT_TRUE(call.b.endpoint->request_keyframe(call.video));
    call.run_for(100ms);
    auto requests = call.a.all<event::KeyframeRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mid, call.video);

    // Disconnect sends close_notify: the peer learns the connection closed.
    call.loss = 0;
    ASSERT_TRUE(call.a.endpoint->disconnect());
    call.run_for(100ms);
    EXPECT_EQ(call.b.all<event::Closed>().size(), 1u);
}

TEST(EndpointMedia, CertificateOtherThanTheSdpFingerprintFailsTheConnection) {
    auto impostor = *make_endpoint({}, Instant{});
    std::string fake = impostor->local_fingerprint().to_sdp();
    Call call([&](std::string& answer) {
        auto at = answer.find("a=fingerprint:");
        while (at != std::string::npos) {
            auto end = answer.find("\r\n", at);
            answer.replace(at, end - at, "a=fingerprint:" + fake);
            at = answer.find("a=fingerprint:", at + 1);
        }
    });
    call.run_until([&] { return !call.a.endpoint->is_alive(); }, 20s);
    EXPECT_FALSE(call.a.endpoint->is_alive());
    ASSERT_FALSE(call.a.errors.empty());
    EXPECT_EQ(call.a.errors.back().kind, ErrorKind::Dtls);
    // Typed as the mismatch, for the transport to act on without reading text.
    EXPECT_EQ(call.a.errors.back().cause, ErrorCause::PeerCertificateMismatch);
    EXPECT_TRUE(call.a.all<event::Connected>().empty());
    EXPECT_FALSE(call.a.endpoint->remote_certificate_fingerprint());
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65, 1};
    EXPECT_FALSE(call.a.endpoint->write_media(call.video, 102, call.clock.now(), 0, 90000, unit));
}

// What someone who knows a port of ours, but is no peer of ICE, may send.
std::vector<std::pair<const char*, Bytes>> stranger_datagrams() {
    auto out = test::stranger_dtls_records();
    Bytes rtp = {0x80, 102, 0, 1, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
    rtp.resize(200, 0x33);
    out.emplace_back("rtp", rtp);
    return out;
}

// A stranger on another socket floods both ends with DTLS records and
// media during the handshake, in both DTLS roles: the call still connects
// and runs, and every such datagram is counted as dropped.
TEST(EndpointMedia, StrangersRecordsNeitherEndNorStallTheHandshake) {
    const auto stranger = *SocketAddr::parse("10.0.0.66:4444");
    for (bool answerer_is_client : {true, false}) {
        SCOPED_TRACE(answerer_is_client ? "answerer is the DTLS client"
                                        : "answerer is the DTLS server");
        Call call({}, [&](std::string& offer) {
            if (!answerer_is_client) {
                auto at = offer.find("a=setup:actpass");
                while (at != std::string::npos) {
                    offer.replace(at, 15, "a=setup:active");
                    at = offer.find("a=setup:actpass");
                }
            }
        });
        const auto junk = stranger_datagrams();
        std::uint64_t sent = 0;
        std::size_t turn = 0;
        const auto flood = [&] {
            if (sent < 2000) {
                for (auto* p : {&call.a, &call.b}) {
                    const auto& d = junk[turn++ % junk.size()].second;
                    auto r =
                        p->endpoint->handle_receive({stranger, p->address, d}, call.clock.now());
                    EXPECT_TRUE(r) << to_text(r.error());
                    ++sent;
                }
            }
        };
        ASSERT_TRUE(call.run_until(
            [&] {
                flood();
                return call.connected();
            },
            20s));
        // And once connected, the same again.
        for (int i = 0; i < 50; ++i) {
            flood();
        }
        call.run_for(200ms);
        EXPECT_TRUE(call.a.endpoint->is_alive());
        EXPECT_TRUE(call.b.endpoint->is_alive());
        EXPECT_TRUE(call.a.errors.empty());
        EXPECT_TRUE(call.b.errors.empty());
        EXPECT_TRUE(call.a.all<event::Closed>().empty());
        EXPECT_TRUE(call.b.all<event::Closed>().empty());
        EXPECT_EQ(call.a.endpoint->stats().unverified_dropped +
                      call.b.endpoint->stats().unverified_dropped,
                  sent);
        test::TestEncoder encoder(320, 180);
        auto unit = encoder.encode(0);
        ASSERT_TRUE(
            call.a.endpoint->write_media(call.video, 102, call.clock.now(), 0, 90000, unit));
        call.run_for(200ms);
        EXPECT_EQ(call.b.all<event::MediaData>().size(), 1u);
    }
}

// The offer made so that the answerer takes the given DTLS role.
std::function<void(std::string&)> answerer_role(bool answerer_is_client) {
    return [answerer_is_client](std::string& offer) {
        for (auto at = offer.find("a=setup:actpass");
             !answerer_is_client && at != std::string::npos; at = offer.find("a=setup:actpass")) {
            offer.replace(at, 15, "a=setup:active");
        }
    };
}

bool is_check(const Transmit& t) {
    return t.data.size() >= 20 && t.data[0] == 0x00 && t.data[1] == 0x01;
}

// Someone on the path copies the operator's (A's) first check to the host
// (B) and resends it from a port of its own, then sends the host fatal
// alerts from there all through the handshake, in both DTLS roles. The
// host answers the copy, but a pair it only answered is no source: the
// alerts wait for a check of ours that never succeeds and go with it.
TEST(EndpointMedia, TheOperatorsCheckResentFromAnotherPortVerifiesNothing) {
    const auto copier = *SocketAddr::parse("10.0.0.66:4444");
    const Bytes alert = test::dtls_record(21, 0, {2, 40});
    for (bool answerer_is_client : {true, false}) {
        SCOPED_TRACE(answerer_is_client ? "answerer is the DTLS client"
                                        : "answerer is the DTLS server");
        Call call({}, answerer_role(answerer_is_client));
        std::optional<Bytes> copied;
        call.tap = [&](const Transmit& t) {
            if (!copied && t.source == call.a.address && t.destination == call.b.address &&
                is_check(t)) {
                copied = t.data;
            }
            return true;
        };
        std::uint64_t alerts = 0;
        const auto copy_and_alert = [&] {
            if (!copied || alerts >= 40) {
                return;
            }
            auto now = call.clock.now();
            if (alerts == 0) {
                EXPECT_TRUE(
                    call.b.endpoint->handle_receive({copier, call.b.address, *copied}, now));
            }
            auto r = call.b.endpoint->handle_receive({copier, call.b.address, alert}, now);
            EXPECT_TRUE(r) << to_text(r.error());
            ++alerts;
        };
        ASSERT_TRUE(call.run_until(
            [&] {
                copy_and_alert();
                return call.connected();
            },
            20s));
        while (alerts < 40) {
            copy_and_alert();
            call.run_for(10ms);
        }
        // Long enough for every check of ours to the copier to fail.
        call.run_for(12s);
        for (auto* p : {&call.a, &call.b}) {
            EXPECT_TRUE(p->endpoint->is_alive());
            EXPECT_TRUE(p->errors.empty());
            EXPECT_TRUE(p->all<event::Closed>().empty());
        }
        const auto stats = call.b.endpoint->stats();
        EXPECT_EQ(stats.unverified_dropped, alerts);  // 8 held first, then dropped with the check
        EXPECT_EQ(stats.unverified_held, 0u);
        ASSERT_TRUE(stats.selected_pair);
        EXPECT_EQ(stats.selected_pair->remote, call.a.address);
        test::TestEncoder encoder(320, 180);
        auto unit = encoder.encode(0);
        ASSERT_TRUE(
            call.a.endpoint->write_media(call.video, 102, call.clock.now(), 0, 90000, unit));
        call.run_for(200ms);
        EXPECT_EQ(call.b.all<event::MediaData>().size(), 1u);
    }
}

// Someone quicker than the operator copies its first check to the host (B)
// and relays both ways whatever reaches its port, so B's check to that port
// succeeds; then it sends B plaintext fatal alerts from there all through
// the handshake. Once the original of the copied check comes from the
// address the operator signalled, the copier's pair gives way to it; before,
// the alerts come from a checked address but not from the pair ICE chose:
// each is dropped and counted, and the call connects, in both DTLS roles.
TEST(EndpointMedia, AlertsFromARelayOfACopiedCheckEndNoHandshake) {
    const auto copier = *SocketAddr::parse("10.0.0.66:4444");
    const Bytes alert = test::dtls_record(21, 0, {2, 40});
    for (bool answerer_is_client : {true, false}) {
        SCOPED_TRACE(answerer_is_client ? "answerer is the DTLS client"
                                        : "answerer is the DTLS server");
        Call call({}, answerer_role(answerer_is_client));
        bool copied = false;
        int relayed = 0;
        call.tap = [&](const Transmit& t) {
            const auto now = call.clock.now();
            if (!copied && t.source == call.a.address && t.destination == call.b.address &&
                is_check(t)) {
                copied = true;
                EXPECT_TRUE(call.b.endpoint->handle_receive({copier, call.b.address, t.data}, now));
            }
            if (t.destination == copier) {
                auto& to = t.source == call.b.address ? call.a : call.b;
                EXPECT_TRUE(to.endpoint->handle_receive({copier, to.address, t.data}, now));
                ++relayed;
            }
            return true;
        };
        std::uint64_t alerts = 0;
        ASSERT_TRUE(call.run_until(
            [&] {
                if (copied && alerts < 400) {
                    auto r = call.b.endpoint->handle_receive({copier, call.b.address, alert},
                                                             call.clock.now());
                    EXPECT_TRUE(r) << to_text(r.error());
                    ++alerts;
                }
                return call.connected();
            },
            20s));
        call.run_for(200ms);
        EXPECT_GT(relayed, 0);
        for (auto* p : {&call.a, &call.b}) {
            EXPECT_TRUE(p->endpoint->is_alive());
            EXPECT_TRUE(p->errors.empty());
        }
        const auto stats = call.b.endpoint->stats();
        EXPECT_GT(stats.unverified_dropped, 0u);
        EXPECT_LE(stats.stray_alerts_dropped + stats.unverified_dropped, alerts);
        ASSERT_TRUE(stats.selected_pair);
        EXPECT_EQ(stats.selected_pair->remote, call.a.address);
    }
}

bool is_nomination(const Transmit& t) {
    const auto m = stun::decode(t.data);
    return m && m->cls == stun::Class::Request && m->find(stun::attr::UseCandidate) != nullptr;
}

struct ChosenCopierCase {
    CandidateType signalled;  // what A signals its own address as
    bool answerer_is_client;
    int first_lost;   // B's first checks to A's address that are lost
    double loss = 0;  // then each of B's checks to A is lost at this rate until the call opens
    unsigned seed = 5;
};

// Someone quicker than the operator (A) copies every check of A's to the
// host (B), nominations included, and relays both ways whatever reaches its
// port. A signals its address as server-reflexive or relayed, which ranks
// below the peer-reflexive pair the copies make, and B's first checks to A
// may be lost, as behind a restricted NAT before A's own check opened it: B
// may select the copier's pair on a copied nomination first. Once B's check
// to A's address is answered, A's nomination there moves B to it; the
// copied nominations resent from the copier's port then move nothing back.
// The call opens on A's address and goes on for 40 s once the copier stops:
// every message A sends meanwhile reaches B.
void run_chosen_copier(const ChosenCopierCase& c) {
    const auto copier = *SocketAddr::parse("10.0.0.66:4444");
    test::VirtualLink link({.latency = 10ms, .seed = c.seed, .advance_to_limit = true});
    ChannelConfig ctl;
    ctl.label = "zel-ctl";
    ASSERT_TRUE(link.a.endpoint->add_channel(ctl));
    link.negotiate({}, [&](std::string& offer) {
        answerer_role(c.answerer_is_client)(offer);
        EXPECT_TRUE(test::signal_as(offer, link.a.address, c.signalled));
    });
    bool copier_chosen = false;
    const auto open = [&] {
        const auto pair = link.b.endpoint->stats().selected_pair;
        copier_chosen = copier_chosen || (pair && pair->remote == copier);
        return link.a.opened("zel-ctl") && link.b.opened("zel-ctl");
    };
    std::mt19937 rng(c.seed);
    std::vector<Bytes> nominations;
    int b_checks = 0;
    bool stopped = false;
    link.tap = [&](const Transmit& t) {
        if (stopped) {
            return true;
        }
        const auto now = link.clock.now();
        if (t.source == link.a.address && t.destination == link.b.address && is_check(t)) {
            (void)link.b.endpoint->handle_receive({copier, link.b.address, t.data}, now);
            if (is_nomination(t)) {
                nominations.push_back(t.data);
            }
        }
        if (t.destination == copier) {
            auto& to = t.source == link.b.address ? link.a : link.b;
            (void)to.endpoint->handle_receive({copier, to.address, t.data}, now);
        }
        if (t.source == link.b.address && t.destination == link.a.address && is_check(t)) {
            if (++b_checks <= c.first_lost) {
                return false;
            }
            return open() || std::uniform_real_distribution<double>(0, 1)(rng) >= c.loss;
        }
        return true;
    };
    if (!link.run_until(open, 30s)) {
        const auto pair = link.b.endpoint->stats().selected_pair;
        ADD_FAILURE() << "the call never opened; B on "
                      << (pair ? pair->remote.to_string() : std::string("no pair"));
        return;
    }
    if (c.first_lost > 0) {
        EXPECT_TRUE(copier_chosen) << "B never selected the copier's pair first";
    }
    ASSERT_FALSE(nominations.empty());
    for (const auto& n : nominations) {
        ASSERT_TRUE(link.b.endpoint->handle_receive({copier, link.b.address, n}, link.clock.now()));
    }
    link.run_until([] { return false; }, 1s);
    auto pair = link.b.endpoint->stats().selected_pair;
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.to_string(), link.a.address.to_string());

    stopped = true;
    const auto a_ctl = *link.a.opened("zel-ctl");
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) {
        const std::string text = fmt::format("{}", i);
        auto w = link.a.endpoint->write_channel(a_ctl, false, Bytes(text.begin(), text.end()));
        ASSERT_TRUE(w && *w) << "message " << i;
        link.run_until([] { return false; }, 1s);
    }
    EXPECT_EQ(link.b.all<event::ChannelData>().size(), std::size_t{kMessages});
    for (auto* p : {&link.a, &link.b}) {
        EXPECT_TRUE(p->endpoint->is_alive());
        EXPECT_TRUE(p->errors.empty());
        EXPECT_EQ(p->all<event::IceStateChanged>().back().state, IceState::Completed);
    }
    pair = link.b.endpoint->stats().selected_pair;
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.to_string(), link.a.address.to_string());
}

TEST(EndpointMedia, ACopiersPairChosenFirstGivesWayToTheOperatorsProvenPair) {
    for (auto type : {CandidateType::ServerReflexive, CandidateType::Relayed}) {
        for (bool answerer_is_client : {true, false}) {
            for (int first_lost : {0, 1, 2}) {
                SCOPED_TRACE(fmt::format("A signals {}, answerer as DTLS {}, {} first lost",
                                         to_sdp(type), answerer_is_client ? "client" : "server",
                                         first_lost));
                run_chosen_copier({type, answerer_is_client, first_lost});
            }
        }
    }
}

// The same with 30% of B's checks to A lost until the call opens.
TEST(EndpointMedia, ACopiersPairChosenFirstGivesWayOnALossyPath) {
    for (bool answerer_is_client : {true, false}) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(fmt::format("answerer as DTLS {}, seed {}",
                                     answerer_is_client ? "client" : "server", seed));
            run_chosen_copier({CandidateType::ServerReflexive, answerer_is_client, 0, 0.3, seed});
        }
    }
}

// The operator's own refusal, a plaintext fatal alert from the remote of the
// pair ICE selected, ends the host's handshake at once, in both DTLS roles.
TEST(EndpointMedia, ARefusalFromTheSelectedPairEndsTheHandshakeAtOnce) {
    const Bytes alert = test::dtls_record(21, 0, {2, 40});
    for (bool answerer_is_client : {true, false}) {
        SCOPED_TRACE(answerer_is_client ? "answerer is the DTLS client"
                                        : "answerer is the DTLS server");
        Call call({}, answerer_role(answerer_is_client));
        std::optional<Instant> refused_at;
        std::optional<Error> error;
        call.tap = [&](const Transmit& t) {
            const bool dtls = !t.data.empty() && t.data[0] >= 20 && t.data[0] <= 63;
            if (!refused_at && dtls && t.source == call.b.address) {
                refused_at = call.clock.now();
                auto r = call.b.endpoint->handle_receive({call.a.address, call.b.address, alert},
                                                         call.clock.now());
                if (!r) {
                    error = r.error();
                }
            }
            return true;
        };
        call.run_until([&] { return refused_at.has_value(); }, 20s);
        ASSERT_TRUE(refused_at);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, ErrorKind::Dtls);
        EXPECT_FALSE(call.b.endpoint->is_alive());
        EXPECT_EQ(call.b.endpoint->stats().stray_alerts_dropped, 0u);
    }
}

// The operator (A) with two host addresses, both behind names the host
// (B) cannot resolve; the address of A's first check cannot be reached
// from B. Whoever saw that check resends it once from each of 15 ports of
// its own before the original arrives. Every check B answers is one whose
// pair it holds, so A's nomination from its working address is B's too:
// the call connects, in both DTLS roles.
TEST(EndpointMedia, FifteenCopiesOfTheFirstCheckLeaveAHiddenOperatorConnecting) {
    for (bool answerer_is_client : {true, false}) {
        SCOPED_TRACE(answerer_is_client ? "answerer is the DTLS client"
                                        : "answerer is the DTLS server");
        test::VirtualLink link({.latency = 10ms, .seed = 5, .advance_to_limit = true});
        const auto second = *SocketAddr::parse("10.0.0.3:1000");
        ASSERT_TRUE(
            link.a.endpoint->add_local_candidate({CandidateType::Host, second, second, "udp"}));
        link.a.more.push_back(second);
        link.a.endpoint->add_media(MediaKind::Video, Direction::SendOnly);
        ChannelConfig ctl;
        ctl.label = "zel-ctl";
        ASSERT_TRUE(link.a.endpoint->add_channel(ctl));
        link.negotiate({}, [&](std::string& offer) {
            answerer_role(answerer_is_client)(offer);
            for (auto [from, to] : {std::pair{"10.0.0.1 1000", "0a000001.local 1000"},
                                    std::pair{"10.0.0.3 1000", "0a000003.local 1000"}}) {
                for (auto at = offer.find(from); at != std::string::npos; at = offer.find(from)) {
                    offer.replace(at, std::string_view(from).size(), to);
                }
            }
            EXPECT_EQ(offer.find("10.0.0."), std::string::npos);
        });
        std::optional<SocketAddr> broken;
        link.tap = [&](const Transmit& t) {
            if (!broken && t.destination == link.b.address && is_check(t)) {
                broken = t.source;
                for (std::uint16_t i = 0; i < 15; ++i) {
                    EXPECT_TRUE(link.b.endpoint->handle_receive(
                        {SocketAddr{IpAddr::v4(10, 0, 0, 66), static_cast<std::uint16_t>(5000 + i)},
                         link.b.address, t.data},
                        link.clock.now()));
                }
            }
            return !(broken && t.destination == *broken);
        };
        const auto connected = [&] {
            return !link.a.all<event::Connected>().empty() &&
                   !link.b.all<event::Connected>().empty();
        };
        ASSERT_TRUE(link.run_until(connected, 30s));
        ASSERT_TRUE(broken);
        const auto stats = link.b.endpoint->stats();
        ASSERT_TRUE(stats.selected_pair);
        EXPECT_TRUE(link.a.owns(stats.selected_pair->remote));
        EXPECT_NE(stats.selected_pair->remote, *broken);
        EXPECT_TRUE(link.a.errors.empty());
        EXPECT_TRUE(link.b.errors.empty());
    }
}

// The operator (A) reaches the host (B) through a NAT: the address it
// signals is not where its datagrams come from, so its real path is one B
// learnt from its checks. Whoever sees A's checks resends copies of them
// with A's signalled address forged as their source: right behind A's first
// check, or 5 s into the session every check of A's so far. Nobody answers
// B's checks at a forged source, so the copies prove nothing: the call
// opens, and every message A sends on its channel in the next 40 s (one
// every 100 ms) reaches B, in both DTLS roles.
TEST(EndpointMedia, ACopyWithTheSignalledAddressForgedCutsNoCall) {
    const auto signalled = *SocketAddr::parse("10.0.0.1:1111");
    for (bool at_set_up : {true, false}) {
        for (bool answerer_is_client : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, answerer as DTLS {}",
                                     at_set_up ? "at set-up" : "mid-session",
                                     answerer_is_client ? "client" : "server"));
            test::VirtualLink link({.latency = 10ms, .seed = 5, .advance_to_limit = true});
            ChannelConfig ctl;
            ctl.label = "zel-ctl";
            ASSERT_TRUE(link.a.endpoint->add_channel(ctl));
            link.negotiate({}, [&](std::string& offer) {
                answerer_role(answerer_is_client)(offer);
                for (auto at = offer.find("10.0.0.1 1000"); at != std::string::npos;
                     at = offer.find("10.0.0.1 1000")) {
                    offer.replace(at, 13, "10.0.0.1 1111");
                }
            });
            std::vector<Bytes> checks;
            link.tap = [&](const Transmit& t) {
                if (t.source == link.a.address && t.destination == link.b.address && is_check(t)) {
                    if (at_set_up && checks.empty()) {
                        link.inject({signalled, link.b.address, t.data}, 1ms);
                    }
                    checks.push_back(t.data);
                }
                return true;
            };
            const auto open = [&] { return link.a.opened("zel-ctl") && link.b.opened("zel-ctl"); };
            if (!link.run_until(open, 30s)) {
                ADD_FAILURE() << "the call never opened";
                continue;
            }
            if (!at_set_up) {
                link.run_until([] { return false; }, 5s);
                for (const auto& c : checks) {
                    link.inject({signalled, link.b.address, c});
                }
            }
            const auto a_ctl = *link.a.opened("zel-ctl");
            constexpr int kMessages = 400;
            for (int i = 0; i < kMessages; ++i) {
                const std::string text = fmt::format("{}", i);
                auto w =
                    link.a.endpoint->write_channel(a_ctl, false, Bytes(text.begin(), text.end()));
                if (!w || !*w) {
                    ADD_FAILURE() << "message " << i << ": "
                                  << (w ? "send buffer full" : to_text(w.error()));
                    break;
                }
                link.run_until([] { return false; }, 100ms);
            }
            link.run_until([] { return false; }, 1s);
            EXPECT_EQ(link.b.all<event::ChannelData>().size(), std::size_t{kMessages});
            for (auto* p : {&link.a, &link.b}) {
                EXPECT_TRUE(p->endpoint->is_alive());
                EXPECT_TRUE(p->errors.empty());
            }
            const auto pair = link.b.endpoint->stats().selected_pair;
            EXPECT_TRUE(pair && pair->remote == link.a.address);
        }
    }
}

// The same copy resent from 64 ports before the operator trickles its own
// candidates: the copies are bounded apart, and every candidate of the
// operator's finds its place.
TEST(EndpointMedia, CopiedChecksFromManyPortsLeaveTheOperatorsCandidatesTheirPlace) {
    Call call;
    std::optional<Bytes> copied;
    call.tap = [&](const Transmit& t) {
        if (!copied && t.destination == call.b.address && is_check(t)) {
            copied = t.data;
        }
        return true;
    };
    ASSERT_TRUE(call.run_until([&] { return copied.has_value(); }, 5s));
    for (std::uint16_t port = 5000; port < 5064; ++port) {
        EXPECT_TRUE(call.b.endpoint->handle_receive(
            {SocketAddr{IpAddr::v4(10, 0, 0, 66), port}, call.b.address, *copied},
            call.clock.now()));
    }
    // The offer's one candidate, and 99 trickled ones: the endpoint's 100.
    for (int i = 1; i < 100; ++i) {
        auto c = parse_candidate(
            fmt::format("candidate:{} 1 udp 2130706431 10.0.1.{} 3000 typ host", i + 1, i));
        ASSERT_TRUE(c);
        auto added = call.b.endpoint->add_remote_candidate(*c);
        EXPECT_TRUE(added) << i << ": " << to_text(added.error());
    }
    ASSERT_TRUE(call.run_until([&] { return call.connected(); }, 20s));
    EXPECT_TRUE(call.a.errors.empty());
    EXPECT_TRUE(call.b.errors.empty());
}

// The answerer as DTLS server, its own checks lost until the offerer's
// ClientHello reaches it on a pair it has only answered. The hello is held,
// our check goes again at once, and the hello is handed to DTLS when it
// succeeds; nothing is dropped and the call connects.
TEST(EndpointMedia, AFlightOnAnAnsweredPairWaitsForOurCheckAndIsDelivered) {
    Call call({}, answerer_role(false));
    int lost = 0;
    bool hello = false;
    call.tap = [&](const Transmit& t) {
        hello = hello || (t.source == call.a.address && t.data[0] == 22);
        if (t.source == call.b.address && is_check(t) && !hello) {
            ++lost;
            return false;
        }
        return true;
    };
    std::size_t most_held = 0;
    ASSERT_TRUE(call.run_until(
        [&] {
            most_held = std::max(most_held, call.b.endpoint->stats().unverified_held);
            return call.connected();
        },
        20s));
    EXPECT_GT(lost, 0);
    EXPECT_GT(most_held, 0u);
    const auto stats = call.b.endpoint->stats();
    EXPECT_EQ(stats.unverified_held, 0u);
    EXPECT_EQ(stats.unverified_dropped, 0u);
    EXPECT_TRUE(call.a.errors.empty());
    EXPECT_TRUE(call.b.errors.empty());
}

// The round trip each side hands DTLS during set-up, read from the wait of
// its first resend (twice that round trip): on 100 to 400 ms paths, within
// two thirds and one and a half of the path's, for the offerer (ICE
// controlling) and the answerer (controlled), each as DTLS client and server.
// The side's first flight is lost, and so is what the other side sends until
// the resend, so that only its timer sends it again.
TEST(EndpointMedia, TheRoundTripHandedToDtlsIsThePaths) {
    for (auto rtt : {100ms, 150ms, 200ms, 250ms, 400ms}) {
        for (bool answerer_is_client : {true, false}) {
            for (bool measure_answerer : {true, false}) {
                SCOPED_TRACE(fmt::format("{} ms, answerer as DTLS {}, the {}", rtt.count(),
                                         answerer_is_client ? "client" : "server",
                                         measure_answerer ? "answerer" : "offerer"));
                test::VirtualLink link({.latency = rtt / 2, .seed = 3});
                ChannelConfig ctl;
                ctl.label = "zel-ctl";
                ASSERT_TRUE(link.a.endpoint->add_channel(ctl));
                link.negotiate({}, answerer_role(answerer_is_client));
                const auto measured = measure_answerer ? link.b.address : link.a.address;
                std::optional<Instant> first;
                std::optional<Instant> resent;
                link.tap = [&](const Transmit& t) {
                    const bool dtls = !t.data.empty() && t.data[0] >= 20 && t.data[0] <= 63;
                    if (!dtls || resent) {
                        return true;
                    }
                    const auto now = link.clock.now();
                    if (t.source != measured) {
                        return !first;  // nothing of the other side's until the resend
                    }
                    if (!first) {
                        first = now;
                    } else if (now > *first) {
                        resent = now;
                        return true;
                    }
                    return false;
                };
                ASSERT_TRUE(link.run_until([&] { return resent.has_value(); }, 30s));
                const auto handed = (*resent - *first) / 2;
                EXPECT_GE(handed * 3, rtt * 2)
                    << std::chrono::duration_cast<std::chrono::milliseconds>(handed).count();
                EXPECT_LE(handed * 2, rtt * 3)
                    << std::chrono::duration_cast<std::chrono::milliseconds>(handed).count();
            }
        }
    }
}

}  // namespace
}  // namespace zel::rtc
