#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "virtual_network.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/ice_agent.hpp"

namespace zel::rtc {
namespace {

using namespace std::chrono_literals;
using testing::VirtualNetwork;

const Instant kStart = Instant{} + 1000s;

SocketAddr addr(const char* s) {
    return *SocketAddr::parse(s);
}

bool reached(const std::vector<IceState>& states, IceState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
}

// The offerer A and the answerer B, each with the local candidates given.
struct Call {
    VirtualNetwork net{kStart};
    std::string offer;
    std::string answer;

    Endpoint& a() { return *net.node(0).endpoint; }
    Endpoint& b() { return *net.node(1).endpoint; }

    Call(std::vector<LocalCandidateSpec> a_cands, std::vector<LocalCandidateSpec> b_cands,
         const std::function<void(std::string&)>& edit_offer = {},
         const std::function<void(std::string&)>& edit_answer = {}) {
        auto ea = make_endpoint({}, kStart);
        auto eb = make_endpoint({}, kStart);
        EXPECT_TRUE(ea && eb);
        for (const auto& c : a_cands) {
            EXPECT_TRUE((*ea)->add_local_candidate(c));
            net.attach(c.address, 0);
        }
        for (const auto& c : b_cands) {
            EXPECT_TRUE((*eb)->add_local_candidate(c));
            net.attach(c.address, 1);
        }
        (*ea)->add_media(MediaKind::Video, Direction::SendOnly);
        ChannelConfig ctl;
        ctl.label = "zel-ctl";
        EXPECT_TRUE((*ea)->add_channel(ctl));
        auto pending = (*ea)->create_offer();
        EXPECT_TRUE(pending && *pending);
        offer = (*pending)->text;
        if (edit_offer) {
            edit_offer(offer);
        }
        auto parsed_offer = parse_offer(offer);
        EXPECT_TRUE(parsed_offer);
        auto ans = (*eb)->accept_offer(*parsed_offer);
        EXPECT_TRUE(ans) << (ans ? "" : to_text(ans.error()));
        answer = *ans;
        if (edit_answer) {
            edit_answer(answer);
        }
        auto parsed_answer = parse_answer(answer);
        EXPECT_TRUE(parsed_answer);
        EXPECT_TRUE((*ea)->accept_answer(**pending, *parsed_answer));
        net.add(0, std::move(*ea));
        net.add(1, std::move(*eb));
    }

    bool both(IceState s) {
        return reached(net.node(0).states, s) && reached(net.node(1).states, s);
    }
};

LocalCandidateSpec host(const char* a) {
    return {CandidateType::Host, addr(a), addr(a), "udp"};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

TEST(IceConnectivity, HostCandidatesConnectBothWays) {
    Call call({host("10.0.0.1:1000")}, {host("10.0.0.2:2000")});
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Completed); }, 10s));
    EXPECT_LT(call.net.now() - kStart, 2s);
    // Connected comes before Completed, and Checking before both.
    for (int id : {0, 1}) {
        const auto& s = call.net.node(id).states;
        ASSERT_GE(s.size(), 3u);
        EXPECT_EQ(s[0], IceState::Checking);
        EXPECT_EQ(s[1], IceState::Connected);
        EXPECT_EQ(s[2], IceState::Completed);
        EXPECT_TRUE(call.net.node(id).receive_errors.empty());
    }
    auto pa = call.a().stats().selected_pair;
    auto pb = call.b().stats().selected_pair;
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, addr("10.0.0.1:1000"));
    EXPECT_EQ(pa->remote, addr("10.0.0.2:2000"));
    EXPECT_EQ(pb->local, addr("10.0.0.2:2000"));
    EXPECT_EQ(pb->remote, addr("10.0.0.1:1000"));
}

TEST(IceConnectivity, HiddenOffererIsLearntAsPeerReflexive) {
    // Browsers hide their host address behind a ".local" name that cannot be
    // resolved; the answerer only learns it from the incoming checks.
    Call call({host("10.0.0.1:1000")}, {host("10.0.0.2:2000")}, [](std::string& offer) {
        replace_all(offer, "10.0.0.1 1000", "f00d-1234.local 1000");
    });
    ASSERT_NE(call.offer.find(".local"), std::string::npos);
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Connected); }, 10s));
    auto pb = call.b().stats().selected_pair;
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->remote, addr("10.0.0.1:1000"));
    EXPECT_EQ(call.b().stats().remote_candidates, 2u);  // the .local name and the prflx
}

TEST(IceConnectivity, RelayedCandidateSendsFromTheRelayedAddress) {
    // A is reachable only through its relay: no host candidate, and what it
    // sends for the relayed candidate leaves with the relayed source.
    auto relayed = addr("198.51.100.4:50000");
    VirtualNetwork* net = nullptr;
    Call call({{CandidateType::Relayed, relayed, addr("10.0.0.1:1000"), "udp"}},
              {host("10.0.0.2:2000")});
    net = &call.net;
    net->relay(relayed, 0);
    ASSERT_TRUE(net->run_until([&] { return call.both(IceState::Connected); }, 10s));
    auto pa = call.a().stats().selected_pair;
    auto pb = call.b().stats().selected_pair;
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, relayed);
    EXPECT_EQ(pb->remote, relayed);
    EXPECT_NE(call.offer.find("typ relay raddr 10.0.0.1 rport 1000"), std::string::npos);
}

TEST(IceConnectivity, RoleConflictIsResolvedByTieBreaker) {
    // Marking the offer ice-lite makes the answerer take the controlling role
    // too, so both start controlling and must settle it with 487.
    Call call({host("10.0.0.1:1000")}, {host("10.0.0.2:2000")}, [](std::string& offer) {
        offer.insert(offer.find("a=msid-semantic"), "a=ice-lite\r\n");
    });
    int conflicts = 0;
    call.net.observe([&](const Transmit& t) {
        auto m = stun::decode(t.data);
        if (m && m->cls == stun::Class::Error && m->error_code() && m->error_code()->code == 487) {
            ++conflicts;
        }
    });
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Connected); }, 10s));
    EXPECT_TRUE(call.a().stats().selected_pair && call.b().stats().selected_pair);
    EXPECT_GE(conflicts, 1);
}

