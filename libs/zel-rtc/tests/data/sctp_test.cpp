// The SCTP association on its own: two of ours on a link in memory with a
// virtual clock, and packets built by hand where the fault is in the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "../../src/sctp_checksum.hpp"
#include "zel/rtc/sctp.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zel::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::uint16_t rd16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t rd32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Bit by bit, straight from the definition (reflected 0x1EDC6F41).
std::uint32_t crc32c_bitwise(const Bytes& data) {
    std::uint32_t crc = 0xffffffffU;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0x82f63b78U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// The chunk types of a packet, in order.
std::vector<std::uint8_t> chunk_types(const Bytes& p) {
    std::vector<std::uint8_t> types;
    for (std::size_t at = 12; at + 4 <= p.size();) {
        types.push_back(p[at]);
        const std::size_t len = rd16(p.data() + at + 2);
        if (len < 4) {
            break;
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return types;
}

const std::uint8_t* find_chunk(const Bytes& p, std::uint8_t type) {
    for (std::size_t at = 12; at + 4 <= p.size();) {
        if (p[at] == type) {
            return p.data() + at;
        }
        const std::size_t len = rd16(p.data() + at + 2);
        if (len < 4) {
            break;
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return nullptr;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Two associations joined in memory. `filter` sees every packet (from A or
// from B) and may drop, keep or change it; the clock jumps to the next timer
// when nothing is in flight.
struct Pair {
    std::unique_ptr<SctpAssociation> a;
    std::unique_ptr<SctpAssociation> b;
    Instant now{seconds(1000)};
    std::function<bool(Bytes&, bool from_a)> filter;
    std::vector<SctpEvent> a_events;
    std::vector<SctpEvent> b_events;
    std::vector<Error> errors;
    std::size_t packets = 0;
    bool checksums_ok = true;

    explicit Pair(SctpConfig ca = {}, SctpConfig cb = {}) {
        a = std::move(*SctpAssociation::create(ca));
        b = std::move(*SctpAssociation::create(cb));
    }

    void carry(SctpAssociation& from, SctpAssociation& to, bool from_a) {
        while (auto p = from.poll_transmit()) {
            ++packets;
            Bytes copy = *p;
            std::uint32_t stored = 0;
            std::memcpy(&stored, copy.data() + 8, 4);
            std::memset(copy.data() + 8, 0, 4);
            checksums_ok = checksums_ok && stored == crc32c_bitwise(copy);
            if (filter && !filter(*p, from_a)) {
                continue;
            }
            if (auto r = to.handle_packet(*p, now); !r) {
                errors.push_back(r.error());
            }
        }
    }
    void drain_events(bool take_a = true, bool take_b = true) {
        while (take_a) {
            auto e = a->poll_event();
            if (!e) {
                break;
            }
            a_events.push_back(std::move(*e));
        }
        while (take_b) {
            auto e = b->poll_event();
            if (!e) {
                break;
            }
            b_events.push_back(std::move(*e));
        }
    }
    // Runs until `done` or the virtual deadline.
    bool run(const std::function<bool()>& done, Duration limit = seconds(120), bool take_b = true) {
        const Instant end = now + limit;
        while (now < end) {
            for (int i = 0; i < 100000; ++i) {
                const std::size_t before = packets;
                carry(*a, *b, true);
                carry(*b, *a, false);
                drain_events(true, take_b);
                if (done()) {
                    return true;
                }
                // What `done` sent goes before the clock moves.
                carry(*a, *b, true);
                carry(*b, *a, false);
                drain_events(true, take_b);
                if (packets == before) {
                    break;
                }
            }
            auto ta = a->timeout();
            auto tb = b->timeout();
            std::optional<Instant> next;
            for (auto t : {ta, tb}) {
                if (t && (!next || *t < *next)) {
                    next = t;
                }
            }
            if (!next) {
                return done();
            }
            now = std::max(now, *next);
            if (auto r = a->handle_timeout(now); !r) {
                errors.push_back(r.error());
            }
            if (auto r = b->handle_timeout(now); !r) {
                errors.push_back(r.error());
            }
        }
        return done();
    }
    bool up(bool both_connect = true) {
        EXPECT_TRUE(a->connect(now).has_value());
        if (both_connect) {
            EXPECT_TRUE(b->connect(now).has_value());
        }
        const bool ok = run([&] { return a->is_up() && b->is_up(); }, seconds(30));
        run([] { return false; }, seconds(1));  // the last acknowledgements
        return ok;
    }
    std::vector<sctp_event::Message> messages() const {
        std::vector<sctp_event::Message> out;
        for (const auto& e : b_events) {
            if (auto* m = std::get_if<sctp_event::Message>(&e)) {
                out.push_back(*m);
            }
        }
        return out;
    }
    template <typename T>
    static std::size_t count(const std::vector<SctpEvent>& events) {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<T>(e); }));
    }
    // Whether the one Down among them says the peer ended the association.
    static std::optional<bool> down_by_peer(const std::vector<SctpEvent>& events) {
        for (const auto& e : events)
            if (const auto* d = std::get_if<sctp_event::Down>(&e))
                return d->by_peer;
        return std::nullopt;
    }
    // Sends all of them from A, as the buffer takes them.
    bool send_all(const std::vector<Bytes>& msgs, SctpSendOptions o = {},
                  std::uint16_t stream = 1) {
        std::size_t next = 0;
        const std::size_t had = messages().size();
        return run([&] {
            while (next < msgs.size()) {
                auto r = a->send(stream, 53, msgs[next], o);
                if (!r) {
                    ADD_FAILURE() << r.error().detail;
                    return true;
                }
                if (!*r) {
                    break;
                }
                ++next;
            }
            return next == msgs.size() && messages().size() >= had + msgs.size();
        });
    }
};

TEST(SctpAssociation, RefusedSetUpSaysWhy) {
    constexpr auto kAboveInt = static_cast<std::size_t>(INT_MAX) + 1;
    struct Case {
        const char* name;
        SctpConfig config;
        const char* detail_start;
    };
    SctpConfig big_send;
    big_send.send_buffer = kAboveInt;
    SctpConfig big_receive;
    big_receive.receive_buffer = kAboveInt << 1;
    SctpConfig tiny_mtu;
    tiny_mtu.mtu = 40;
    SctpConfig no_streams;
    no_streams.streams = 0;
    const Case cases[] = {
        {"send buffer above int", big_send, "buffers: tamanho acima de 2147483647"},
        {"receive buffer above int", big_receive, "buffers: tamanho acima de"},
        {"no room for data in a packet", tiny_mtu, "mtu: 40"},
        {"no streams", no_streams, "fluxos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = SctpAssociation::create(c.config);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ErrorKind::Sctp);
        EXPECT_TRUE(refused.error().detail.starts_with(c.detail_start)) << refused.error().detail;
    }
}

// A wrong checksum makes every peer that checks it (browsers do) drop every
// packet; ours is only ever written, so each one is checked here.
TEST(SctpChecksum, MatchesTheDefinitionAtEveryLengthAndFillsEveryPacket) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(detail::sctp_crc32c(check), 0xe3069283U);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1200u, 1201u}) {
        auto data = pattern(n, 3);
        EXPECT_EQ(detail::sctp_crc32c(data), crc32c_bitwise(data)) << n;
    }
    Pair pair;
    ASSERT_TRUE(pair.up());
    ASSERT_TRUE(pair.send_all({pattern(16384 + 77, 5), pattern(3, 6)}));
    EXPECT_TRUE(pair.checksums_ok);
    EXPECT_GT(pair.packets, 16u);
}

// One side opens, or both at once (as in WebRTC); each comes up exactly once.
TEST(SctpAssociation, ComesUpWhetherOneOrBothSidesConnect) {
    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "simultaneous open" : "one side opens");
        Pair pair;
        ASSERT_TRUE(pair.up(both));
        pair.run([] { return false; }, seconds(5));
        EXPECT_EQ(Pair::count<sctp_event::Up>(pair.a_events), 1u);
        EXPECT_EQ(Pair::count<sctp_event::Up>(pair.b_events), 1u);
        ASSERT_TRUE(pair.send_all({pattern(10, 1)}));
        EXPECT_TRUE(pair.errors.empty());
    }
}

