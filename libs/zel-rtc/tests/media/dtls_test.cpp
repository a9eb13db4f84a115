#include "zel/rtc/dtls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "openssl_clock.hpp"

namespace zel::rtc {
namespace {

using test::VirtualClock;

struct Pair {
    DtlsIdentity client_id = *DtlsIdentity::generate();
    DtlsIdentity server_id = *DtlsIdentity::generate();
    std::unique_ptr<DtlsTransport> client;
    std::unique_ptr<DtlsTransport> server;
    VirtualClock clock;
    // Decides for each datagram (direction, index in that direction) whether it arrives.
    std::function<bool(bool to_server, int index)> deliver = [](bool, int) { return true; };
    // Datagrams of a third party handed to the receiver just before that one.
    std::function<std::vector<std::vector<std::uint8_t>>(bool to_server, int index)> forged;
    // Where each side's datagrams come from, when the receiver is told.
    std::optional<SocketAddr> client_at;
    std::optional<SocketAddr> server_at;
    std::optional<SocketAddr> forged_at;
    // Sees each datagram that arrives, with its direction.
    std::function<void(bool to_server, const std::vector<std::uint8_t>&)> seen;
    int sent_to_server = 0;
    int sent_to_client = 0;
    std::optional<Error> client_error;
    std::optional<Error> server_error;
    // When each side's first error came, on the virtual clock.
    std::optional<Instant> client_failed_at;
    std::optional<Instant> server_failed_at;

    void note_error(bool at_server, Error e) {
        (at_server ? server_error : client_error) = std::move(e);
        auto& at = at_server ? server_failed_at : client_failed_at;
        if (!at) {
            at = clock.now();
        }
    }

    explicit Pair(DtlsConfig client_config = {}, DtlsConfig server_config = {}) {
        client = *DtlsTransport::create(client_id, DtlsRole::Client, client_config);
        server = *DtlsTransport::create(server_id, DtlsRole::Server, server_config);
    }

    void feed_forged(bool to_server, int index) {
        if (!forged) {
            return;
        }
        for (const auto& f : forged(to_server, index)) {
            auto& target = to_server ? server : client;
            if (auto r = target->handle_datagram(f, clock.now(), forged_at); !r) {
                note_error(to_server, r.error());
            }
        }
    }