TEST(IceConsent, LossGivesDisconnectedAndAnswersRestoreIt) {
    Call call({host("10.0.0.1:1000")}, {host("10.0.0.2:2000")});
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Completed); }, 10s));
    call.net.set_link(false);
    auto cut = call.net.now();
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Disconnected); }, 20s));
    auto silent = call.net.now() - cut;
    EXPECT_GE(silent, 10s - 1s);  // jittered consent interval
    EXPECT_LE(silent, 17s);
    // Back before consent expires: the next consent answer reconnects.
    call.net.set_link(true);
    for (int id : {0, 1}) {
        call.net.node(id).states.clear();
    }
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Connected); }, 10s));
}

TEST(IceConsent, ExpiredConsentStaysDisconnected) {
    Call call({host("10.0.0.1:1000")}, {host("10.0.0.2:2000")});
    ASSERT_TRUE(call.net.run_until([&] { return call.both(IceState::Completed); }, 10s));
    call.net.set_link(false);
    call.net.run_until([] { return false; }, 31s);
    ASSERT_EQ(call.a().stats().ice_state, IceState::Disconnected);
    call.net.set_link(true);
    for (int id : {0, 1}) {
        call.net.node(id).states.clear();
    }
    call.net.run_until([] { return false; }, 20s);
    EXPECT_EQ(call.a().stats().ice_state, IceState::Disconnected);
    EXPECT_FALSE(reached(call.net.node(0).states, IceState::Connected));
}

// Agents driven directly, to start both in the same role.
struct AgentPair {
    IceAgent a;
    IceAgent b;
    Instant now = kStart;

    // Without `b_knows_a`, A's candidate is hidden from B, which learns A
    // from its checks.
    AgentPair(IceRole ra, std::uint64_t ta, IceRole rb, std::uint64_t tb, bool b_lite = false,
              bool b_knows_a = true)
        : a(IceConfig{.local_ufrag = "aaaa",
                      .local_pwd = "aaaaaaaaaaaaaaaaaaaaaa",
                      .role = ra,
                      .tie_breaker = ta,
                      .timings = {},
                      .max_remote_candidates = 100,
                      .max_pairs = 256,
                      .random = {},
                      .lite = false}),
          b(IceConfig{.local_ufrag = "bbbb",
                      .local_pwd = "bbbbbbbbbbbbbbbbbbbbbb",
                      .role = rb,
                      .tie_breaker = tb,
                      .timings = {},
                      .max_remote_candidates = 100,
                      .max_pairs = 256,
                      .random = {},
                      .lite = b_lite}) {
        a.set_remote_credentials("bbbb", "bbbbbbbbbbbbbbbbbbbbbb");
        b.set_remote_credentials("aaaa", "aaaaaaaaaaaaaaaaaaaaaa");
        auto ca = *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host");
        auto cb = *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.2 2000 typ host");
        EXPECT_TRUE(a.add_local_candidate(ca, addr("10.0.0.1:1000")));
        EXPECT_TRUE(b.add_local_candidate(cb, addr("10.0.0.2:2000")));
        EXPECT_TRUE(a.add_remote_candidate(cb));
        if (b_knows_a) {
            EXPECT_TRUE(b.add_remote_candidate(ca));
        }
    }

    // Until both have selected a pair, or `limit`; with `whole`, all of it.
    bool run(Duration limit, bool whole = false) {
        Instant end = now + limit;
        while (now < end) {
            for (int moved = 1; moved != 0;) {
                moved = 0;
                while (auto t = a.poll_transmit()) {
                    b.handle_stun(*stun::decode(t->data), t->source, t->destination, now);
                    ++moved;
                }
                while (auto t = b.poll_transmit()) {
                    a.handle_stun(*stun::decode(t->data), t->source, t->destination, now);
                    ++moved;
                }
            }
            if (a.selected_pair() && b.selected_pair() && !whole) {
                return true;
            }
            auto next = std::min(a.poll_timeout().value_or(end), b.poll_timeout().value_or(end));
            now = std::max(now + 1ms, next);
            a.handle_timeout(now);
            b.handle_timeout(now);
        }
        return false;
    }
};

// A check of A's (controlling, tie-breaker 2) to B with the id given, as A
// could have sent it: signed with B's password.
stun::Message checks_of_a(std::uint8_t id, bool use_candidate = false) {
    stun::Message m;
    m.transaction_id.fill(0x5A);
    m.transaction_id[0] = id;
    m.add(stun::attr::Username, std::string_view("bbbb:aaaa"));
    m.add_u32(stun::attr::Priority, 1862270975);
    m.add_u64(stun::attr::IceControlling, 2);
    if (use_candidate) {
        m.add(stun::attr::UseCandidate, std::string_view{});
    }
    auto bytes = stun::encode(
        m, {.integrity_key = stun::short_term_key("bbbbbbbbbbbbbbbbbbbbbb"), .fingerprint = true});
    return *stun::decode(bytes);
}

std::vector<IceTransmit> sent_by(IceAgent& agent) {
    std::vector<IceTransmit> out;
    while (auto t = agent.poll_transmit()) {
        out.push_back(std::move(*t));
    }
    return out;
}

std::size_t count_to(const std::vector<IceTransmit>& sent, const SocketAddr& to, stun::Class cls) {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& t) {
        auto m = stun::decode(t.data);
        return t.destination == to && m && m->cls == cls;
    }));
}

TEST(IceRoles, ConflictSettlesOnOneControllingAgent) {
    struct Case {
        IceRole both;
        std::uint64_t ta;
        std::uint64_t tb;
        IceRole a_after;
    };
    Case cases[] = {
        {IceRole::Controlling, 10, 20, IceRole::Controlled},
        {IceRole::Controlling, 20, 10, IceRole::Controlling},
        {IceRole::Controlled, 10, 20, IceRole::Controlled},
        {IceRole::Controlled, 20, 10, IceRole::Controlling},
    };
    for (const auto& c : cases) {
        AgentPair p(c.both, c.ta, c.both, c.tb);
        ASSERT_TRUE(p.run(5s)) << int(c.both) << " " << c.ta;
        EXPECT_EQ(p.a.role(), c.a_after) << int(c.both) << " " << c.ta;
        EXPECT_NE(p.a.role(), p.b.role());
    }
}