// Lost INITs are sent again, with back-off; a peer that never answers ends
// in Down, and then no timer runs.
TEST(SctpAssociation, HandshakeRetriesThenGivesUp) {
    Pair pair;
    int inits = 0;
    pair.filter = [&](Bytes& p, bool from_a) {
        inits += from_a && p[12] == 1;
        return inits > 2;  // the first two INITs are lost
    };
    ASSERT_TRUE(pair.up(false));

    Pair lonely;
    lonely.filter = [](Bytes&, bool) { return false; };
    ASSERT_TRUE(lonely.a->connect(lonely.now).has_value());
    const Instant start = lonely.now;
    ASSERT_TRUE(lonely.run([&] { return Pair::count<sctp_event::Down>(lonely.a_events) == 1; },
                           seconds(1000)));
    EXPECT_GT(lonely.now - start, seconds(60));  // backed off
    EXPECT_FALSE(lonely.a->timeout().has_value());
}

// A cookie is only taken as it was made, and only while fresh.
TEST(SctpAssociation, TamperedOrStaleCookieIsRefused) {
    for (int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        Pair pair;
        bool stalled = false;
        pair.filter = [&](Bytes& p, bool from_a) {
            if (from_a && p[12] == 10) {  // COOKIE ECHO
                if (variant == 0) {
                    p[12 + 4 + 10] ^= 0x40;  // a field inside the cookie
                } else if (variant == 1) {
                    p.back() ^= 1;  // the MAC
                } else if (!stalled) {
                    stalled = true;
                    pair.now += seconds(61);
                }
            }
            return true;
        };
        ASSERT_TRUE(pair.a->connect(pair.now).has_value());
        pair.run([&] { return pair.b->is_up(); }, seconds(4));
        EXPECT_FALSE(pair.b->is_up());
        EXPECT_FALSE(pair.a->is_up());
    }
}

// Sizes around the fragment edges, ordered and unordered, on several streams.
TEST(SctpAssociation, MessagesOfEdgeSizesArriveWholeAndInOrder) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    constexpr std::size_t kOneChunk = 1200 - 12 - 16;
    std::vector<Bytes> msgs;
    unsigned seed = 10;
    for (std::size_t n : {std::size_t{1}, kOneChunk, kOneChunk + 1, std::size_t{2} * kOneChunk,
                          std::size_t{262144}, std::size_t{5}, std::size_t{3}}) {
        msgs.push_back(pattern(n, ++seed));
    }
    ASSERT_TRUE(pair.send_all(msgs));
    auto got = pair.messages();
    ASSERT_EQ(got.size(), msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(got[i].data, msgs[i]) << i;
        EXPECT_EQ(got[i].stream, 1);
        EXPECT_EQ(got[i].ppid, 53u);
    }
    SctpSendOptions unordered;
    unordered.ordered = false;
    ASSERT_TRUE(pair.send_all({pattern(3000, 1)}, unordered, 7));
    EXPECT_EQ(pair.messages().back().stream, 7);
    EXPECT_EQ(pair.messages().back().data, pattern(3000, 1));
    EXPECT_TRUE(pair.errors.empty());

    // Small messages queued behind a full window share packets.
    Pair fresh;
    ASSERT_TRUE(fresh.up());
    std::size_t most = 0;
    fresh.filter = [&](Bytes& p, bool from_a) {
        if (from_a) {
            auto t = chunk_types(p);
            most = std::max<std::size_t>(
                most, static_cast<std::size_t>(std::count(t.begin(), t.end(), 0)));
        }
        return true;
    };
    std::vector<Bytes> small(20, Bytes(10, 7));
    ASSERT_TRUE(*fresh.a->send(2, 51, pattern(30000, 4), {}));
    for (auto& m : small) {
        ASSERT_TRUE(*fresh.a->send(2, 51, m, {}));
    }
    ASSERT_TRUE(fresh.run([&] { return fresh.messages().size() == 21; }));
    EXPECT_GT(most, 5u);
    EXPECT_FALSE(fresh.a->send(9999, 51, small[0], {}).has_value());
    EXPECT_FALSE(fresh.a->send(2, 51, {}, {}).has_value());
}

// The receiver's SACK reports out-of-order TSNs in gap blocks and repeats in
// the duplicate list, at once.
TEST(SctpAssociation, SackReportsGapsAndDuplicates) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    pair.run([] { return false; }, seconds(2));
    std::vector<Bytes> held;
    std::vector<Bytes> sacks;
    pair.filter = [&](Bytes& p, bool from_a) {
        if (from_a && p[12] == 0) {
            held.push_back(p);
            return false;
        }
        if (!from_a && find_chunk(p, 3)) {
            sacks.push_back(p);
        }
        return true;
    };
    ASSERT_TRUE(*pair.a->send(1, 53, pattern(3 * 1172, 2), {}));
    pair.carry(*pair.a, *pair.b, true);
    ASSERT_EQ(held.size(), 3u);
    pair.filter = {};
    auto feed = [&](const Bytes& p) {
        ASSERT_TRUE(pair.b->handle_packet(p, pair.now).has_value());
        while (auto s = pair.b->poll_transmit()) {
            if (find_chunk(*s, 3)) {
                sacks.push_back(*s);
            }
        }
    };
    feed(held[0]);
    feed(held[2]);  // a gap at the second
    ASSERT_FALSE(sacks.empty());
    const auto* sack = find_chunk(sacks.back(), 3);
    const std::uint32_t first_tsn = rd32(find_chunk(held[0], 0) + 4);
    EXPECT_EQ(rd32(sack + 4), first_tsn);
    ASSERT_EQ(rd16(sack + 12), 1);  // one gap block
    EXPECT_EQ(rd16(sack + 16), 2);
    EXPECT_EQ(rd16(sack + 18), 2);
    sacks.clear();
    feed(held[2]);  // again
    ASSERT_FALSE(sacks.empty());
    sack = find_chunk(sacks.back(), 3);
    ASSERT_EQ(rd16(sack + 14), 1);  // one duplicate
    EXPECT_EQ(rd32(sack + 16 + 4 * rd16(sack + 12)), first_tsn + 2);
    feed(held[1]);
    pair.drain_events();
    ASSERT_EQ(pair.messages().size(), 1u);
    EXPECT_EQ(pair.messages()[0].data, pattern(3 * 1172, 2));
}