    // Moves datagrams until both sides are quiet, then jumps to the next deadline.
    void run(Duration limit = std::chrono::seconds(120)) {
        auto end = clock.now() + limit;
        while (clock.now() < end) {
            bool moved = false;
            while (auto d = client->poll_transmit()) {
                moved = true;
                feed_forged(true, sent_to_server);
                if (deliver(true, sent_to_server++)) {
                    if (auto r = server->handle_datagram(*d, clock.now(), client_at); !r) {
                        note_error(true, r.error());
                    }
                    if (seen) {
                        seen(true, *d);
                    }
                }
            }
            while (auto d = server->poll_transmit()) {
                moved = true;
                feed_forged(false, sent_to_client);
                if (deliver(false, sent_to_client++)) {
                    if (auto r = client->handle_datagram(*d, clock.now(), server_at); !r) {
                        note_error(false, r.error());
                    }
                    if (seen) {
                        seen(false, *d);
                    }
                }
            }
            if (moved) {
                continue;
            }
            auto a = client->timeout();
            auto b = server->timeout();
            if (!a && !b) {
                return;
            }
            Instant next = a && b ? std::min(*a, *b) : (a ? *a : *b);
            if (next > clock.now()) {
                clock.advance(next - clock.now());
            }
            if (auto r = client->handle_timeout(clock.now()); !r) {
                note_error(false, r.error());
            }
            if (auto r = server->handle_timeout(clock.now()); !r) {
                note_error(true, r.error());
            }
        }
    }
};

bool connected_event(DtlsTransport& t) {
    while (auto e = t.poll_event()) {
        if (std::holds_alternative<dtls_event::Connected>(*e)) {
            return true;
        }
    }
    return false;
}

TEST(Dtls, HandshakeGivesMatchingKeysFingerprintsAndData) {
    Pair p;
    p.client->pin_remote_fingerprint(p.server_id.fingerprint);
    p.server->pin_remote_fingerprint(p.client_id.fingerprint);
    ASSERT_TRUE(p.client->start(p.clock.now()));
    p.run();
    ASSERT_EQ(p.client->state(), DtlsState::Connected);
    ASSERT_EQ(p.server->state(), DtlsState::Connected);
    EXPECT_TRUE(connected_event(*p.client));
    EXPECT_TRUE(connected_event(*p.server));
    EXPECT_FALSE(p.client->timeout());

    const auto& ck = *p.client->srtp_keys();
    const auto& sk = *p.server->srtp_keys();
    EXPECT_EQ(ck.profile, SrtpProfile::AeadAes128Gcm);
    EXPECT_EQ(ck.local, sk.remote);
    EXPECT_EQ(ck.remote, sk.local);
    EXPECT_NE(ck.local, ck.remote);
    EXPECT_EQ(ck.local.size(), 28u);

    EXPECT_EQ(p.client->peer_fingerprint()->digest, p.server_id.fingerprint.digest);
    EXPECT_EQ(p.server->peer_fingerprint()->digest, p.client_id.fingerprint.digest);

    std::vector<std::uint8_t> hello = {1, 2, 3, 4, 5};
    ASSERT_TRUE(p.client->write(hello));
    p.run();
    EXPECT_EQ(p.server->poll_data(), hello);

    p.client->close();
    p.run();
    EXPECT_EQ(p.client->state(), DtlsState::Closed);
    EXPECT_EQ(p.server->state(), DtlsState::Closed);
    bool closed = false;
    while (auto e = p.server->poll_event()) {
        closed = closed || std::holds_alternative<dtls_event::Closed>(*e);
    }
    EXPECT_TRUE(closed);
}

TEST(Dtls, SrtpProfileFollowsWhatBothOffer) {
    struct Case {
        bool client_gcm;
        bool server_gcm;
        SrtpProfile expected;
        std::size_t key_and_salt;
    };
    const Case cases[] = {
        {true, true, SrtpProfile::AeadAes128Gcm, 28},
        {true, false, SrtpProfile::Aes128CmSha1_80, 30},
        {false, true, SrtpProfile::Aes128CmSha1_80, 30},
    };
    for (const auto& c : cases) {
        Pair p(DtlsConfig{1200, c.client_gcm}, DtlsConfig{1200, c.server_gcm});
        ASSERT_TRUE(p.client->start(p.clock.now()));
        p.run();
        ASSERT_EQ(p.client->state(), DtlsState::Connected);
        EXPECT_EQ(p.client->srtp_keys()->profile, c.expected);
        EXPECT_EQ(p.server->srtp_keys()->profile, c.expected);
        EXPECT_EQ(p.client->srtp_keys()->local.size(), c.key_and_salt);
        EXPECT_EQ(p.client->srtp_keys()->local, p.server->srtp_keys()->remote);
    }
}

TEST(Dtls, LostFlightsAreRetransmittedOnTheTimer) {
    // Which datagrams vanish: the first of each direction, every other one,
    // and the server's last flight (only the client's timer can recover it).
    struct Case {
        const char* name;
        std::function<bool(bool, int)> deliver;
    };
    const Case cases[] = {
        {"first client hello", [](bool to_server, int i) { return !(to_server && i == 0); }},
        {"first server flight", [](bool to_server, int i) { return to_server || i != 0; }},
        {"alternate", [](bool, int i) { return i % 2 == 1; }},
        {"server finished", [](bool to_server, int i) { return to_server || i < 1 || i > 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.deliver = c.deliver;
        auto start = p.clock.now();
        ASSERT_TRUE(p.client->start(start));
        p.run();
        EXPECT_EQ(p.client->state(), DtlsState::Connected);
        EXPECT_EQ(p.server->state(), DtlsState::Connected);
        EXPECT_GE(p.clock.now() - start, std::chrono::milliseconds(900));  // a timer fired
        ASSERT_TRUE(p.client->srtp_keys() && p.server->srtp_keys());
        EXPECT_EQ(p.client->srtp_keys()->local, p.server->srtp_keys()->remote);
    }
}

// A flight is first resent after twice the path's round trip, within 50 ms
// and 1 s (1 s, OpenSSL's own, until a round trip is known), then after
// twice the previous wait up to 3 s.
TEST(Dtls, ResendsFollowTheRoundTripWithinBounds) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<Duration> rtt;
        milliseconds first;
    };
    const Case cases[] = {
        {std::nullopt, milliseconds(1000)},
        {milliseconds(5), milliseconds(50)},
        {milliseconds(150), milliseconds(300)},
        {milliseconds(2000), milliseconds(1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.count());
        Pair p;
        if (c.rtt) {
            p.client->set_round_trip(*c.rtt);
        }
        ASSERT_TRUE(p.client->start(p.clock.now()));
        ASSERT_TRUE(p.client->poll_transmit());  // the hello, lost
        auto waits = std::vector<milliseconds>{};
        for (int i = 0; i < 7; ++i) {
            auto at = p.client->timeout();
            ASSERT_TRUE(at);
            auto wait = std::chrono::round<milliseconds>(*at - p.clock.now());
            waits.push_back(wait);
            p.clock.advance(*at - p.clock.now());
            ASSERT_TRUE(p.client->handle_timeout(p.clock.now()));
            ASSERT_TRUE(p.client->poll_transmit());  // resent, lost again
        }
        const auto near = [](milliseconds got, milliseconds want) {
            return got >= want - milliseconds(2) && got <= want + milliseconds(2);
        };
        EXPECT_TRUE(near(waits[0], c.first)) << waits[0].count();
        for (std::size_t i = 1; i < waits.size(); ++i) {
            auto want = std::min(waits[i - 1] * 2, milliseconds(3000));
            EXPECT_TRUE(near(waits[i], want)) << i << ": " << waits[i].count();
        }
    }
    // A lost hello on a short path costs tens of milliseconds, not a second.
    Pair p;
    p.deliver = [](bool to_server, int i) { return !(to_server && i == 0); };
    p.client->set_round_trip(milliseconds(10));
    p.server->set_round_trip(milliseconds(10));
    auto start = p.clock.now();
    ASSERT_TRUE(p.client->start(start));
    p.run();
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_LT(p.clock.now() - start, milliseconds(100));
}

TEST(Dtls, WrongPinnedFingerprintFailsTheHandshake) {
    for (bool pin_on_client : {true, false}) {
        Pair p;
        auto wrong = *DtlsIdentity::generate();
        (pin_on_client ? p.client : p.server)->pin_remote_fingerprint(wrong.fingerprint);
        ASSERT_TRUE(p.client->start(p.clock.now()));
        p.run();
        auto& pinning = pin_on_client ? p.client : p.server;
        auto& error = pin_on_client ? p.client_error : p.server_error;
        EXPECT_EQ(pinning->state(), DtlsState::Failed);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, ErrorKind::Dtls);
        EXPECT_EQ(error->cause, ErrorCause::PeerCertificateMismatch);
        EXPECT_EQ(error->detail, kPeerCertificateMismatch);
        EXPECT_FALSE(pinning->srtp_keys());
        // The other side never gets keys either.
        EXPECT_NE((pin_on_client ? p.server : p.client)->state(), DtlsState::Connected);
    }
}

TEST(Dtls, GarbageDatagramsAreDroppedWithoutHarm) {
    Pair p;
    std::mt19937 rng(7);
    auto garbage = [&](std::size_t n) {
        std::vector<std::uint8_t> d(n);
        for (auto& b : d) {
            b = static_cast<std::uint8_t>(rng());
        }
        if (n > 0) {
            d[0] = 22;  // looks like a handshake record
        }
        if (n > 2) {
            d[1] = 0xFE;
            d[2] = 0xFD;
        }
        return d;
    };
    for (std::size_t n : {0u, 1u, 5u, 13u, 25u, 100u, 1500u}) {
        EXPECT_TRUE(p.server->handle_datagram(garbage(n), p.clock.now()));
    }
    ASSERT_TRUE(p.client->start(p.clock.now()));
    p.run();
    ASSERT_EQ(p.client->state(), DtlsState::Connected);
    for (std::size_t n : {13u, 40u, 300u}) {
        auto d = garbage(n);
        d[0] = 23;  // application data of a forged epoch
        EXPECT_TRUE(p.client->handle_datagram(d, p.clock.now()));
    }
    EXPECT_EQ(p.client->state(), DtlsState::Connected);
    EXPECT_FALSE(p.client->poll_data());
}

using Bytes = std::vector<std::uint8_t>;

// A DTLS 1.2 record of the given type and epoch around `body`.
Bytes record(std::uint8_t type, std::uint16_t epoch, const Bytes& body, std::uint8_t seq = 40) {
    Bytes r = {type,
               0xFE,
               0xFD,
               static_cast<std::uint8_t>(epoch >> 8),
               static_cast<std::uint8_t>(epoch),
               0,
               0,
               0,
               0,
               0,
               seq,
               static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// One whole handshake message in one fragment.
Bytes handshake(std::uint8_t msg_type, std::uint16_t msg_seq, const Bytes& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    Bytes m = {msg_type,
               static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n),
               static_cast<std::uint8_t>(msg_seq >> 8),
               static_cast<std::uint8_t>(msg_seq),
               0,
               0,
               0,
               static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
    m.insert(m.end(), body.begin(), body.end());
    return record(22, 0, m);
}

Bytes hello_body() {
    Bytes b = {0xFE, 0xFD};
    b.resize(2 + 32, 0x11);                       // random
    b.insert(b.end(), {0, 0});                    // no session id, no cookie
    b.insert(b.end(), {0, 2, 0xC0, 0x2B, 1, 0});  // one suite, null compression
    return b;
}

// What a third party can put into a handshake in progress; none of it may
// end or stall the handshake of the two real sides. A hello before the
// real one cannot be told from it, so those go in only after it.
struct Unusable {
    const char* name;
    Bytes datagram;
    int to_server_from = 0;  // the first datagram index it is tried before
    int to_client_from = 0;
};

std::vector<Unusable> unusable_records() {
    Bytes hvr = {0xFE, 0xFF, 4, 1, 2, 3, 4};
    Bytes garbage(60, 0x5A);
    auto oversized_fragment = handshake(11, 1, Bytes(30, 1));
    oversized_fragment[13 + 11] = 200;  // fragment length above the message length
    auto truncated = record(22, 0, Bytes(40, 3));
    truncated.resize(30);
    return {
        {"client hello", handshake(1, 0, hello_body()), 1, 0},
        {"client hello, next sequence", handshake(1, 1, hello_body())},
        {"server hello to the server", handshake(2, 0, hello_body()), 0, 4},
        {"hello verify request", handshake(3, 0, hvr), 0, 1},
        {"unknown handshake type", handshake(200, 1, garbage)},
        {"finished in the clear", handshake(20, 1, Bytes(12, 9))},
        {"fragment past its message", oversized_fragment},
        {"cleartext application data", record(23, 0, garbage)},
        {"change cipher spec", record(20, 0, {1})},
        {"unknown content type", record(99, 0, garbage)},
        {"epoch two", record(22, 2, garbage)},
        {"truncated record", truncated},
        {"alert of another length", record(21, 0, {1, 0, 0})},
    };
}

TEST(Dtls, RecordsThatCannotBelongToTheHandshakeAreDiscarded) {
    for (const auto& u : unusable_records()) {
        // Into each side, before each of the first four datagrams it gets.
        for (bool to_server : {true, false}) {
            for (int index = to_server ? u.to_server_from : u.to_client_from; index < 4; ++index) {
                SCOPED_TRACE(::testing::Message()
                             << u.name << (to_server ? " to server" : " to client")
                             << " before datagram " << index);
                Pair p;
                p.forged = [&, to_server, index](bool s, int i) {
                    return s == to_server && i == index ? std::vector<Bytes>{u.datagram}
                                                        : std::vector<Bytes>{};
                };
                ASSERT_TRUE(p.client->start(p.clock.now()));
                p.run(std::chrono::seconds(5));
                EXPECT_FALSE(p.client_error) << to_text(*p.client_error);
                EXPECT_FALSE(p.server_error) << to_text(*p.server_error);
                EXPECT_EQ(p.client->state(), DtlsState::Connected);
                EXPECT_EQ(p.server->state(), DtlsState::Connected);
            }
        }
    }
}

TEST(Dtls, FatalAlertFromThePeerStillEndsTheHandshake) {
    for (bool to_server : {true, false}) {
        Pair p;
        p.forged = [&](bool s, int i) {
            return s == to_server && i == 1 ? std::vector<Bytes>{record(21, 0, {2, 40})}
                                            : std::vector<Bytes>{};
        };
        ASSERT_TRUE(p.client->start(p.clock.now()));
        p.run(std::chrono::seconds(5));
        EXPECT_EQ((to_server ? p.server : p.client)->state(), DtlsState::Failed);
        EXPECT_TRUE(to_server ? p.server_error : p.client_error);
    }
}

// A plaintext alert carries no authentication: with the sources known, one
// ends the handshake (at once) only from the handshake peer, the address ICE
// chose. Before there is one, or from elsewhere, also after a replay of the
// peer's own last datagram or a made-up epoch-0 record from there, it is
// dropped and counted, and the handshake goes on.
TEST(Dtls, PlaintextAlertEndsTheHandshakeOnlyFromTheHandshakePeer) {
    const auto client_at = *SocketAddr::parse("10.0.0.1:1000");
    const auto server_at = *SocketAddr::parse("10.0.0.2:2000");
    const auto stranger = *SocketAddr::parse("10.0.0.66:4444");
    enum class Before { Nothing, Replay, MadeUp };
    struct Case {
        const char* name;
        bool peer_known;
        bool from_peer;
        Before before;
        bool ends;
    };
    const Case cases[] = {
        {"from the peer", true, true, Before::Nothing, true},
        {"from the peer before it is known", false, true, Before::Nothing, false},
        {"from a stranger", true, false, Before::Nothing, false},
        {"from a stranger after a replay", true, false, Before::Replay, false},
        {"from a stranger after a made-up record", true, false, Before::MadeUp, false},
    };
    for (const auto& c : cases) {
        for (bool to_server : {true, false}) {
            for (int index : {0, 1}) {
                if ((c.from_peer || c.before == Before::Replay) && index == 0) {
                    continue;  // nothing of the peer's came yet
                }
                SCOPED_TRACE(::testing::Message()
                             << c.name << (to_server ? " to server" : " to client")
                             << " before datagram " << index);
                Pair p;
                p.client_at = client_at;
                p.server_at = server_at;
                if (c.peer_known) {
                    p.client->set_handshake_peer(server_at);
                    p.server->set_handshake_peer(client_at);
                }
                p.forged_at = c.from_peer ? (to_server ? client_at : server_at) : stranger;
                std::vector<Bytes> seen;  // what came in that direction so far
                p.forged = [&, to_server, index](bool s, int i) {
                    std::vector<Bytes> out;
                    if (s != to_server || i != index) {
                        return out;
                    }
                    if (c.before == Before::Replay) {
                        out.push_back(seen.back());
                    } else if (c.before == Before::MadeUp) {
                        out.push_back(handshake(11, 1, Bytes(40, 0x44)));
                    }
                    out.push_back(record(21, 0, {2, 40}));
                    return out;
                };
                p.seen = [&, to_server](bool s, const Bytes& d) {
                    if (s == to_server) {
                        seen.push_back(d);
                    }
                };
                ASSERT_TRUE(p.client->start(p.clock.now()));
                const auto start = p.clock.now();
                p.run(std::chrono::seconds(5));
                auto& target = to_server ? p.server : p.client;
                if (c.ends) {
                    EXPECT_EQ(target->state(), DtlsState::Failed);
                    EXPECT_EQ(target->stray_alerts(), 0u);
                    const auto& failed_at = to_server ? p.server_failed_at : p.client_failed_at;
                    ASSERT_TRUE(failed_at);
                    EXPECT_EQ(*failed_at, start);  // at once: no timer ran before
                } else {
                    EXPECT_FALSE(p.client_error) << to_text(*p.client_error);
                    EXPECT_FALSE(p.server_error) << to_text(*p.server_error);
                    EXPECT_EQ(p.client->state(), DtlsState::Connected);
                    EXPECT_EQ(p.server->state(), DtlsState::Connected);
                    EXPECT_EQ(target->stray_alerts(), 1u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zel::rtc