TEST(IceLimits, ChecksFromManyAddressesAreBounded) {
    AgentPair p(IceRole::Controlled, 1, IceRole::Controlling, 2);
    // Authenticated checks from 1000 different sources: each would be a
    // new peer-reflexive candidate and pair.
    for (int i = 0; i < 1000; ++i) {
        stun::Message m;
        m.transaction_id[0] = static_cast<std::uint8_t>(i);
        m.transaction_id[1] = static_cast<std::uint8_t>(i >> 8);
        m.add(stun::attr::Username, std::string_view("aaaa:bbbb"));
        m.add_u32(stun::attr::Priority, 1);
        m.add_u64(stun::attr::IceControlling, 2);
        auto bytes = stun::encode(
            m,
            {.integrity_key = stun::short_term_key("aaaaaaaaaaaaaaaaaaaaaa"), .fingerprint = true});
        SocketAddr from = addr("10.1.0.1:1");
        from.ip.octets[2] = static_cast<std::uint8_t>(i >> 8);
        from.ip.octets[3] = static_cast<std::uint8_t>(i);
        from.port = static_cast<std::uint16_t>(1000 + i);
        p.a.handle_stun(*stun::decode(bytes), from, addr("10.0.0.1:1000"), p.now);
        while (p.a.poll_transmit()) {
        }
        p.a.handle_timeout(p.now += 50ms);
    }
    EXPECT_LE(p.a.remote_candidate_count(), 100u);
    EXPECT_LE(p.a.pair_count(), 256u);
    // Unauthenticated ones create nothing at all.
    AgentPair q(IceRole::Controlled, 1, IceRole::Controlling, 2);
    stun::Message m;
    m.add(stun::attr::Username, std::string_view("aaaa:bbbb"));
    auto bytes = stun::encode(
        m, {.integrity_key = stun::short_term_key("wrong-password-wrong-pw"), .fingerprint = true});
    q.a.handle_stun(*stun::decode(bytes), addr("10.9.9.9:9"), addr("10.0.0.1:1000"), q.now);
    EXPECT_EQ(q.a.remote_candidate_count(), 1u);
    EXPECT_FALSE(q.a.poll_transmit());
}

}  // namespace
}  // namespace zel::rtc

namespace zel::rtc {
namespace {

TEST(IceTimers, UnansweredChecksRetransmitThenFail) {
    IceAgent a(IceConfig{.local_ufrag = "aaaa",
                         .local_pwd = "aaaaaaaaaaaaaaaaaaaaaa",
                         .role = IceRole::Controlling,
                         .tie_breaker = 1,
                         .timings = {},
                         .max_remote_candidates = 100,
                         .max_pairs = 256,
                         .random = {},
                         .lite = false});
    a.set_remote_credentials("bbbb", "bbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_TRUE(a.add_local_candidate(
        *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host"),
        addr("10.0.0.1:1000")));
    ASSERT_TRUE(a.add_remote_candidate(
        *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.9 9 typ host")));
    std::vector<Duration> sent;
    Instant now = kStart;
    std::vector<IceState> states;
    for (int i = 0; i < 100; ++i) {
        a.handle_timeout(now);
        while (auto t = a.poll_transmit()) {
            auto m = stun::decode(t->data);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->cls, stun::Class::Request);
            EXPECT_TRUE(m->has_fingerprint);
            EXPECT_TRUE(stun::check_integrity(*m, stun::short_term_key("bbbbbbbbbbbbbbbbbbbbbb")));
            EXPECT_EQ(m->text(stun::attr::Username), "bbbb:aaaa");
            EXPECT_EQ(m->u64(stun::attr::IceControlling), 1u);
            sent.push_back(now - kStart);
        }
        while (auto s = a.poll_state_change()) {
            states.push_back(*s);
        }
        auto next = a.poll_timeout();
        if (!next) {
            break;
        }
        now = std::max(now, *next);
    }
    // 250 ms doubling up to 1.6 s, seven sends in all.
    std::vector<Duration> expected = {0ms, 250ms, 750ms, 1750ms, 3350ms, 4950ms, 6550ms};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(states, (std::vector<IceState>{IceState::Checking, IceState::Disconnected}));
    EXPECT_FALSE(a.poll_timeout());  // nothing left to do: no busy timer
}

}  // namespace
}  // namespace zel::rtc