// Packets handed in while acknowledgements are held cost one SACK, sent at
// the release and covering them all; a long run still gets one every 16
// packets, and a gap is still reported.
TEST(SctpAssociation, HeldAcknowledgementsGoOutTogether) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    pair.run([] { return false; }, seconds(2));
    std::vector<Bytes> data;
    pair.filter = [&](Bytes& p, bool from_a) {
        if (from_a && p[12] == 0) {
            data.push_back(p);
            return false;
        }
        return true;
    };
    for (int i = 0; i < 36; ++i) {  // within the first congestion window
        ASSERT_TRUE(*pair.a->send(1, 53, pattern(60, static_cast<std::uint8_t>(i)), {}));
        pair.carry(*pair.a, *pair.b, true);  // one packet a message
    }
    pair.filter = {};
    ASSERT_EQ(data.size(), 36u);
    const std::uint32_t first_tsn = rd32(find_chunk(data[0], 0) + 4);
    std::vector<Bytes> sacks;
    auto feed = [&](const Bytes& p) {
        ASSERT_TRUE(pair.b->handle_packet(p, pair.now).has_value());
    };
    auto take_sacks = [&] {
        while (auto s = pair.b->poll_transmit()) {
            if (find_chunk(*s, 3)) {
                sacks.push_back(*s);
            }
        }
    };
    struct Case {
        const char* name;
        std::size_t from, to;  // the packets of data[] handed in, held
        std::size_t sacks_while_held;
    };
    const Case cases[] = {
        {"a batch of 10 waits for the release", 0, 10, 0},
        {"a run of 16 still gets its SACK", 10, 26, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sacks.clear();
        pair.b->hold_acks(true);
        for (std::size_t i = c.from; i < c.to; ++i) {
            feed(data[i]);
        }
        take_sacks();
        EXPECT_EQ(sacks.size(), c.sacks_while_held);
        pair.b->hold_acks(false);
        take_sacks();
        ASSERT_FALSE(sacks.empty());
        // The last SACK covers everything handed in.
        EXPECT_EQ(rd32(find_chunk(sacks.back(), 3) + 4),
                  first_tsn + static_cast<std::uint32_t>(c.to - 1));
    }
    // Out of order while held: the release's SACK reports the gap.
    sacks.clear();
    pair.b->hold_acks(true);
    feed(data[27]);
    feed(data[28]);
    take_sacks();
    EXPECT_TRUE(sacks.empty());
    pair.b->hold_acks(false);
    take_sacks();
    ASSERT_EQ(sacks.size(), 1u);
    const auto* sack = find_chunk(sacks.back(), 3);
    EXPECT_EQ(rd32(sack + 4), first_tsn + 25);
    EXPECT_EQ(rd16(sack + 12), 1);  // one gap block
    feed(data[26]);
    // Not held: a SACK for every second packet, at once.
    take_sacks();
    sacks.clear();
    for (std::size_t i = 29; i < 33; ++i) {
        feed(data[i]);
    }
    take_sacks();
    EXPECT_GE(sacks.size(), 2u);
    // Nothing is lost by the holding: every message arrives once, in order.
    for (std::size_t i = 33; i < data.size(); ++i) {
        feed(data[i]);
    }
    pair.drain_events();
    const auto got = pair.messages();
    ASSERT_EQ(got.size(), data.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, pattern(60, static_cast<std::uint8_t>(i)));
    }
}

// Lost packets come again: a lone loss within a stream of data by fast
// retransmit well before the timer, a loss at the end by the timer.
TEST(SctpAssociation, LostDataIsSentAgain) {
    struct Case {
        const char* name;
        std::size_t drop_index;  // among A's DATA packets
        Duration within;
    };
    for (const Case& c :
         {Case{"fast retransmit", 5, milliseconds(900)}, Case{"timer", 39, seconds(5)}}) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(pair.up());
        pair.run([] { return false; }, seconds(2));
        std::size_t data_packets = 0;
        pair.filter = [&](Bytes& p, bool from_a) {
            if (from_a && find_chunk(p, 0)) {
                return data_packets++ != c.drop_index;
            }
            return true;
        };
        const auto msg = pattern(40 * 1172, 9);
        const Instant start = pair.now;
        ASSERT_TRUE(pair.send_all({msg}));
        EXPECT_EQ(pair.messages()[0].data, msg);
        EXPECT_LT(pair.now - start, c.within);
        EXPECT_GT(data_packets, 40u);
    }
}

// Loss and reordering everywhere: every message still arrives once, in order.
TEST(SctpAssociation, CarriesEverythingOverALossyReorderingLink) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    std::mt19937 rng(77);
    std::vector<Bytes> late;
    pair.filter = [&](Bytes& p, bool) {
        const auto roll = rng() % 100;
        if (roll < 10) {
            return false;
        }
        if (roll < 20) {
            late.push_back(p);
            return false;
        }
        return true;
    };
    std::vector<Bytes> msgs;
    for (unsigned i = 0; i < 60; ++i) {
        msgs.push_back(pattern(1 + (i * 997) % 9000, i));
    }
    std::size_t next = 0;
    ASSERT_TRUE(pair.run(
        [&] {
            while (next < msgs.size()) {
                auto r = pair.a->send(1, 53, msgs[next], {});
                if (!r || !*r) {
                    break;
                }
                ++next;
            }
            // Reordered: what was held back comes later.
            if (late.size() > 3) {
                for (auto& p : late) {
                    (void)pair.b->handle_packet(p, pair.now);
                    (void)pair.a->handle_packet(p, pair.now);
                }
                late.clear();
            }
            return pair.messages().size() >= msgs.size();
        },
        seconds(600)));
    auto got = pair.messages();
    ASSERT_EQ(got.size(), msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(got[i].data, msgs[i]) << i;
    }
    EXPECT_TRUE(pair.errors.empty());
}

// A peer that stops answering: the data is sent again until the limit, then
// A lone message lost again and again (an input event on a lossy path) comes
// again as interactive traffic needs it: within half a second the first time,
// and never more than a second after its last try, however often it is lost.
TEST(SctpAssociation, LoneLostMessageIsSentAgainWithinASecond) {
    for (const std::size_t drops : {std::size_t{1}, std::size_t{2}, std::size_t{6}}) {
        SCOPED_TRACE(drops);
        Pair pair;
        ASSERT_TRUE(pair.up());
        for (unsigned k = 0; k < 20; ++k) {  // round trips measured, one message at a time
            // With the clock: a send without one is not timed.
            ASSERT_TRUE(pair.a->send(1, 53, pattern(40, k), {}, pair.now).value_or(false));
            ASSERT_TRUE(pair.run([&] { return pair.messages().size() == k + 1; }));
            pair.run([] { return false; }, milliseconds(50));
        }
        pair.run([] { return false; }, seconds(1));
        std::vector<Instant> sent;
        pair.filter = [&](Bytes& p, bool from_a) {
            if (from_a && find_chunk(p, 0)) {
                sent.push_back(pair.now);
                return sent.size() > drops;
            }
            return true;
        };
        // Sent with the clock, as the endpoint does.
        ASSERT_TRUE(pair.a->send(1, 53, pattern(40, 99), {}, pair.now).value_or(false));
        ASSERT_TRUE(pair.run([&] { return pair.messages().size() == 21; }));
        ASSERT_EQ(sent.size(), drops + 1);
        EXPECT_LE(sent[1] - sent[0], milliseconds(500));
        for (std::size_t k = 1; k < sent.size(); ++k) {
            EXPECT_LE(sent[k] - sent[k - 1], seconds(1)) << k;
        }
    }
}

