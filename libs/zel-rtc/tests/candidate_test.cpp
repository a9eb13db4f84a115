/*
 * Checks ICE candidates in both directions: lines from a peer are read by parse_candidate and
 * written back by to_sdp, and local ones are built by an endpoint from a LocalCandidateSpec. The
 * table of browser-style lines demands an exact round trip, and a list of malformed lines demands
 * refusal. The endpoint tests share no state, since each makes its own endpoint with a default
 * time point and so doesn't depend on the real clock. The last test joins the two directions by
 * parsing what the endpoint formatted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "zel/rtc/candidate.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc {
namespace {

// The strings are literals, so gtest can copy a case freely without anyone owning the text.
struct ParseCase {
    const char* text;
    CandidateType type;
    const char* address;
    std::uint16_t port;
    const char* related;  // "" for none
};

class CandidateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CandidateParse, ReadsAndWritesBackTheSameLine) {
    const auto& c = GetParam();
    auto parsed = parse_candidate(c.text);
    // The later checks dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->related_address.value_or(""), c.related);
    std::string_view text = c.text;
    // to_sdp writes no attribute prefix, so "a=candidate:842163049 ..." must come back as
    // "candidate:842163049 ...". The rest has to match byte for byte, including the upper-case
    // "UDP" and the trailing extensions.
    if (text.starts_with("a=")) {
        text.remove_prefix(2);
    }
    EXPECT_EQ(parsed->to_sdp(), text);
}

INSTANTIATE_TEST_SUITE_P(
    BrowserLines, CandidateParse,
    ::testing::Values(
        ParseCase{
            "candidate:2768660700 1 udp 2113937151 4d8e561b-7a9d-4cb8-a66b-6d6a93d76e37.local "
            "56775 typ host generation 0 ufrag TqZ7 network-cost 999",
            CandidateType::Host, "4d8e561b-7a9d-4cb8-a66b-6d6a93d76e37.local", 56775, ""},
        ParseCase{
            "a=candidate:842163049 1 udp 1677729535 203.0.113.7 61094 typ srflx raddr 0.0.0.0 "
            "rport 0 generation 0 ufrag Ab12 network-id 1 network-cost 10",
            CandidateType::ServerReflexive, "203.0.113.7", 61094, "0.0.0.0"},
        ParseCase{"candidate:3 1 UDP 41885439 198.51.100.4 50000 typ relay raddr 203.0.113.7 rport "
                  "61094",
                  CandidateType::Relayed, "198.51.100.4", 50000, "203.0.113.7"},
        ParseCase{"candidate:1 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active generation 0",
                  CandidateType::Host, "10.0.0.2", 9, ""},
        ParseCase{
            "candidate:7 1 udp 2122262783 2001:db8::5 50100 typ host generation 0 network-id 2",
            CandidateType::Host, "2001:db8::5", 50100, ""},
        ParseCase{"candidate:prflx1 1 udp 1853824767 10.77.0.1 40000 typ prflx",
                  CandidateType::PeerReflexive, "10.77.0.1", 40000, ""}),
    [](const auto& info) {
        // The candidate's type, address and port.
        const CandidateType t = info.param.type;
        // gtest needs each name in the suite to be unique and made of letters, digits and
        // underscores, hence type, address and port together.
        std::string name = t == CandidateType::Host              ? "host_"
                           : t == CandidateType::ServerReflexive ? "srflx_"
                           : t == CandidateType::PeerReflexive   ? "prflx_"
                                                                 : "relay_";
        // Dots, colons and hyphens turn into underscores: 2001:db8::5 with port 50100 gives
        // host_2001_db8__5_port_50100.
        for (const char c : std::string_view(info.param.address))
            name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
        return name + "_port_" + std::to_string(info.param.port);
    });

TEST(CandidateParse, RefusesMalformedLines) {
    // Among these are values just past a range (port 65536, component 0), a priority too big for
    // 32 bits, an extension key without its value, and a double space, which leaves an empty
    // field.
    const char* bad[] = {
        "",
        "candidate:",
        "foo:1 1 udp 1 10.0.0.1 9 typ host",
        "candidate:1 1 udp 1 10.0.0.1 9 type host",
        "candidate:1 1 udp 1 10.0.0.1 9 typ nat",
        "candidate:1 0 udp 1 10.0.0.1 9 typ host",
        "candidate:1 1 udp 99999999999 10.0.0.1 9 typ host",
        "candidate:1 1 udp 1 10.0.0.1 65536 typ host",
        "candidate:1 1 udp 1 10.0.0.1 -1 typ host",
        "candidate:1 1 udp 1 10.0.0.1 9 typ host generation",
        "candidate:1 1 udp 1 10.0.0.1  9 typ host",
        "candidate:1 1 udp 1 10.0.0.1 9 typ srflx rport x",
        "candidate:toolongfoundationtoolongfoundation! 1 udp 1 10.0.0.1 9 typ host",
        "candidate:1 1 udp 1 10.0.0.1 9 typ host x y rport 5",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse_candidate(text)) << text;
    }
    // Too many extensions is bounded work, not growth.
    std::string many = "candidate:1 1 udp 1 10.0.0.1 9 typ host";
    // Each pair is well formed by itself. The test shows only that 40 pairs are too many, not
    // where the limit lies.
    for (int i = 0; i < 40; ++i) {
        many += " k v";
    }
    EXPECT_FALSE(parse_candidate(many));
}

TEST(LocalCandidates, RefusesAddressesThatCannotCarryTraffic) {
    auto ep = make_endpoint({}, std::chrono::steady_clock::time_point{});
    ASSERT_TRUE(ep);
    // The parse result is dereferenced unchecked, so pass only literals that parse; IPv6 needs
    // brackets to set the port apart.
    auto addr = [](const char* s) { return *SocketAddr::parse(s); };
    struct Case {
        LocalCandidateSpec spec;
        const char* why;
    };
    // Each spec gives the type, the announced address, the base it is sent from, and the protocol.
    // Host cases repeat one address as both, so that the address itself is the only reason to
    // refuse.
    Case cases[] = {
        {{CandidateType::Host, addr("0.0.0.0:5000"), addr("0.0.0.0:5000"), "udp"}, "unspecified"},
        {{CandidateType::Host, addr("[::]:5000"), addr("[::]:5000"), "udp"}, "unspecified v6"},
        {{CandidateType::Host, addr("255.255.255.255:5000"), addr("255.255.255.255:5000"), "udp"},
         "broadcast"},
        {{CandidateType::Host, addr("239.1.1.1:5000"), addr("239.1.1.1:5000"), "udp"}, "multicast"},
        {{CandidateType::Host, addr("[ff02::1]:5000"), addr("[ff02::1]:5000"), "udp"},
         "multicast v6"},
        {{CandidateType::Host, addr("169.254.3.4:5000"), addr("169.254.3.4:5000"), "udp"},
         "link-local"},
        {{CandidateType::ServerReflexive, addr("203.0.113.7:5000"), addr("[2001:db8::1]:5000"),
          "udp"},
         "base of the other family"},
        {{CandidateType::Host, addr("10.0.0.1:5000"), addr("10.0.0.1:5000"), "tcp"}, "tcp"},
        {{CandidateType::PeerReflexive, addr("10.0.0.1:5000"), addr("10.0.0.1:5000"), "udp"},
         "prflx is never announced"},
    };
    for (const auto& c : cases) {
        auto r = (*ep)->add_local_candidate(c.spec);
        // Stops before error() is read, which is only valid when the result holds an error.
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().kind, ErrorKind::Candidate) << c.why;
    }
}

TEST(LocalCandidates, FormatsHostReflexiveAndRelayed) {
    auto ep = make_endpoint({}, std::chrono::steady_clock::time_point{});
    ASSERT_TRUE(ep);
    auto addr = [](const char* s) { return *SocketAddr::parse(s); };
    auto host = (*ep)->add_local_candidate(
        {CandidateType::Host, addr("10.77.0.1:40000"), addr("10.77.0.1:40000"), "udp"});
    auto srflx =
        (*ep)->add_local_candidate({CandidateType::ServerReflexive, addr("203.0.113.7:61000"),
                                    addr("10.77.0.1:40000"), "udp"});
    auto relay = (*ep)->add_local_candidate(
        {CandidateType::Relayed, addr("198.51.100.4:50000"), addr("10.77.0.1:40000"), "udp"});
    ASSERT_TRUE(host && srflx && relay);
    // The priority follows the ICE formula: type preference 126 * 2^24, plus local preference
    // 65535 * 2^8, plus 256 - component 1, makes 2130706431. The reflexive line below uses
    // preference 100 and the relayed one 0, giving 1694498815 and 16777215.
    EXPECT_EQ(host->to_sdp(), "candidate:1 1 udp 2130706431 10.77.0.1 40000 typ host generation 0");
    EXPECT_EQ(srflx->to_sdp(),
              "candidate:2 1 udp 1694498815 203.0.113.7 61000 typ srflx raddr 10.77.0.1 rport "
              "40000 generation 0");
    EXPECT_EQ(relay->to_sdp(),
              "candidate:3 1 udp 16777215 198.51.100.4 50000 typ relay raddr 10.77.0.1 rport 40000 "
              "generation 0");
    // Each parses back to itself.
    for (const auto* c : {&*host, &*srflx, &*relay}) {
        auto back = parse_candidate(c->to_sdp());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->to_sdp(), c->to_sdp());
    }
}

}  // namespace
}  // namespace zel::rtc