namespace zel::rtc {
namespace {

TEST(IceEarlyChecks, AnsweredBeforeCredentialsAndCheckedBackAfter) {
    // The answerer starts checking as soon as it answers; the offerer may see
    // those checks before it has applied the answer.
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    IceAgent early(IceConfig{.local_ufrag = "aaaa",
                             .local_pwd = "aaaaaaaaaaaaaaaaaaaaaa",
                             .role = IceRole::Controlling,
                             .tie_breaker = 2,
                             .timings = {},
                             .max_remote_candidates = 100,
                             .max_pairs = 256,
                             .random = {},
                             .lite = false});
    ASSERT_TRUE(early.add_local_candidate(
        *parse_candidate("candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host"),
        addr("10.0.0.1:1000")));
    p.b.handle_timeout(p.now);
    auto check = p.b.poll_transmit();
    ASSERT_TRUE(check);
    early.handle_stun(*stun::decode(check->data), check->source, check->destination, p.now);
    auto response = early.poll_transmit();
    ASSERT_TRUE(response);
    EXPECT_EQ(stun::decode(response->data)->cls, stun::Class::Success);
    early.handle_timeout(p.now + 100ms);
    EXPECT_FALSE(early.poll_transmit());  // no checks without the peer's password
    early.set_remote_credentials("bbbb", "bbbbbbbbbbbbbbbbbbbbbb");
    early.handle_timeout(p.now + 200ms);
    auto back = early.poll_transmit();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->destination, addr("10.0.0.2:2000"));  // the peer-reflexive peer
    EXPECT_TRUE(stun::check_integrity(*stun::decode(back->data),
                                      stun::short_term_key("bbbbbbbbbbbbbbbbbbbbbb")));
}

TEST(IceSources, OnlyPairsThePeerProvedAreVerifiedSources) {
    // A pair is a verified source only once a check of ours on it was
    // answered: answering the peer's check proves nothing, as anyone who
    // copies that check can resend it from an address of their own.
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    EXPECT_FALSE(p.b.is_verified_source(b_addr, a_addr));  // signalled, never checked
    p.a.handle_timeout(p.now);
    auto check = p.a.poll_transmit();
    ASSERT_TRUE(check);
    auto request = *stun::decode(check->data);

    // Neither another port nor a check without our password counts.
    auto forged = request;
    forged.add(stun::attr::Username, std::string_view("bbbb:aaaa"));
    auto unsigned_check =
        stun::encode(forged, {.integrity_key = stun::short_term_key("wrong"), .fingerprint = true});
    p.b.handle_stun(*stun::decode(unsigned_check), addr("10.0.0.1:1001"), b_addr, p.now);
    EXPECT_FALSE(p.b.is_verified_source(b_addr, addr("10.0.0.1:1001")));

    p.b.handle_stun(request, check->source, check->destination, p.now);
    EXPECT_FALSE(p.b.is_verified_source(b_addr, a_addr));  // answered only
    // The same check, copied and resent from another port, teaches nothing.
    p.b.handle_stun(request, copier, b_addr, p.now);
    EXPECT_FALSE(p.b.is_verified_source(b_addr, copier));
    EXPECT_FALSE(p.b.is_verified_source(addr("10.0.0.2:2001"), a_addr));
    EXPECT_FALSE(p.a.is_verified_source(a_addr, b_addr));
    // Each side's own check, answered by the other, verifies the pair; the
    // copier never answers ours (run() hands it to A, which has no such
    // local address) and stays unverified.
    ASSERT_TRUE(p.run(5s));
    EXPECT_TRUE(p.a.is_verified_source(a_addr, b_addr));
    EXPECT_TRUE(p.b.is_verified_source(b_addr, a_addr));
    p.run(10s, true);
    EXPECT_FALSE(p.b.is_verified_source(b_addr, copier));
}

TEST(IceSources, WhatAnAnsweredPairSendsWaitsForOurCheckWithinItsBound) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    const std::vector<std::uint8_t> record(100, 0x16);
    // Nothing to hold for a pair nobody checked.
    EXPECT_FALSE(p.b.hold(b_addr, a_addr, record, p.now));

    p.a.handle_timeout(p.now);
    auto check = p.a.poll_transmit();
    ASSERT_TRUE(check);
    const auto request = *stun::decode(check->data);
    p.b.handle_stun(request, a_addr, b_addr, p.now);
    // A second pair B only answered: a check with an id of its own (a copy
    // of the first would teach B nothing).
    p.b.handle_stun(checks_of_a(0x42), copier, b_addr, p.now);
    while (p.b.poll_transmit()) {
        // the two answers
    }
    // The first held datagram sends our check on its pair at once.
    ASSERT_TRUE(p.b.hold(b_addr, a_addr, record, p.now));
    auto ours = p.b.poll_transmit();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->destination, a_addr);
    EXPECT_EQ(stun::decode(ours->data)->cls, stun::Class::Request);
    // Eight datagrams per pair...
    for (int i = 1; i < 8; ++i) {
        std::vector<std::uint8_t> d(100, static_cast<std::uint8_t>(i));
        EXPECT_TRUE(p.b.hold(b_addr, a_addr, d, p.now)) << i;
    }
    EXPECT_FALSE(p.b.hold(b_addr, a_addr, record, p.now));
    // ...and 8192 bytes.
    EXPECT_TRUE(p.b.hold(b_addr, copier, std::vector<std::uint8_t>(8000, 1), p.now));
    EXPECT_FALSE(p.b.hold(b_addr, copier, std::vector<std::uint8_t>(193, 1), p.now));
    EXPECT_TRUE(p.b.hold(b_addr, copier, std::vector<std::uint8_t>(192, 1), p.now));
    EXPECT_EQ(p.b.held_count(), 10u);
    EXPECT_FALSE(p.b.poll_released());

    // Our check on the peer's pair succeeds: its datagrams come out in order.
    p.a.handle_stun(*stun::decode(ours->data), ours->source, ours->destination, p.now);
    auto answer = p.a.poll_transmit();
    ASSERT_TRUE(answer);
    p.b.handle_stun(*stun::decode(answer->data), answer->source, answer->destination, p.now);
    EXPECT_TRUE(p.b.is_verified_source(b_addr, a_addr));
    for (int i = 0; i < 8; ++i) {
        auto d = p.b.poll_released();
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->local, b_addr);
        EXPECT_EQ(d->remote, a_addr);
        EXPECT_EQ(d->data,
                  i == 0 ? record : std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
    }
    EXPECT_FALSE(p.b.poll_released());
    // The copier's pair: its check is never answered; what it sent goes.
    EXPECT_EQ(p.b.held_dropped(), 0u);
    p.run(12s, true);
    EXPECT_FALSE(p.b.poll_released());
    EXPECT_EQ(p.b.held_count(), 0u);
    EXPECT_EQ(p.b.held_dropped(), 2u);
}

// On a lossy path: the peer's check on a pair whose own check of ours is out
// sends ours again at once (same transaction), not at its next timeout.
TEST(IceTimers, APeersCheckResendsOurCheckInProgressOnItsPair) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    p.a.handle_timeout(p.now);
    auto check = p.a.poll_transmit();
    ASSERT_TRUE(check);
    const auto request = *stun::decode(check->data);
    p.b.handle_stun(request, a_addr, b_addr, p.now);
    p.b.handle_timeout(p.now);
    std::optional<stun::TransactionId> ours;
    while (auto t = p.b.poll_transmit()) {
        if (auto m = stun::decode(t->data); m && m->cls == stun::Class::Request) {
            ours = m->transaction_id;  // lost on the way
        }
    }
    ASSERT_TRUE(ours);
    // The peer's next check, well before our 250 ms retransmission.
    p.now += 60ms;
    p.b.handle_stun(request, a_addr, b_addr, p.now);
    std::vector<stun::TransactionId> sent;
    while (auto t = p.b.poll_transmit()) {
        if (auto m = stun::decode(t->data); m && m->cls == stun::Class::Request) {
            EXPECT_EQ(t->destination, a_addr);
            sent.push_back(m->transaction_id);
        }
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], *ours);
    // Not more often than the pacing.
    p.now += 10ms;
    p.b.handle_stun(request, a_addr, b_addr, p.now);
    while (auto t = p.b.poll_transmit()) {
        EXPECT_NE(stun::decode(t->data)->cls, stun::Class::Request);
    }
}