// the association is down and its timers stop.
TEST(SctpAssociation, UnansweredDataEndsInDown) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    pair.filter = [](Bytes&, bool from_a) { return !from_a; };
    ASSERT_TRUE(*pair.a->send(1, 53, pattern(100, 1), {}));
    ASSERT_TRUE(
        pair.run([&] { return Pair::count<sctp_event::Down>(pair.a_events) == 1; }, seconds(3600)));
    EXPECT_EQ(Pair::down_by_peer(pair.a_events), false);  // lost, not ended by the peer
    EXPECT_FALSE(pair.a->is_up());
    EXPECT_FALSE(pair.a->timeout().has_value());
    auto r = pair.a->send(1, 53, pattern(1, 1), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail, "associação SCTP fechada");
}

// Resets go both ways: ours is confirmed after the peer delivered what we
// sent before it, the peer's is reported to us; the stream then starts over.
TEST(SctpAssociation, StreamResetBothWays) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    ASSERT_TRUE(*pair.a->send(3, 53, pattern(5000, 1), {}));
    pair.a->reset_stream(3);
    ASSERT_TRUE(
        pair.run([&] { return Pair::count<sctp_event::OutgoingReset>(pair.a_events) == 1; }));
    ASSERT_EQ(Pair::count<sctp_event::IncomingReset>(pair.b_events), 1u);
    // The message came before the reset.
    const auto in = std::find_if(pair.b_events.begin(), pair.b_events.end(), [](const auto& e) {
        return std::holds_alternative<sctp_event::IncomingReset>(e);
    });
    ASSERT_TRUE(in != pair.b_events.begin());
    ASSERT_TRUE(std::holds_alternative<sctp_event::Message>(*std::prev(in)));
    EXPECT_EQ(std::get<sctp_event::IncomingReset>(*in).streams, std::vector<std::uint16_t>{3});
    for (const auto& e : pair.a_events) {
        if (auto* o = std::get_if<sctp_event::OutgoingReset>(&e)) {
            EXPECT_EQ(o->streams, std::vector<std::uint16_t>{3});
        }
    }
    // B resets its side too, with its answer (as data channels do), then A
    // reuses 3.
    ASSERT_TRUE(
        pair.run([&] { return Pair::count<sctp_event::IncomingReset>(pair.a_events) == 1; }));
    ASSERT_TRUE(pair.send_all({pattern(10, 2), pattern(20, 3)}, {}, 3));
    EXPECT_EQ(pair.messages().back().data, pattern(20, 3));

    // A reset whose request is lost is sent again.
    int reconfigs = 0;
    pair.filter = [&](Bytes& p, bool from_a) {
        return !(from_a && p[12] == 130 && reconfigs++ == 0);
    };
    pair.a->reset_stream(4);
    ASSERT_TRUE(
        pair.run([&] { return Pair::count<sctp_event::OutgoingReset>(pair.a_events) == 2; }));
    EXPECT_GE(reconfigs, 2);
}

// The peer's reset of a stream is answered with ours of the same stream, in
// the same RE-CONFIG chunk after the answer: a peer that takes the answer
// alone for a closed channel and opens the stream again at once never sees
// our reset come after its new open (nor twice).
TEST(SctpAssociation, PeersResetIsAnsweredWithOursInTheSameChunk) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    // The parameter types of each RE-CONFIG chunk B sends.
    std::vector<std::vector<std::uint16_t>> from_b;
    pair.filter = [&](Bytes& p, bool from_a) {
        for (std::size_t at = 12; !from_a && at + 4 <= p.size();) {
            const std::size_t len = rd16(&p[at + 2]);
            if (p[at] == 130) {
                auto& params = from_b.emplace_back();
                for (std::size_t q = at + 4; q + 4 <= at + len;) {
                    params.push_back(rd16(&p[q]));
                    q += (rd16(&p[q + 2]) + 3) & ~std::size_t{3};
                }
            }
            at += (len + 3) & ~std::size_t{3};
        }
        return true;
    };
    ASSERT_TRUE(*pair.a->send(3, 53, pattern(100, 1), {}));
    pair.a->reset_stream(3, pair.now);
    ASSERT_TRUE(pair.run([&] {
        return Pair::count<sctp_event::OutgoingReset>(pair.a_events) == 1 &&
               Pair::count<sctp_event::OutgoingReset>(pair.b_events) == 1;
    }));
    pair.run([] { return false; }, seconds(5));
    ASSERT_FALSE(from_b.empty());
    EXPECT_EQ(from_b[0], (std::vector<std::uint16_t>{16, 13}));  // answer, then our request
    EXPECT_EQ(from_b.size(), 1u);
    ASSERT_EQ(Pair::count<sctp_event::IncomingReset>(pair.a_events), 1u);
    for (const auto& e : pair.a_events) {
        if (const auto* in = std::get_if<sctp_event::IncomingReset>(&e)) {
            EXPECT_EQ(in->streams, std::vector<std::uint16_t>{3});
        }
    }
    // The stream closed again and again with nothing sent on it meanwhile
    // (a channel agreed out of band), by either side: each close is one
    // reset each way.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto& first = round % 2 == 1 ? *pair.b : *pair.a;
        first.reset_stream(3, pair.now);
        ASSERT_TRUE(pair.run([&] {
            return Pair::count<sctp_event::OutgoingReset>(pair.a_events) ==
                       static_cast<std::size_t>(round + 1) &&
                   Pair::count<sctp_event::OutgoingReset>(pair.b_events) ==
                       static_cast<std::size_t>(round + 1);
        }));
        pair.run([] { return false; }, seconds(5));
        EXPECT_EQ(Pair::count<sctp_event::IncomingReset>(pair.a_events),
                  static_cast<std::size_t>(round + 1));
        EXPECT_EQ(Pair::count<sctp_event::IncomingReset>(pair.b_events),
                  static_cast<std::size_t>(round + 1));
    }
}

// A reset asked for by an owner that brought no clock (the association
// idle for a while) is timed from the next clock handed in: the request goes
// once, not again at once as if its answer were overdue, and still again
// when its answer does not come.
TEST(SctpAssociation, ResetAskedAfterAQuietSpellGoesOnce) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    auto requests = [](SctpAssociation& a) {
        int n = 0;
        while (auto p = a.poll_transmit()) {
            n += find_chunk(*p, 130) != nullptr;
        }
        return n;
    };
    pair.now += seconds(10);  // nothing handed in meanwhile
    pair.a->reset_stream(3);
    EXPECT_EQ(requests(*pair.a), 1);
    ASSERT_TRUE(pair.a->timeout().has_value());
    ASSERT_TRUE(pair.a->handle_timeout(pair.now).has_value());  // the owner's timer
    EXPECT_EQ(requests(*pair.a), 0);
    const auto due = pair.a->timeout();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, pair.now);
    pair.now = *due;  // unanswered: it goes again
    ASSERT_TRUE(pair.a->handle_timeout(pair.now).has_value());
    EXPECT_EQ(requests(*pair.a), 1);
}

