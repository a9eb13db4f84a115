// One datagram from the TURN server, given to clients in each of the states
// that read answers: the first Allocate open, the authenticated Allocate
// open, and an allocation with a permission. Whatever it is, the client
// must not crash and must stay consistent: its timer still polls and the
// relayed address, once set, never changes.
//
// Transaction ids come from a counter, so seeds can answer the requests:
// the first Allocate has the id 1..12, the authenticated one 13..24, the
// CreatePermission 25..36. Credentials "user"/"pass", realm "kesto".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zel/rtc/turn_client.hpp"

namespace {

using namespace zel::rtc;

const SocketAddr kLocal{IpAddr::v4(10, 0, 0, 2), 40000};
const SocketAddr kServer{IpAddr::v4(10, 0, 0, 9), 3478};
const SocketAddr kRelayed{IpAddr::v4(10, 0, 0, 9), 50001};
const IpAddr kPeer = IpAddr::v4(10, 0, 0, 77);

turn::Client make_client() {
    RandomSource random = [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
        for (auto& b : out) {
            b = ++n;
        }
        return true;
    };
    return turn::Client(turn::Config{kLocal, kServer, turn::Credentials("user", "pass"), random},
                        Duration{});
}

stun::Message request_of(turn::Client& client) {
    stun::Message last;
    while (auto t = client.poll_transmit()) {
        if (auto m = stun::decode(t->data)) {
            last = *m;
        }
    }
    return last;
}

stun::Message answer(const stun::Message& r, stun::Class cls) {
    stun::Message m;
    m.method = r.method;
    m.cls = cls;
    m.transaction_id = r.transaction_id;
    return m;
}

void feed(turn::Client& client, std::span<const std::uint8_t> data) {
    auto before = client.relayed_address();
    for (int round = 0; round < 2; ++round) {
        (void)client.receive(data, kServer, kLocal, Duration{std::chrono::seconds(1)});
        (void)client.poll(Duration{std::chrono::seconds(1)});
        while (client.poll_transmit() || client.poll_event()) {
        }
    }
    if (before && client.relayed_address() != before) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto key = stun::long_term_key("user", "kesto", "pass");

    auto first = make_client();
    feed(first, input);

    auto second = make_client();
    auto r1 = request_of(second);
    auto challenge = answer(r1, stun::Class::Error);
    challenge.add_error_code({401, "Unauthorized"});
    challenge.add(stun::attr::Realm, std::string_view("kesto"));
    challenge.add(stun::attr::Nonce, std::string_view("n"));
    (void)second.receive(stun::encode(challenge), kServer, kLocal, Duration{});
    auto r2 = request_of(second);
    feed(second, input);

    auto third = make_client();
    (void)request_of(third);
    (void)third.receive(stun::encode(challenge), kServer, kLocal, Duration{});
    auto r3 = request_of(third);
    auto ok = answer(r3, stun::Class::Success);
    ok.add_xor_address(stun::attr::XorRelayedAddress, kRelayed);
    ok.add_u32(stun::attr::Lifetime, 600);
    (void)third.receive(stun::encode(ok, {.integrity_key = key}), kServer, kLocal, Duration{});
    if (!third.create_permission(kPeer, Duration{})) {
        std::abort();
    }
    auto r4 = request_of(third);
    (void)third.receive(stun::encode(answer(r4, stun::Class::Success), {.integrity_key = key}),
                        kServer, kLocal, Duration{});
    if (!third.has_permission(kPeer)) {
        std::abort();
    }
    feed(third, input);
    (void)r2;
    return 0;
}