TEST(IceCandidates, CopiedChecksFromManyPortsTakeNoSignalledCandidatesPlace) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    const auto b_addr = addr("10.0.0.2:2000");
    p.a.handle_timeout(p.now);
    auto check = p.a.poll_transmit();
    ASSERT_TRUE(check);
    const auto request = *stun::decode(check->data);
    p.b.handle_stun(request, check->source, b_addr, p.now);
    for (std::uint16_t port = 5000; port < 5064; ++port) {
        p.b.handle_stun(request, SocketAddr{IpAddr::v4(10, 0, 0, 66), port}, b_addr, p.now);
    }
    // Copies of one check learn nothing.
    EXPECT_EQ(p.b.remote_candidate_count(), 1u);
    // Copies of as many checks of the peer's, each from a port of its own,
    // learn only their own bounded share of the table.
    for (std::uint16_t port = 5000; port < 5064; ++port) {
        p.b.handle_stun(checks_of_a(static_cast<std::uint8_t>(port)),
                        SocketAddr{IpAddr::v4(10, 0, 0, 67), port}, b_addr, p.now);
    }
    EXPECT_EQ(p.b.remote_candidate_count(), 1u + 16u);
    // The peer trickles the rest of its 100 candidates: all of them fit.
    for (int i = 1; i < 100; ++i) {
        auto c = *parse_candidate(
            fmt::format("candidate:{} 1 udp 2130706431 10.0.1.{} 3000 typ host", i + 1, i));
        EXPECT_TRUE(p.b.add_remote_candidate(c)) << i;
    }
    auto one_more = p.b.add_remote_candidate(
        *parse_candidate("candidate:200 1 udp 2130706431 10.0.2.1 3000 typ host"));
    ASSERT_FALSE(one_more);
    EXPECT_EQ(to_text(one_more.error()), "candidatos remotos demais");
    // Once every check of ours to a copier failed, its place can be taken
    // by the next new address; until then, newcomers wait.
    const SocketAddr later{IpAddr::v4(10, 0, 0, 77), 6000};
    const auto newcomer = checks_of_a(0xEE);
    p.b.handle_stun(newcomer, later, b_addr, p.now);
    EXPECT_EQ(p.b.remote_candidate_count(), 100u + 16u);
    p.run(15s, true);
    p.b.handle_stun(newcomer, later, b_addr, p.now);
    EXPECT_EQ(p.b.remote_candidate_count(), 100u + 16u);
    std::vector<std::uint8_t> d(10, 0x16);
    EXPECT_TRUE(p.b.hold(b_addr, later, d, p.now));  // learnt: in a copier's old slot
}

TEST(IceCandidates, TrickledCandidateOfAnotherGenerationIsIgnored) {
    auto a = make_endpoint({}, kStart);
    ASSERT_TRUE(a);
    constexpr std::string_view offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
        "DD:EE:FF\r\na=setup:actpass\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
    ASSERT_TRUE((*a)->accept_offer(*parse_offer(offer)));
    auto current = parse_candidate(
        "candidate:1 1 udp 2113937151 10.0.0.2 2000 typ host generation 0 ufrag abcd");
    auto stale = parse_candidate(
        "candidate:2 1 udp 2113937151 10.0.0.3 2000 typ host generation 0 ufrag old1");
    auto tcp = parse_candidate("candidate:3 1 tcp 1518280447 10.0.0.4 9 typ host tcptype active");
    ASSERT_TRUE(current && stale && tcp);
    EXPECT_TRUE((*a)->add_remote_candidate(*current));
    EXPECT_TRUE((*a)->add_remote_candidate(*stale));
    auto refused = (*a)->add_remote_candidate(*tcp);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_text(refused.error()), "só candidatos UDP são aceitos");
    EXPECT_EQ((*a)->stats().remote_candidates, 1u);
}

}  // namespace
}  // namespace zel::rtc

namespace zel::rtc {
namespace {

TEST(IceLite, ControllingAgentConnectsToALitePeer) {
    // A lite peer never checks: the full agent must check, nominate and keep
    // consent on its own, and the lite side takes the nominated pair.
    AgentPair p(IceRole::Controlled, 1, IceRole::Controlling, 2, true);
    EXPECT_EQ(p.b.role(), IceRole::Controlled);
    p.a.set_role(IceRole::Controlling);
    ASSERT_TRUE(p.run(5s));
    EXPECT_EQ(p.a.selected_pair()->remote, addr("10.0.0.2:2000"));
    EXPECT_EQ(p.b.selected_pair()->remote, addr("10.0.0.1:1000"));
    EXPECT_EQ(p.b.state(), IceState::Completed);
    // The lite side has no timers of its own that could spin.
    auto t = p.b.poll_timeout();
    ASSERT_TRUE(t);
    EXPECT_GT(*t, p.now);
}

}  // namespace
}  // namespace zel::rtc