// A message given up on (no retransmissions) is skipped with FORWARD-TSN:
// what follows, ordered or not, still arrives.
TEST(SctpAssociation, AbandonedMessagesAreSkipped) {
    for (bool ordered : {true, false}) {
        SCOPED_TRACE(ordered ? "ordered" : "unordered");
        Pair pair;
        ASSERT_TRUE(pair.up());
        bool dropping = true;
        pair.filter = [&](Bytes& p, bool from_a) {
            return !(from_a && dropping && find_chunk(p, 0));
        };
        SctpSendOptions once;
        once.ordered = ordered;
        once.max_retransmits = 0;
        ASSERT_TRUE(*pair.a->send(1, 53, pattern(3000, 1), once));
        pair.carry(*pair.a, *pair.b, true);
        dropping = false;
        SctpSendOptions later;
        later.ordered = ordered;
        ASSERT_TRUE(pair.send_all({pattern(50, 2)}, later));
        ASSERT_EQ(pair.messages().size(), 1u);
        EXPECT_EQ(pair.messages()[0].data, pattern(50, 2));

        // And by lifetime.
        SctpSendOptions brief;
        brief.ordered = ordered;
        brief.max_lifetime_ms = 100;
        dropping = true;
        ASSERT_TRUE(*pair.a->send(1, 53, pattern(2000, 3), brief));
        pair.carry(*pair.a, *pair.b, true);
        dropping = false;
        pair.now += seconds(2);
        ASSERT_TRUE(pair.run([&] { return !pair.a->timeout() || pair.messages().size() > 1; },
                             seconds(20)));
        ASSERT_TRUE(pair.send_all({pattern(60, 4)}, later));
        ASSERT_EQ(pair.messages().size(), 2u);
        EXPECT_EQ(pair.messages()[1].data, pattern(60, 4));
        EXPECT_TRUE(pair.errors.empty());
    }
}

// A message longer than the receiver takes is handed on as its length
// alone, ordered or not, and the association goes on: its owner decides.
TEST(SctpAssociation, OversizedMessageComesAsItsLengthAlone) {
    SctpConfig small;
    small.max_message = 4000;
    Pair pair({}, small);
    ASSERT_TRUE(pair.up());
    SctpSendOptions unordered;
    unordered.ordered = false;
    ASSERT_TRUE(
        pair.send_all({pattern(4000, 1), pattern(4001, 2), pattern(50000, 3), pattern(5, 4)}));
    ASSERT_TRUE(pair.send_all({pattern(9000, 5)}, unordered));
    const auto got = pair.messages();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].data, pattern(4000, 1));
    EXPECT_EQ(got[0].oversized, 0u);
    const std::pair<std::size_t, std::size_t> cut[] = {{1, 4001}, {2, 50000}, {4, 9000}};
    for (auto [i, length] : cut) {
        EXPECT_TRUE(got[i].data.empty()) << i;
        EXPECT_EQ(got[i].oversized, length) << i;
    }
    EXPECT_EQ(got[3].data, pattern(5, 4));
    EXPECT_TRUE(pair.errors.empty());
    EXPECT_TRUE(pair.a->is_up() && pair.b->is_up());
}

// A receiver whose owner does not take its events closes its window; the
// sender's buffer then fills and refuses, and nothing is lost.
TEST(SctpAssociation, FullReceiverHoldsTheSenderBack) {
    SctpConfig sender;
    sender.send_buffer = 200000;
    SctpConfig receiver;
    receiver.receive_buffer = 100000;
    receiver.max_events = 8;
    Pair pair(sender, receiver);
    ASSERT_TRUE(pair.up());
    std::size_t sent = 0;
    pair.run(
        [&] {
            while (true) {
                auto r = pair.a->send(1, 53, pattern(1000, static_cast<unsigned>(sent)), {});
                if (!r || !*r) {
                    return false;
                }
                ++sent;
            }
        },
        seconds(30), false);
    EXPECT_LE(pair.b->pending_events(), 8u);
    EXPECT_LT(sent, 400u);
    ASSERT_TRUE(pair.run(
        [&] {
            pair.drain_events();
            while (sent < 500) {
                auto r = pair.a->send(1, 53, pattern(1000, static_cast<unsigned>(sent)), {});
                if (!r || !*r) {
                    break;
                }
                ++sent;
            }
            return pair.messages().size() == 500;
        },
        seconds(600)));
    for (std::size_t i = 0; i < 500; i += 37) {
        EXPECT_EQ(pair.messages()[i].data, pattern(1000, static_cast<unsigned>(i)));
    }
}

// Remote input that is cut, inflated or absurd is ignored, never read out of
// bounds; the association goes on.
TEST(SctpAssociation, MalformedPacketsNeverBreakIt) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    std::vector<Bytes> real;
    pair.filter = [&](Bytes& p, bool) {
        real.push_back(p);
        return true;
    };
    ASSERT_TRUE(pair.send_all({pattern(5000, 1)}));
    ASSERT_FALSE(real.empty());
    const Bytes header(real[0].begin(), real[0].begin() + 12);
    auto with = [&](Bytes chunk) {
        Bytes p = header;
        p.insert(p.end(), chunk.begin(), chunk.end());
        return p;
    };
    const std::vector<Bytes> bad = {
        {},
        Bytes(header.begin(), header.begin() + 5),
        header,
        with({0, 3, 0}),                       // cut chunk header
        with({0, 3, 0, 0}),                    // zero length
        with({0, 3, 0, 2}),                    // shorter than its header
        with({0, 3, 0xff, 0xff, 1, 2, 3, 4}),  // past the end
        with({0, 3, 0, 8, 1, 2, 3, 4}),        // DATA without its fields
        with({3, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}),  // SACK: counts beyond
        with({130, 0, 0, 8, 0, 13, 0xff, 0xf0}),       // RE-CONFIG: parameter past the end
        with({192, 0, 0, 8, 0xff, 0xff, 0xff, 0xff}),  // FORWARD-TSN far ahead
        with({0x3f, 0, 0, 4}),                         // unknown, stop
        with({0xff, 0, 0, 4, 0, 0, 0, 4}),             // unknown, skip
        // INIT with absurd stream counts (zero, all) and tag zero.
        {header[0], header[1], header[2], header[3], 0, 0, 0, 0, 0, 0, 0,    0,    1, 0, 0, 20,
         1,         2,         3,         4,         0, 1, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 1},
        {header[0], header[1], header[2], header[3], 0,    0,    0, 0, 0, 0, 0,
         0,         1,         0,         0,         20,   1,    2, 3, 4, 0, 1,
         0,         0,         0xff,      0xff,      0xff, 0xff, 0, 0, 0, 1},
        {header[0], header[1], header[2], header[3], 0,    0,    0, 0, 0, 0, 0,
         0,         1,         0,         0,         20,   0,    0, 0, 0, 0, 1,
         0,         0,         0xff,      0xff,      0xff, 0xff, 0, 0, 0, 1},
        // COOKIE ECHO of the wrong size.
        with({10, 0, 0, 8, 1, 2, 3, 4}),
    };
    for (const auto& p : bad) {
        EXPECT_TRUE(pair.b->handle_packet(p, pair.now).has_value());
        EXPECT_TRUE(pair.a->handle_packet(p, pair.now).has_value());
    }
    // Real packets with bytes flipped, cut and grown.
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        Bytes p = real[rng() % real.size()];
        switch (rng() % 3) {
            case 0:
                p[12 + rng() % (p.size() - 12)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                break;
            case 1:
                p.resize(12 + rng() % (p.size() - 12));
                break;
            default:
                p.insert(p.end(), rng() % 40, static_cast<std::uint8_t>(rng()));
                break;
        }
        (void)pair.b->handle_packet(p, pair.now);
        (void)pair.a->handle_packet(p, pair.now);
    }
    pair.filter = {};
    pair.a_events.clear();
    pair.b_events.clear();
    if (pair.a->is_up() && pair.b->is_up()) {
        ASSERT_TRUE(pair.send_all({pattern(3000, 2)}, {}, 5));
    }
}

