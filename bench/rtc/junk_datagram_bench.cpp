// What a datagram of someone who is no ICE peer costs the endpoint during
// the handshake, anyone who knows the port being able to send them: DTLS
// records of every kind, RTP, noise and a check for other credentials. The anchor is decoding one
// connectivity check (a STUN Binding request with its usual attributes), the least work any
// received datagram gets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/stun.hpp"

namespace {

using namespace zel::rtc;
using Bytes = std::vector<std::uint8_t>;

Bytes record(std::uint8_t type, const Bytes& body) {
    Bytes r(13 + body.size(), 0);
    r[0] = type;
    r[1] = 0xFE;
    r[2] = 0xFD;
    r[10] = 3;
    r[11] = static_cast<std::uint8_t>(body.size() >> 8);
    r[12] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), r.begin() + 13);
    return r;
}

Bytes binding_request(std::string_view username, std::string_view pwd) {
    stun::Message m;
    m.method = stun::method::Binding;
    m.cls = stun::Class::Request;
    m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.add(stun::attr::Username, username);
    m.add_u32(stun::attr::Priority, 1853824767);
    m.add_u64(stun::attr::IceControlling, 0x1122334455667788ULL);
    m.add(stun::attr::UseCandidate, std::string_view{});
    auto key = stun::short_term_key(pwd);
    return stun::encode(m, {.integrity_key = key, .fingerprint = true});
}

// A well-formed check that names another agent's credentials.
Bytes check_for_someone_else() {
    return binding_request("abcdefgh:ijklmnop", "0123456789abcdefghijklmn");
}

std::vector<Bytes> junk() {
    Bytes hello = {1, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 42, 0xFE, 0xFD};
    hello.resize(12 + 42, 0x22);
    Bytes rtp = {0x80, 102, 0, 1, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
    rtp.resize(1200, 0x33);
    Bytes noise(300);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    noise[0] = 0x01;  // in the STUN range, but no STUN message
    Bytes other = noise;
    other[0] = 0x50;  // in no range of ours
    return {record(22, hello),
            record(21, {2, 40}),
            record(23, Bytes(100, 0x55)),
            record(20, {1}),
            rtp,
            noise,
            other,
            check_for_someone_else()};
}

void BM_StunDecodeBindingRequest(benchmark::State& state) {
    const auto request = check_for_someone_else();
    for (auto _ : state) {
        auto m = stun::decode(request);
        benchmark::DoNotOptimize(m);
    }
}

// The answerer of a negotiated call, its DTLS server waiting for the peer.
void BM_EndpointStrangerDatagram(benchmark::State& state) {
    const auto now = std::chrono::steady_clock::now();
    auto offerer = std::move(*make_endpoint({}, now));
    auto answerer = std::move(*make_endpoint({}, now));
    const auto a = *SocketAddr::parse("10.0.0.1:1000");
    const auto b = *SocketAddr::parse("10.0.0.2:2000");
    (void)offerer->add_local_candidate({CandidateType::Host, a, a, "udp"});
    (void)answerer->add_local_candidate({CandidateType::Host, b, b, "udp"});
    offerer->add_media(MediaKind::Video, Direction::SendOnly);
    auto pending = offerer->create_offer();
    // The answerer as DTLS server: the side a stranger's hello would reach.
    std::string offer = (*pending)->text;
    for (auto at = offer.find("a=setup:actpass"); at != std::string::npos;
         at = offer.find("a=setup:actpass")) {
        offer.replace(at, 15, "a=setup:active");
    }
    auto answer = answerer->accept_offer(*parse_offer(offer));
    if (!answer) {
        state.SkipWithError("negotiation");
        return;
    }
    const auto stranger = *SocketAddr::parse("10.0.0.66:4444");
    const auto datagrams = junk();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& d = datagrams[i++ % datagrams.size()];
        auto r = answerer->handle_receive({stranger, b, d}, now);
        benchmark::DoNotOptimize(r);
    }
    if (!answerer->is_alive()) {
        state.SkipWithError("the endpoint ended");
    }
    state.counters["dropped"] = static_cast<double>(answerer->stats().unverified_dropped);
}

BENCHMARK(BM_StunDecodeBindingRequest);
BENCHMARK(BM_EndpointStrangerDatagram);

}  // namespace