namespace zel::rtc {
namespace {

// B's answer to a copy of A's check, relayed to A by whoever copied it,
// comes from the copier's port: it answers nothing of A's, and A's check
// stays out until B's answer to the original arrives.
TEST(IceSources, AnAnswerRelayedFromAnotherPortFailsNoCheck) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    p.a.handle_timeout(p.now);
    auto check = p.a.poll_transmit();
    ASSERT_TRUE(check);
    const auto request = *stun::decode(check->data);
    p.b.handle_stun(request, copier, b_addr, p.now);  // the copy is quicker
    p.b.handle_stun(request, a_addr, b_addr, p.now);
    std::optional<IceTransmit> to_copier;
    std::optional<IceTransmit> to_a;
    for (auto& t : sent_by(p.b)) {
        if (stun::decode(t.data)->cls == stun::Class::Success) {
            (t.destination == copier ? to_copier : to_a) = std::move(t);
        }
    }
    ASSERT_TRUE(to_copier && to_a);
    p.a.handle_stun(*stun::decode(to_copier->data), copier, a_addr, p.now);
    EXPECT_FALSE(p.a.is_verified_source(a_addr, copier));
    EXPECT_FALSE(p.a.is_verified_source(a_addr, b_addr));
    p.a.handle_stun(*stun::decode(to_a->data), b_addr, a_addr, p.now + 20ms);
    EXPECT_TRUE(p.a.is_verified_source(a_addr, b_addr));
}

// Whoever sees one of A's checks can resend it from a socket of its own,
// before or after the original arrives; MESSAGE-INTEGRITY covers the
// transaction id, so a copy always repeats an id B already answered. The
// second of the two to arrive learns B nothing: no candidate, no answer
// (it has no pair to answer for) and no check of B's.
TEST(IceCandidates, ACheckRepeatedFromAnotherAddressTeachesNothing) {
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    struct Case {
        const char* name;
        bool signalled;  // B knows A's candidate
        SocketAddr first;
        SocketAddr second;
    } cases[] = {
        {"signalled peer, copy after the original", true, a_addr, copier},
        {"hidden peer, copy after the original", false, a_addr, copier},
        {"hidden peer, copy before the original", false, copier, a_addr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1, false, c.signalled);
        const auto request = checks_of_a(1);
        p.b.handle_stun(request, c.first, b_addr, p.now);
        const auto first = sent_by(p.b);
        EXPECT_EQ(count_to(first, c.first, stun::Class::Success), 1u);
        const auto known = p.b.remote_candidate_count();

        p.b.handle_stun(request, c.second, b_addr, p.now);
        std::vector<IceTransmit> later = sent_by(p.b);
        for (int i = 0; i < 40; ++i) {
            p.b.handle_timeout(p.now += 50ms);
            auto more = sent_by(p.b);
            later.insert(later.end(), more.begin(), more.end());
        }
        EXPECT_EQ(p.b.remote_candidate_count(), known);
        EXPECT_EQ(count_to(later, c.second, stun::Class::Success), 0u);
        EXPECT_EQ(count_to(later, c.second, stun::Class::Request), 0u);
        EXPECT_FALSE(p.b.hold(b_addr, c.second, std::vector<std::uint8_t>(20, 0x16), p.now));

        // A check with an id of its own from there is the peer's: learnt
        // and answered as ever.
        p.b.handle_stun(checks_of_a(2), c.second, b_addr, p.now);
        EXPECT_EQ(count_to(sent_by(p.b), c.second, stun::Class::Success), 1u);
    }
}

// A copy quicker than the original, with A's candidate signalled: the id
// first came from an address B only learnt, then from the one A signalled.
// Once B's own check to A's address is answered, the learnt one was the
// copy: its slot gives way for good, also when a relay had already made B's
// check to it succeed: no more answers or checks to it, no DTLS source
// there, and B's nomination is A's own address.
TEST(IceCandidates, ACopyBeforeTheOriginalGivesWayToTheSignalledCandidate) {
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    for (bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "the copier's pair checked through a relay" : "not checked");
        AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
        const auto request = checks_of_a(1);
        p.b.handle_stun(request, copier, b_addr, p.now);
        EXPECT_EQ(count_to(sent_by(p.b), copier, stun::Class::Success), 1u);
        if (relayed) {
            // B's check to the copier, answered by A as if it came from there.
            std::optional<IceTransmit> check;
            for (int i = 0; i < 4 && !check; ++i) {
                p.b.handle_timeout(p.now += 50ms);
                for (auto& t : sent_by(p.b)) {
                    if (t.destination == copier &&
                        stun::decode(t.data)->cls == stun::Class::Request) {
                        check = t;
                    }
                }
            }
            ASSERT_TRUE(check);
            p.a.handle_stun(*stun::decode(check->data), copier, a_addr, p.now);
            for (auto& t : sent_by(p.a)) {
                if (t.destination == copier && stun::decode(t.data)->cls == stun::Class::Success) {
                    p.b.handle_stun(*stun::decode(t.data), copier, b_addr, p.now);
                }
            }
            ASSERT_TRUE(p.b.is_verified_source(b_addr, copier));
        }
        p.b.handle_stun(request, a_addr, b_addr, p.now += 15ms);
        EXPECT_EQ(p.b.is_verified_source(b_addr, copier), relayed);  // nothing proven yet
        EXPECT_EQ(count_to(sent_by(p.b), a_addr, stun::Class::Success), 1u);
        // B's check to A's own address, answered.
        ASSERT_TRUE(p.run(5s));
        EXPECT_FALSE(p.b.is_verified_source(b_addr, copier));
        std::vector<IceTransmit> later = sent_by(p.b);
        for (int i = 0; i < 40; ++i) {
            // The copier keeps resending what it copied.
            p.b.handle_stun(request, copier, b_addr, p.now);
            p.b.handle_stun(checks_of_a(static_cast<std::uint8_t>(10 + i), true), copier, b_addr,
                            p.now);
            p.b.handle_timeout(p.now += 50ms);
            auto more = sent_by(p.b);
            later.insert(later.end(), more.begin(), more.end());
        }
        EXPECT_EQ(count_to(later, copier, stun::Class::Success), 0u);
        EXPECT_EQ(count_to(later, copier, stun::Class::Request), 0u);
        EXPECT_FALSE(p.b.is_verified_source(b_addr, copier));
        EXPECT_EQ(p.b.selected_pair()->remote, a_addr);
    }
}

// A behind a NAT: what A sends reaches B from `mapped`, which A never
// signalled, and B reaches A there. A's signalled address answers nothing
// unless `direct`: then B's checks to it reach A, and A's answers to them
// come back from it.
struct Nat {
    SocketAddr base;       // A's own
    SocketAddr mapped;     // A as B sees it
    SocketAddr signalled;  // A's candidate as B knows it
    bool direct = false;
    std::vector<stun::TransactionId> via_signalled{};
    // Sees what A sends B, after the NAT, once B has it.
    std::function<void(const IceTransmit&)> tap{};