// Chunks to B as A would send them: A's common header, and TSNs counted on
// from the last one A sent. The checksum is left at zero: it is not read.
struct Forge {
    Bytes header;
    std::uint32_t tsn = 0;  // the last one taken

    // Up, with one message on stream 0 delivered; B's side is then driven
    // by hand with what this builds.
    static Forge after_one_message(Pair& pair) {
        Forge f;
        pair.filter = [&](Bytes& p, bool from_a) {
            if (const auto* d = from_a ? find_chunk(p, 0) : nullptr) {
                f.header.assign(p.begin(), p.begin() + 12);
                f.tsn = rd32(d + 4);
            }
            return true;
        };
        EXPECT_TRUE(pair.send_all({pattern(10, 1)}, {}, 0));
        pair.filter = {};
        pair.drain_events();
        pair.b_events.clear();
        return f;
    }
    static void put16(Bytes& b, std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    static void put32(Bytes& b, std::uint32_t v) {
        put16(b, v >> 16);
        put16(b, v & 0xffff);
    }
    static Bytes chunk(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
        Bytes c{type, flags};
        put16(c, static_cast<std::uint32_t>(4 + body.size()));
        c.insert(c.end(), body.begin(), body.end());
        c.resize((c.size() + 3) & ~std::size_t{3});
        return c;
    }
    // A whole message in one chunk.
    static Bytes data(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn,
                      const Bytes& payload) {
        Bytes b;
        put32(b, tsn);
        put16(b, stream);
        put16(b, ssn);
        put32(b, 53);
        b.insert(b.end(), payload.begin(), payload.end());
        return chunk(0, 3, b);
    }
    static Bytes forward_tsn(std::uint32_t cum,
                             const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
        Bytes b;
        put32(b, cum);
        for (auto [stream, ssn] : entries) {
            put16(b, stream);
            put16(b, ssn);
        }
        return chunk(192, 0, b);
    }
    Bytes packet(const std::vector<Bytes>& chunks) const {
        Bytes p = header;
        for (const auto& c : chunks) {
            p.insert(p.end(), c.begin(), c.end());
        }
        return p;
    }
};

// B's messages as (stream, first payload byte), taken from its events.
std::vector<std::pair<std::uint16_t, std::uint8_t>> take_messages(SctpAssociation& b) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> got;
    while (auto e = b.poll_event()) {
        if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
            got.emplace_back(m->stream, m->data.empty() ? 0 : m->data[0]);
        }
    }
    return got;
}

// A FORWARD-TSN costs one step per entry and one per message it releases,
// however far its SSNs jump; entries beyond the streams we have are not
// read. What waited behind the skipped messages comes out in order, across
// the SSN wrap too.
TEST(SctpAssociation, ForwardTsnWorkFollowsItsEntries) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    Forge f = Forge::after_one_message(pair);
    auto feed = [&](const std::vector<Bytes>& chunks) {
        ASSERT_TRUE(pair.b->handle_packet(f.packet(chunks), pair.now).has_value());
    };
    using Entries = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

    // 495 entries that each jump half the SSN space, in one 2,000-byte chunk.
    Entries far;
    for (std::uint16_t s = 100; s < 595; ++s) {
        far.emplace_back(s, 0x7ffe);
    }
    const auto before = pair.b->usage().skip_steps;
    f.tsn += 1;  // given up on by A
    feed({Forge::forward_tsn(f.tsn, far)});
    EXPECT_LE(pair.b->usage().skip_steps - before, 2 * far.size());
    // The streams go on after the skipped SSN; the skipped one is old.
    feed({Forge::data(f.tsn + 1, 100, 0x7ffe, {1}), Forge::data(f.tsn + 2, 100, 0x7fff, {2})});
    f.tsn += 2;
    EXPECT_EQ(take_messages(*pair.b),
              (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{100, 2}}));

    // Messages waiting for a lost SSN come out in order when it is skipped.
    struct Case {
        const char* name;
        std::uint16_t stream;
        std::vector<std::uint16_t> moves;  // skips first, each less than half the space
        std::uint16_t lost;
    };
    for (const Case& c :
         {Case{"plain", 5, {}, 0}, Case{"across the wrap", 7, {0x7ff0, 0xfff0, 0xfffd}, 0xfffe}}) {
        SCOPED_TRACE(c.name);
        const std::uint16_t stream = c.stream;
        for (auto m : c.moves) {
            feed({Forge::forward_tsn(++f.tsn, {{stream, m}})});
        }
        for (std::uint8_t k = 1; k <= 3; ++k) {
            feed({Forge::data(++f.tsn, stream, static_cast<std::uint16_t>(c.lost + k), {k})});
        }
        EXPECT_TRUE(take_messages(*pair.b).empty());
        const auto steps = pair.b->usage().skip_steps;
        f.tsn += 1;
        feed({Forge::forward_tsn(f.tsn, {{stream, c.lost}})});
        EXPECT_LE(pair.b->usage().skip_steps - steps, 4u);
        EXPECT_EQ(take_messages(*pair.b), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                                              {stream, 1}, {stream, 2}, {stream, 3}}));
    }

    // More entries than streams: the rest are not read (stream 50 stays).
    Entries many(1024, {200, 0});
    for (std::size_t k = 0; k < many.size(); ++k) {
        many[k].second = static_cast<std::uint16_t>(k);
    }
    many.emplace_back(50, 5);
    f.tsn += 1;
    feed({Forge::forward_tsn(f.tsn, many)});
    feed({Forge::data(f.tsn + 1, 50, 0, {9})});
    f.tsn += 1;
    EXPECT_EQ(take_messages(*pair.b),
              (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{50, 9}}));
    EXPECT_TRUE(pair.errors.empty());
}

// The packet that fills a gap is acknowledged at once, as the one that
// opened it was: the peer learns the gap is gone a round trip after, and
// does not send again what only came late.
TEST(SctpAssociation, PacketThatFillsAGapIsAcknowledgedAtOnce) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    Forge f = Forge::after_one_message(pair);
    while (pair.b->poll_transmit()) {
    }
    // The cumulative point and gap blocks of the SACK B sends at once.
    const auto sack_now = [&](std::uint32_t tsn) -> std::optional<std::pair<std::uint32_t, int>> {
        EXPECT_TRUE(pair.b->handle_packet(f.packet({Forge::data(tsn, 0, 0, {1})}), pair.now));
        while (auto p = pair.b->poll_transmit()) {
            if (const auto* c = find_chunk(*p, 3)) {
                return std::pair{rd32(c + 4), c[12] << 8 | c[13]};
            }
        }
        return std::nullopt;
    };
    const auto opened = sack_now(f.tsn + 2);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (std::pair<std::uint32_t, int>{f.tsn, 1}));
    const auto filled = sack_now(f.tsn + 1);
    ASSERT_TRUE(filled) << "the SACK waits for its delay";
    EXPECT_EQ(*filled, (std::pair<std::uint32_t, int>{f.tsn + 2, 0}));
}

