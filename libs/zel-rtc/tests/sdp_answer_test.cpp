#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/sdp.hpp"

namespace zel::rtc {
namespace {

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(ZEL_RTC_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<Endpoint> endpoint_with_host() {
    auto ep = make_endpoint({}, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(ep);
    auto a = *SocketAddr::parse("10.77.0.1:40000");
    EXPECT_TRUE((*ep)->add_local_candidate({CandidateType::Host, a, a, "udp"}));
    return std::move(*ep);
}

std::vector<Event> drain_events(Endpoint& ep) {
    std::vector<Event> out;
    for (int i = 0; i < 100; ++i) {
        auto o = ep.poll_output();
        if (!o || std::holds_alternative<Timeout>(*o)) {
            break;
        }
        if (auto* e = std::get_if<Event>(&*o)) {
            out.push_back(*e);
        }
    }
    return out;
}

// What every valid answer to a browser must hold, checked section by section
// against its offer.
void expect_valid_answer(const SessionDescription& offer, const SessionDescription& answer,
                         const DtlsFingerprint& ours) {
    ASSERT_EQ(answer.media.size(), offer.media.size());
    std::vector<std::string> accepted;
    bool first = true;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& o = offer.media[i];
        const auto& a = answer.media[i];
        EXPECT_EQ(a.kind_text, o.kind_text);
        EXPECT_EQ(a.mid, o.mid);
        if (a.port == 0) {
            EXPECT_TRUE(o.kind == MediaKind::Audio || o.kind == MediaKind::Other) << o.kind_text;
            continue;
        }
        accepted.push_back(*a.mid);
        auto ufrag = answer.ufrag_for(a);
        auto pwd = answer.pwd_for(a);
        ASSERT_TRUE(ufrag && pwd);
        EXPECT_GE(ufrag->size(), 4u);
        EXPECT_GE(pwd->size(), 22u);
        EXPECT_TRUE(a.attribute("ice-options") && a.attribute("ice-options")->value == "trickle");
        auto fps = answer.fingerprints_for(a);
        ASSERT_EQ(fps.size(), 1u);
        EXPECT_EQ(fps[0].algorithm, "sha-256");
        EXPECT_EQ(fps[0].digest, ours.digest);
        EXPECT_EQ(answer.setup_for(a), SetupRole::Active);
        if (first) {
            EXPECT_FALSE(a.candidates.empty());
            EXPECT_EQ(a.candidates.front().address, "10.77.0.1");
            first = false;
        }
        if (o.kind == MediaKind::Video) {
            EXPECT_TRUE(a.rtcp_mux);
            EXPECT_EQ(a.direction, reverse(o.direction));
            ASSERT_FALSE(a.codecs.empty());
            const auto& c = a.codecs.front();
            EXPECT_TRUE(c.is_h264_mode1());
            EXPECT_TRUE(c.is_h264_constrained_baseline());
            auto offered = std::find_if(o.codecs.begin(), o.codecs.end(), [&](const Codec& x) {
                return x.payload_type == c.payload_type;
            });
            ASSERT_NE(offered, o.codecs.end());
            EXPECT_EQ(c.fmtp, offered->fmtp);
            for (const char* fb : {"nack", "nack pli", "ccm fir"}) {
                EXPECT_NE(std::find(c.feedback.begin(), c.feedback.end(), fb), c.feedback.end())
                    << fb;
            }
            for (const auto& codec : a.codecs) {
                EXPECT_TRUE(codec.is_h264_mode1()) << int(codec.payload_type);
            }
            auto mid_ext = std::find_if(o.extensions.begin(), o.extensions.end(),
                                        [](const HeaderExtension& e) {
                                            return e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid";
                                        });
            ASSERT_NE(mid_ext, o.extensions.end());
            ASSERT_EQ(a.extensions.size(), 1u);
            EXPECT_EQ(a.extensions[0].id, mid_ext->id);
            int cname = 0;
            int msid = 0;
            for (const auto& attr : a.attributes) {
                if (attr.name == "ssrc") {
                    cname += attr.value.find(" cname:") != std::string::npos;
                    msid += attr.value.find(" msid:") != std::string::npos;
                }
            }
            EXPECT_EQ(cname, 1);
            EXPECT_EQ(msid, 1);
        } else {
            ASSERT_EQ(o.kind, MediaKind::Application);
            EXPECT_EQ(a.sctp_port, 5000);
            EXPECT_GE(a.max_message_size.value_or(0), 262144u);
            EXPECT_EQ(a.formats, std::vector<std::string>{"webrtc-datachannel"});
        }
    }
    ASSERT_EQ(answer.bundle_groups.size(), 1u);
    EXPECT_EQ(answer.bundle_groups[0], accepted);
}

class BrowserOffer : public ::testing::TestWithParam<const char*> {};

TEST_P(BrowserOffer, GivesAValidAnswer) {
    auto text = read_fixture(GetParam());
    ASSERT_FALSE(text.empty()) << GetParam();
    auto offer = parse_offer(text);
    ASSERT_TRUE(offer) << to_text(offer.error());
    auto ep = endpoint_with_host();
    auto answer_text = ep->accept_offer(*offer);
    ASSERT_TRUE(answer_text) << to_text(answer_text.error());
    auto answer = parse_sdp(*answer_text);
    ASSERT_TRUE(answer) << answer.error().text << "\n" << *answer_text;
    expect_valid_answer(offer->description, *answer, ep->local_fingerprint());

    // The media the driver learns about matches the answer.
    bool has_video = std::any_of(offer->description.media.begin(), offer->description.media.end(),
                                 [](const MediaSection& m) { return m.kind == MediaKind::Video; });
    int media_added = 0;
    for (const auto& e : drain_events(*ep)) {
        if (const auto* m = std::get_if<event::MediaAdded>(&e)) {
            ++media_added;
            EXPECT_EQ(m->kind, MediaKind::Video);
            EXPECT_EQ(m->direction, Direction::SendOnly);
            auto info = ep->media(m->mid);
            ASSERT_TRUE(info);
            ASSERT_FALSE(info->codecs.empty());
            EXPECT_TRUE(info->codecs.front().is_h264_constrained_baseline());
        }
    }
    EXPECT_EQ(media_added, has_video ? 1 : 0);
    // Browser candidates trickled later are read too.
    std::istringstream cands(read_fixture(
        std::string(GetParam()).replace(std::string(GetParam()).find(".sdp"), 4, ".candidates")));
    std::string line;
    while (std::getline(cands, line)) {
        auto c = parse_candidate(line);
        ASSERT_TRUE(c) << line;
        EXPECT_TRUE(ep->add_remote_candidate(*c));
    }
}

INSTANTIATE_TEST_SUITE_P(Chromium, BrowserOffer,
                         ::testing::Values("chromium-video-data.sdp", "chromium-video-data-ip.sdp",
                                           "chromium-audio-video-data.sdp",
                                           "chromium-data-only.sdp"),
                         [](const auto& info) {
                             // The fixture's file name without ".sdp", "-" as "_".
                             std::string name(info.param);
                             name.erase(name.rfind(".sdp"));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

constexpr std::string_view kMinimalOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
    "EE:FF\r\n"
    "a=setup:actpass\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=DIRECTION\r\na=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
    "a=sctp-port:5000\r\n";

std::string minimal_offer(std::string_view direction) {
    std::string s(kMinimalOffer);
    s.replace(s.find("DIRECTION"), 9, direction);
    return s;
}

TEST(OfferEdgeCases, WithoutH264TheVideoMediaStillExists) {
    auto ep = endpoint_with_host();
    auto answer = ep->accept_offer(*parse_offer(minimal_offer("recvonly")));
    ASSERT_TRUE(answer) << to_text(answer.error());
    auto d = parse_sdp(*answer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->media[0].port, 9);
    EXPECT_EQ(d->media[0].direction, Direction::SendOnly);
    auto events = drain_events(*ep);
    ASSERT_EQ(events.size(), 1u);
    auto info = ep->media(std::get<event::MediaAdded>(events[0]).mid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::none_of(info->codecs.begin(), info->codecs.end(),
                             [](const Codec& c) { return c.is_h264(); }));
}

TEST(OfferEdgeCases, SendOnlyOfferGetsRecvOnlyAnswerWithoutOwnStream) {
    auto ep = endpoint_with_host();
    auto answer = ep->accept_offer(*parse_offer(minimal_offer("sendonly")));
    ASSERT_TRUE(answer);
    auto d = parse_sdp(*answer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->media[0].direction, Direction::RecvOnly);
    EXPECT_EQ(d->media[0].attribute("ssrc"), nullptr);
    EXPECT_EQ(d->media[0].attribute("msid"), nullptr);
}

TEST(OfferEdgeCases, ActiveOffererGetsAPassiveAnswer) {
    auto text = minimal_offer("recvonly");
    text.replace(text.find("a=setup:actpass"), 15, "a=setup:active");
    auto ep = endpoint_with_host();
    auto answer = ep->accept_offer(*parse_offer(text));
    ASSERT_TRUE(answer);
    auto d = parse_sdp(*answer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->setup_for(d->media[0]), SetupRole::Passive);
}

TEST(OfferEdgeCases, SecondOfferIsRefused) {
    auto ep = endpoint_with_host();
    ASSERT_TRUE(ep->accept_offer(*parse_offer(minimal_offer("recvonly"))));
    auto again = ep->accept_offer(*parse_offer(minimal_offer("recvonly")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::InvalidState);
}

TEST(OfferEdgeCases, SectionsOutsideTheBundleGroupAreRejected) {
    auto text = minimal_offer("recvonly");
    text.replace(text.find("BUNDLE 0 1"), 10, "BUNDLE 1");
    auto ep = endpoint_with_host();
    auto answer = ep->accept_offer(*parse_offer(text));
    ASSERT_TRUE(answer);
    auto d = parse_sdp(*answer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->media[0].port, 0);
    EXPECT_EQ(d->media[1].port, 9);
    EXPECT_EQ(d->bundle_groups[0], std::vector<std::string>{"1"});
    EXPECT_TRUE(drain_events(*ep).empty());  // no video mid
}

TEST(OfferRefusals, GiveSdpErrors) {
    auto base = minimal_offer("recvonly");
    auto without = [&](std::string_view what) {
        auto s = base;
        auto at = s.find(what);
        auto end = s.find("\r\n", at);
        s.erase(at, end + 2 - at);
        return s;
    };
    struct Case {
        std::string text;
        const char* why;
    };
    Case cases[] = {
        {without("a=fingerprint"), "no fingerprint"},
        {without("a=ice-ufrag"), "no ufrag"},
        {without("a=ice-pwd"), "no pwd"},
        {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n", "nothing acceptable"},
    };
    for (const auto& c : cases) {
        auto offer = parse_offer(c.text);
        ASSERT_TRUE(offer) << c.why;
        auto r = endpoint_with_host()->accept_offer(*offer);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().kind, ErrorKind::Sdp) << c.why;
    }
}

TEST(SdpParser, RefusesMalformedText) {
    const char* bad[] = {
        "",
        "o=- 1 1 IN IP4 0.0.0.0\r\n",
        "v=1\r\n",
        "v=0\r\nnonsense\r\n",
        "v=0\r\nA=x\r\n",
        "v=0\r\nm=video\r\n",
        "v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n",
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 300\r\n",
        "v=0\r\na=ice-ufrag:ab\r\n",
        "v=0\r\na=ice-pwd:short\r\n",
        "v=0\r\na=fingerprint:sha-256 0G:11\r\n",
        "v=0\r\na=fingerprint:sha-256 00:11:\r\n",
        "v=0\r\na=setup:sometimes\r\n",
        "v=0\r\na=\x01\r\n",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse_sdp(text)) << text;
    }
    std::string many = "v=0\r\n";
    for (int i = 0; i < 40; ++i) {
        many += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    }
    EXPECT_FALSE(parse_sdp(many));
    EXPECT_FALSE(parse_sdp(std::string(kMaxSdpText + 1, 'a')));
}

TEST(SdpParser, ReadsLfOnlyAndCrLfAlike) {
    auto crlf = minimal_offer("recvonly");
    std::string lf;
    for (char c : crlf) {
        if (c != '\r') {
            lf += c;
        }
    }
    auto a = parse_sdp(crlf);
    auto b = parse_sdp(lf);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->media.size(), b->media.size());
    EXPECT_EQ(a->fingerprints[0].digest, b->fingerprints[0].digest);
    EXPECT_EQ(a->media[0].codecs.size(), 2u);
}

}  // namespace
}  // namespace zel::rtc