    // Until both have selected a pair, or `limit`; with `whole`, all of it.
    bool run(AgentPair& p, Duration limit, bool whole = false) {
        const Instant end = p.now + limit;
        while (p.now < end) {
            for (int moved = 1; moved != 0;) {
                moved = 0;
                while (auto t = p.a.poll_transmit()) {
                    ++moved;
                    const auto m = stun::decode(t->data);
                    const bool back = std::find(via_signalled.begin(), via_signalled.end(),
                                                m->transaction_id) != via_signalled.end();
                    t->source = back ? signalled : mapped;
                    p.b.handle_stun(*m, t->source, t->destination, p.now);
                    if (tap) {
                        tap(*t);
                    }
                }
                while (auto t = p.b.poll_transmit()) {
                    ++moved;
                    const auto m = stun::decode(t->data);
                    if (t->destination == signalled && direct) {
                        via_signalled.push_back(m->transaction_id);
                    } else if (t->destination != mapped) {
                        continue;  // nobody there
                    }
                    p.a.handle_stun(*m, t->source, base, p.now);
                }
            }
            if (p.a.selected_pair() && p.b.selected_pair() && !whole) {
                return true;
            }
            auto next =
                std::min(p.a.poll_timeout().value_or(end), p.b.poll_timeout().value_or(end));
            p.now = std::max(p.now + 1ms, next);
            p.a.handle_timeout(p.now);
            p.b.handle_timeout(p.now);
        }
        return false;
    }
};

// A reaches B through a NAT, so its real path is one B learnt. Whoever sees
// A's checks resends copies of them with A's signalled address forged as
// their source: right behind A's first check, or every check B answered in
// the first 5 s of the session, nominations included. A forged source never
// answers B's check, so the copies prove nothing and move nothing: B stays
// on the learnt path, answering A's consent checks there, for 40 s. When
// the signalled address does reach A, the pair both sides chose still stays.
TEST(IceCandidates, ACopyWithTheSignalledAddressForgedMovesNothing) {
    const auto b_addr = addr("10.0.0.2:2000");
    struct Case {
        const char* name;
        bool at_set_up;
        bool direct;
    } cases[] = {
        {"at set-up, right behind the first check", true, false},
        {"mid-session, every check answered so far", false, false},
        {"mid-session, the signalled address reaches A too", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
        Nat nat{.base = addr("10.0.0.1:1000"),
                .mapped = addr("192.0.2.7:40000"),
                .signalled = addr("10.0.0.1:1000"),
                .direct = c.direct};
        std::vector<stun::Message> checks;
        const auto copy = [&](const stun::Message& m) {
            p.b.handle_stun(m, nat.signalled, b_addr, p.now);
        };
        nat.tap = [&](const IceTransmit& t) {
            const auto m = stun::decode(t.data);
            if (m->cls != stun::Class::Request || t.source != nat.mapped) {
                return;
            }
            checks.push_back(*m);
            if (c.at_set_up && checks.size() == 1) {
                copy(*m);
            }
        };
        ASSERT_TRUE(nat.run(p, 10s));
        ASSERT_EQ(p.b.selected_pair()->remote, nat.mapped);
        if (!c.at_set_up) {
            nat.run(p, 5s, true);
            ASSERT_FALSE(checks.empty());
            for (const auto& m : checks) {
                copy(m);
            }
        }
        std::size_t consent_answers = 0;
        nat.tap = [&](const IceTransmit& t) {
            consent_answers += stun::decode(t.data)->cls == stun::Class::Success;
        };
        nat.run(p, 40s, true);
        EXPECT_EQ(p.b.is_verified_source(b_addr, nat.signalled), c.direct);
        // A copy of A's nomination moves B to the signalled pair only where
        // B's check proved A there.
        ASSERT_TRUE(p.b.selected_pair());
        EXPECT_EQ(p.b.selected_pair()->remote, c.direct ? nat.signalled : nat.mapped);
        EXPECT_TRUE(p.b.is_verified_source(b_addr, nat.mapped));
        EXPECT_EQ(p.b.state(), IceState::Completed);
        EXPECT_EQ(p.a.state(), IceState::Completed);
        EXPECT_FALSE(p.a.consent_lost() || p.b.consent_lost());
        EXPECT_GE(consent_answers, 6u);  // B's consent checks, every 4-6 s, answered by A
    }
}

// An answer tells the peer that B holds the pair: the controlling peer reads
// the answer to its USE-CANDIDATE check as a nomination both sides share.
// With every unproven slot taken by checks copied from strangers' ports,
// the peer's own check from an address of its own is not answered until it
// can be recorded; a slot whose id turned up from a second address gives
// way to it, and the pair it answered is the pair B nominates.
TEST(IceCandidates, AnAnsweredCheckIsARecordedOne) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1, false, false);
    const auto a_addr = addr("10.0.0.1:1000");
    const auto b_addr = addr("10.0.0.2:2000");
    for (std::uint8_t i = 0; i < 16; ++i) {
        p.b.handle_stun(checks_of_a(i),
                        SocketAddr{IpAddr::v4(10, 0, 0, 66), std::uint16_t(5000 + i)}, b_addr,
                        p.now);
    }
    (void)sent_by(p.b);
    ASSERT_EQ(p.b.remote_candidate_count(), 16u);

    const auto nominate = checks_of_a(100, true);
    p.b.handle_stun(nominate, a_addr, b_addr, p.now);
    EXPECT_EQ(count_to(sent_by(p.b), a_addr, stun::Class::Success), 0u);
    EXPECT_EQ(p.b.remote_candidate_count(), 16u);

    // One copier's check from a second port: its slot was taken by an id
    // that is not its own to prove.
    p.b.handle_stun(checks_of_a(3), addr("10.0.0.67:7000"), b_addr, p.now);
    EXPECT_EQ(count_to(sent_by(p.b), addr("10.0.0.67:7000"), stun::Class::Success), 0u);
    // The peer resends its nomination: recorded in that slot and answered.
    p.b.handle_stun(nominate, a_addr, b_addr, p.now);
    auto out = sent_by(p.b);
    EXPECT_EQ(count_to(out, a_addr, stun::Class::Success), 1u);
    EXPECT_EQ(p.b.remote_candidate_count(), 16u);
    // B's own check on that pair, answered by A, nominates it.
    for (int i = 0; i < 40; ++i) {
        p.b.handle_timeout(p.now += 50ms);
        auto more = sent_by(p.b);
        out.insert(out.end(), more.begin(), more.end());
    }
    auto ours = std::find_if(out.begin(), out.end(), [&](const IceTransmit& t) {
        return t.destination == a_addr && stun::decode(t.data)->cls == stun::Class::Request;
    });
    ASSERT_NE(ours, out.end());
    p.a.handle_stun(*stun::decode(ours->data), ours->source, ours->destination, p.now);
    for (const auto& t : sent_by(p.a)) {
        if (t.destination == b_addr && stun::decode(t.data)->cls == stun::Class::Success) {
            p.b.handle_stun(*stun::decode(t.data), t.source, t.destination, p.now);
        }
    }
    ASSERT_TRUE(p.b.selected_pair());
    EXPECT_EQ(p.b.selected_pair()->remote, a_addr);
}