// One chunk held as far ahead as the window allows costs the packets after
// it no walk over the TSNs between: each in-order packet, its SACK (whose
// one gap block names the far chunk) and a FORWARD-TSN up to it visit a few
// held entries at most. Many chunks held apart cost a SACK no more than the
// gap blocks it carries.
TEST(SctpAssociation, ChunkHeldFarAheadCostsLaterPacketsNoWalk) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    Forge f = Forge::after_one_message(pair);
    auto feed = [&](const std::vector<Bytes>& chunks) {
        ASSERT_TRUE(pair.b->handle_packet(f.packet(chunks), pair.now).has_value());
    };
    // The gap blocks of the SACKs B sent since the last call, as offsets.
    auto gap_blocks = [&] {
        std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> all;
        while (auto p = pair.b->poll_transmit()) {
            if (const auto* sack = find_chunk(*p, 3)) {
                std::vector<std::pair<std::uint16_t, std::uint16_t>> blocks;
                for (std::uint16_t g = 0; g < rd16(sack + 12); ++g) {
                    blocks.emplace_back(rd16(sack + 16 + 4 * g), rd16(sack + 18 + 4 * g));
                }
                all.push_back(std::move(blocks));
            }
        }
        return all;
    };
    const std::uint32_t far = f.tsn + 16384;  // 16,383 past the next one
    feed({Forge::data(far, 9, 0, {7})});
    ASSERT_EQ(gap_blocks().size(), 1u);
    std::uint64_t most = 0;
    for (std::uint16_t k = 0; k < 64; ++k) {
        const auto before = pair.b->usage().held_steps;
        feed({Forge::data(++f.tsn, 8, k, {static_cast<std::uint8_t>(k)})});
        const auto sacks = gap_blocks();
        most = std::max(most, pair.b->usage().held_steps - before);
        ASSERT_EQ(sacks.size(), 1u);
        const auto off = static_cast<std::uint16_t>(far - f.tsn);
        EXPECT_EQ(sacks[0], (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{off, off}}));
    }
    EXPECT_LE(most, 4u);
    EXPECT_EQ(take_messages(*pair.b).size(), 64u);

    // Skipped up to it: the far chunk is next, and comes out.
    auto before = pair.b->usage().held_steps;
    f.tsn = far - 1;
    feed({Forge::forward_tsn(f.tsn, {})});
    f.tsn = far;
    EXPECT_LE(pair.b->usage().held_steps - before, 4u);
    EXPECT_EQ(take_messages(*pair.b),
              (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{9, 7}}));
    ASSERT_EQ(gap_blocks().size(), 1u);

    // 2,000 chunks held apart: a SACK reports what fits, and visits no more.
    const std::uint32_t base = f.tsn + 1;  // lost, and every other one after it
    for (std::uint32_t k = 0; k < 2000; ++k) {
        feed({Forge::data(base + 2 + 2 * k, static_cast<std::uint16_t>(12 + k % 500),
                          static_cast<std::uint16_t>(k / 500), {1})});
    }
    (void)gap_blocks();
    before = pair.b->usage().held_steps;
    feed({Forge::data(base + 4001, 11, 0, {1})});
    const auto sacks = gap_blocks();
    ASSERT_EQ(sacks.size(), 1u);
    EXPECT_GT(sacks[0].size(), 100u);
    EXPECT_LE(pair.b->usage().held_steps - before, sacks[0].size() + 4);
    // Skipped past the holes: what is held up to the new point goes with
    // them, the two after it come out.
    before = pair.b->usage().held_steps;
    f.tsn = base + 3999;
    feed({Forge::forward_tsn(f.tsn, {{511, 2}})});
    f.tsn = base + 4001;
    EXPECT_LE(pair.b->usage().held_steps - before, 2 * 2001u + 4);
    EXPECT_EQ(take_messages(*pair.b),
              (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{511, 1}, {11, 1}}));
    EXPECT_EQ(gap_blocks().back().size(), 0u);
    EXPECT_TRUE(pair.errors.empty());
}

// Chunks held out of order count against the window, in the a_rwnd the
// SACK announces, and what does not fit is dropped; the storage they took is
// given back when a FORWARD-TSN skips them, round after round.
TEST(SctpAssociation, DataHeldOutOfOrderStaysWithinTheWindow) {
    SctpConfig small;
    small.receive_buffer = 65536;
    Pair pair({}, small);
    ASSERT_TRUE(pair.up());
    Forge f = Forge::after_one_message(pair);
    std::size_t most_held = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // A gap at the next TSN, then chunks spread far apart behind it.
        const std::uint32_t base = f.tsn + 1;
        for (std::uint32_t k = 0; k < 80; ++k) {
            Bytes payload(1000, static_cast<std::uint8_t>(k));
            ASSERT_TRUE(pair.b->handle_packet(
                f.packet({Forge::data(base + 1 + 190 * k, 9, 0, payload)}), pair.now));
        }
        std::optional<std::uint32_t> a_rwnd;
        while (auto p = pair.b->poll_transmit()) {
            if (const auto* sack = find_chunk(*p, 3)) {
                a_rwnd = rd32(sack + 8);
            }
        }
        const auto held = pair.b->usage().held_bytes;
        most_held = std::max(most_held, held);
        EXPECT_GE(held, 50u * 1000u);  // most of them are held
        EXPECT_LE(held, small.receive_buffer);
        ASSERT_TRUE(a_rwnd);
        EXPECT_LE(*a_rwnd + held, small.receive_buffer);
        // A gives up on all of it.
        f.tsn = base + 1 + 190 * 79;
        ASSERT_TRUE(
            pair.b->handle_packet(f.packet({Forge::forward_tsn(f.tsn, {{9, 0}})}), pair.now));
        EXPECT_EQ(pair.b->usage().held_bytes, 0u);
    }
    EXPECT_LE(most_held, small.receive_buffer);
}

// The heap in use, as the allocator itself counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What held chunks take from the heap, their map and run nodes included,
// stays within the window however small they are: 1-byte chunks that each
// start a run of their own, far more than the window holds, and 1000-byte
// ones for comparison.
TEST(SctpAssociation, HeldChunksTakeNoMoreHeapThanTheWindow) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1000}}) {
        SCOPED_TRACE(size);
        SctpConfig small;
        small.receive_buffer = 65536;
        Pair pair({}, small);
        ASSERT_TRUE(pair.up());
        Forge f = Forge::after_one_message(pair);
        const std::uint32_t base = f.tsn + 1;  // the gap: never sent
        // Built before the count starts: only what B keeps is measured.
        std::vector<Bytes> packets;
        for (std::uint32_t k = 0; k < 4000; ++k) {
            packets.push_back(
                f.packet({Forge::data(base + 1 + 2 * k, 9, static_cast<std::uint16_t>(k + 1),
                                      Bytes(size, static_cast<std::uint8_t>(k)))}));
        }
        while (pair.b->poll_transmit()) {
        }
        // B's SACKs go out as the endpoint takes them, straight from the
        // association's own packet: a copy of each, its size growing with
        // its gap blocks, would leave one freed block per size in the
        // allocator's cache, which the release build's count takes for
        // blocks in use.
        pair.b->set_output([](std::span<const std::uint8_t>) {});
        const std::size_t before = heap_in_use();
        std::size_t most = 0;
        for (const auto& p : packets) {
            ASSERT_TRUE(pair.b->handle_packet(p, pair.now));
            while (pair.b->poll_transmit()) {
            }
            const std::size_t now = heap_in_use();
            most = std::max(most, now > before ? now - before : 0);
        }
        EXPECT_GT(pair.b->usage().held_bytes, 0u);
        // A few kilobytes for the association's own small buffers.
        EXPECT_LE(most, small.receive_buffer + 8192);
    }
}

// Chunks given up on leave the queue, not only the count of the send
// buffer: against a peer that takes nothing, a sender of short-lived
// messages keeps no more than its buffer, and nothing once all expired.
TEST(SctpAssociation, AbandonedChunksLeaveTheSendQueue) {
    SctpConfig sender;
    sender.send_buffer = 65536;
    Pair pair(sender, {});
    ASSERT_TRUE(pair.up());
    pair.filter = [](Bytes&, bool from_a) { return !from_a; };
    SctpSendOptions brief;
    brief.max_lifetime_ms = 100;
    std::size_t taken = 0;
    SctpUsage most;
    for (int step = 0; step < 600; ++step) {  // 30 s
        pair.now += milliseconds(50);
        (void)pair.a->handle_timeout(pair.now);
        while (true) {
            auto r = pair.a->send(1, 53, pattern(1000, static_cast<unsigned>(taken)), brief);
            ASSERT_TRUE(r.has_value()) << r.error().detail;
            if (!*r) {
                break;
            }
            ++taken;
        }
        pair.carry(*pair.a, *pair.b, true);
        pair.carry(*pair.b, *pair.a, false);
        const auto u = pair.a->usage();
        most.send_bytes = std::max(most.send_bytes, u.send_bytes);
        most.send_chunks = std::max(most.send_chunks, u.send_chunks);
    }
    EXPECT_GT(taken * 1000, 4 * sender.send_buffer);  // the buffer kept taking
    EXPECT_LE(most.send_bytes, sender.send_buffer);
    EXPECT_LE(most.send_chunks, sender.send_buffer / 64);
    // Nothing more is sent: once the timer gave up on what was in flight,
    // the queue is empty.
    for (int step = 0; step < 100; ++step) {
        pair.now += milliseconds(500);
        (void)pair.a->handle_timeout(pair.now);
        pair.carry(*pair.a, *pair.b, true);
    }
    EXPECT_EQ(pair.a->usage().send_chunks, 0u);
    EXPECT_EQ(pair.a->usage().send_bytes, 0u);
}

// Acknowledged chunks give their storage back: a queue of small messages
// (the peer sitting on its SACKs) then full-size ones through the same
// queue leave nothing behind once all is acknowledged, and never more than
// the send buffer meanwhile.
TEST(SctpAssociation, SendQueueKeepsNoStorageOnceAcknowledged) {
    SctpConfig sender;
    sender.send_buffer = 65536;
    Pair pair(sender, {});
    ASSERT_TRUE(pair.up());
    std::size_t most = 0;
    auto fill = [&](std::size_t size, unsigned seed) {
        std::size_t n = 0;
        while (true) {
            auto r = pair.a->send(1, 53, pattern(size, seed + static_cast<unsigned>(n)), {});
            EXPECT_TRUE(r.has_value());
            if (!r || !*r) {
                break;
            }
            ++n;
        }
        most = std::max(most, pair.a->usage().send_bytes);
        return n;
    };
    const std::size_t small = fill(1, 0);
    EXPECT_GT(small, 400u);
    const std::size_t had = pair.messages().size();
    ASSERT_TRUE(pair.run([&] { return pair.messages().size() == had + small; }, seconds(60)));
    // Full-size chunks, many times round the queue the small ones made.
    std::size_t large = 0;
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = fill(1100, 1000u * static_cast<unsigned>(round));
        large += n;
        const std::size_t want = pair.messages().size() + n;
        ASSERT_TRUE(pair.run(
            [&] {
                most = std::max(most, pair.a->usage().send_bytes);
                return pair.messages().size() == want;
            },
            seconds(60)));
    }
    EXPECT_GT(large, 2 * small);
    pair.run([] { return false; }, seconds(1));  // the last SACKs
    EXPECT_LE(most, sender.send_buffer);
    EXPECT_EQ(pair.a->usage().send_chunks, 0u);
    EXPECT_EQ(pair.a->usage().send_bytes, 0u);
}

// The peer's reset takes effect right after the last TSN it names: a
// message the peer sent after it, held while an earlier one was missing,
// belongs to the stream started over and still arrives.
TEST(SctpAssociation, DeferredResetTakesEffectBeforeWhatFollowsIt) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    ASSERT_TRUE(pair.send_all({pattern(10, 1)}, {}, 3));  // SSN 0 on stream 3
    bool dropped = false;
    pair.filter = [&](Bytes& p, bool from_a) {
        if (from_a && !dropped && find_chunk(p, 0)) {
            dropped = true;  // the next message before the reset
            return false;
        }
        return true;
    };
    ASSERT_TRUE(*pair.a->send(3, 53, pattern(20, 2), {}));
    pair.a->reset_stream(3);
    ASSERT_TRUE(*pair.a->send(3, 53, pattern(30, 3), {}));  // SSN 0 again
    ASSERT_TRUE(pair.run([&] { return pair.messages().size() == 3; }, seconds(30)));
    EXPECT_TRUE(dropped);
    std::vector<std::string> order;
    for (const auto& e : pair.b_events) {
        if (auto* m = std::get_if<sctp_event::Message>(&e)) {
            order.push_back("message " + std::to_string(m->data.size()));
        } else if (std::holds_alternative<sctp_event::IncomingReset>(e)) {
            order.push_back("reset");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"message 10", "message 20", "reset", "message 30"}));
}

// Peer-initiated ends: ABORT and SHUTDOWN both bring Down; close leaves an
// ABORT in the queue and stops everything.
TEST(SctpAssociation, EndsByAbortShutdownOrClose) {
    Pair pair;
    ASSERT_TRUE(pair.up());
    pair.a->close();
    EXPECT_FALSE(pair.a->timeout().has_value());
    auto abort = pair.a->poll_transmit();
    ASSERT_TRUE(abort.has_value());
    EXPECT_EQ(chunk_types(*abort), std::vector<std::uint8_t>{6});
    ASSERT_TRUE(pair.b->handle_packet(*abort, pair.now).has_value());
    pair.drain_events();
    EXPECT_EQ(Pair::count<sctp_event::Down>(pair.b_events), 1u);
    EXPECT_EQ(Pair::down_by_peer(pair.b_events), true);
    EXPECT_FALSE(pair.b->is_up());

    Pair other;
    ASSERT_TRUE(other.up());
    // SHUTDOWN from B, built from one of its own packets' headers.
    ASSERT_TRUE(*other.b->send(1, 53, pattern(10, 1), {}));
    auto p = other.b->poll_transmit();
    ASSERT_TRUE(p.has_value());
    Bytes shutdown(p->begin(), p->begin() + 12);
    shutdown.insert(shutdown.end(), {7, 0, 0, 8, 0, 0, 0, 0});
    ASSERT_TRUE(other.a->handle_packet(shutdown, other.now).has_value());
    auto ack = other.a->poll_transmit();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(chunk_types(*ack), std::vector<std::uint8_t>{8});
    other.drain_events();
    EXPECT_EQ(Pair::count<sctp_event::Down>(other.a_events), 1u);
    EXPECT_EQ(Pair::down_by_peer(other.a_events), true);
}

}  // namespace
}  // namespace zel::rtc