// A copier's port that never answered: every check of B's to it failed, and
// the same copy resent from there puts none of them back to work, so its
// slot stays spent for the next newcomer.
TEST(IceCandidates, ACopyResentFromItsOwnPortRevivesNoFailedPair) {
    AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1, false, false);
    const auto b_addr = addr("10.0.0.2:2000");
    const auto copier = addr("10.0.0.66:4444");
    const auto request = checks_of_a(1);
    p.b.handle_stun(request, copier, b_addr, p.now);
    std::size_t checks = 0;
    for (int i = 0; i < 200; ++i) {
        checks += count_to(sent_by(p.b), copier, stun::Class::Request);
        p.b.handle_timeout(p.now += 50ms);
    }
    EXPECT_EQ(checks, 7u);  // sent and resent, then failed
    for (int i = 0; i < 5; ++i) {
        p.b.handle_stun(request, copier, b_addr, p.now);
        for (int j = 0; j < 20; ++j) {
            p.b.handle_timeout(p.now += 50ms);
            EXPECT_EQ(count_to(sent_by(p.b), copier, stun::Class::Request), 0u);
        }
    }
}

// Two agents on a path with a fixed one-way delay, on a virtual clock; `seen`
// gets each new round trip either agent reports.
void run_delayed(AgentPair& p, Duration one_way, Duration limit, std::vector<Duration>& seen) {
    struct Flight {
        Instant at;
        bool to_b;
        IceTransmit t;
    };
    std::deque<Flight> flights;
    std::optional<Duration> last_a;
    std::optional<Duration> last_b;
    const Instant end = p.now + limit;
    while (p.now < end) {
        while (auto t = p.a.poll_transmit()) {
            flights.push_back({p.now + one_way, true, std::move(*t)});
        }
        while (auto t = p.b.poll_transmit()) {
            flights.push_back({p.now + one_way, false, std::move(*t)});
        }
        for (auto [agent, last] : {std::pair{&p.a, &last_a}, std::pair{&p.b, &last_b}}) {
            if (agent->rtt() && agent->rtt() != *last) {
                seen.push_back(*agent->rtt());
            }
            *last = agent->rtt();
        }
        Instant next = end;
        next = std::min(next, p.a.poll_timeout().value_or(end));
        next = std::min(next, p.b.poll_timeout().value_or(end));
        if (!flights.empty()) {
            next = std::min(next, flights.front().at);
        }
        p.now = std::max(p.now + 1ms, next);
        while (!flights.empty() && flights.front().at <= p.now) {
            auto f = std::move(flights.front());
            flights.pop_front();
            auto& to = f.to_b ? p.b : p.a;
            to.handle_stun(*stun::decode(f.t.data), f.t.source, f.t.destination, p.now);
        }
        p.a.handle_timeout(p.now);
        p.b.handle_timeout(p.now);
    }
}

// On paths slower than the first retransmission, every early answer is to a
// check sent more than once: no round trip is taken from those (Karn), and
// none from a peer's check either, until one answer times one send cleanly.
TEST(IceTimers, RoundTripOnSlowPathsIsThePaths) {
    for (Duration one_way : {Duration(300ms), Duration(600ms)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(one_way).count());
        AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
        std::vector<Duration> seen;
        run_delayed(p, one_way, 40s, seen);
        ASSERT_TRUE(p.a.selected_pair() && p.b.selected_pair());
        ASSERT_TRUE(p.a.rtt() && p.b.rtt());
        const Duration path = 2 * one_way;
        for (auto rtt : seen) {
            EXPECT_GE(rtt, path);
            EXPECT_LE(rtt, path * 3 / 2)
                << std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
        }
    }
}

// During set-up on 100 to 500 ms round trips, a check of each side is resent
// at the peer's check or by its timer before its answer comes. Both sides
// still have a round trip for DTLS once connected: timed when only the
// peer's check resent it and the answer came within the first wait, else
// bounded by the first send. Neither is ever below the path's (Karn).
TEST(IceTimers, BothSidesHaveARoundTripForDtlsOnceConnected) {
    for (Duration one_way : {Duration(50ms), Duration(75ms), Duration(100ms), Duration(125ms),
                             Duration(200ms), Duration(250ms)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(one_way).count());
        AgentPair p(IceRole::Controlling, 2, IceRole::Controlled, 1);
        std::vector<Duration> seen;
        run_delayed(p, one_way, 4 * one_way + 1s, seen);
        ASSERT_TRUE(p.a.selected_pair() && p.b.selected_pair());
        const Duration path = 2 * one_way;
        for (auto* agent : {&p.a, &p.b}) {
            ASSERT_TRUE(agent->rtt_upper_bound());
            EXPECT_GE(*agent->rtt_upper_bound(), path);
            EXPECT_LE(*agent->rtt_upper_bound(), path * 3 / 2);
        }
        for (auto rtt : seen) {
            EXPECT_GE(rtt, path);
        }
    }
}

}  // namespace
}  // namespace zel::rtc
