// Our SCTP association against usrsctp, an independent stack, and against
// itself, over a link that loses, duplicates, reorders and delays packets,
// in virtual time. Every run is repeatable from its seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "sctp_link.hpp"
#include "zel/rtc/data_channel.hpp"

namespace zel::rtc::test {
namespace {

using namespace std::chrono_literals;

struct Pair {
    SctpStack a;
    SctpStack b;
};

const Pair kPairs[] = {
    {SctpStack::Ours, SctpStack::Usrsctp},
    {SctpStack::Usrsctp, SctpStack::Ours},
    {SctpStack::Ours, SctpStack::Ours},
    {SctpStack::Usrsctp, SctpStack::Usrsctp},
};

std::string pair_name(const Pair& p) {
    return std::string(stack_name(p.a)) + "To" + std::string(stack_name(p.b));
}

void PrintTo(const Pair& p, std::ostream* os) {
    *os << pair_name(p);
}

// Largest user message in one DATA chunk of a 1200-byte packet: the common
// header (12) and the chunk header (16) take the rest.
constexpr std::size_t kOnePacket = 1200 - 12 - 16;

std::string describe(const std::vector<Error>& errors) {
    std::string out;
    for (const auto& e : errors) {
        out += to_text(e) + "; ";
    }
    return out;
}

// Queues `count` messages of `size` bytes on `side`, round robin over the
// streams; ids (the ppid) count up from `first_id`.
void queue_messages(LinkSide& side, std::uint32_t first_id, std::size_t count, std::size_t size,
                    const std::vector<std::uint16_t>& streams, const SctpSendOptions& options) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = first_id + static_cast<std::uint32_t>(i);
        side.outbox.push_back({streams[i % streams.size()], id, message_bytes(id, size), options});
    }
}

// Every message exactly once, whole, on its stream; in order per stream when
// ordered. Returns the ids received.
std::vector<std::uint32_t> check_delivery(const LinkSide& receiver, std::uint32_t first_id,
                                          std::size_t count, std::size_t size,
                                          const std::vector<std::uint16_t>& streams, bool ordered,
                                          bool all_expected) {
    std::map<std::uint16_t, std::uint32_t> last_on_stream;
    std::vector<std::uint32_t> ids;
    for (const auto* m : receiver.all<sctp_event::Message>()) {
        if (m->ppid < first_id || m->ppid - first_id >= count) {
            continue;
        }
        const auto i = m->ppid - first_id;
        EXPECT_EQ(m->stream, streams[i % streams.size()]) << "message " << m->ppid;
        EXPECT_EQ(m->data.size(), size) << "message " << m->ppid;
        EXPECT_TRUE(m->data == message_bytes(m->ppid, size))
            << "message " << m->ppid << " corrupted";
        if (ordered) {
            auto [it, first] = last_on_stream.try_emplace(m->stream, m->ppid);
            if (!first) {
                EXPECT_LT(it->second, m->ppid) << "out of order on stream " << m->stream;
                it->second = m->ppid;
            }
        }
        ids.push_back(m->ppid);
    }
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
        << "a message was delivered twice";
    if (all_expected) {
        EXPECT_EQ(ids.size(), count) << "messages missing";
    }
    return ids;
}

std::size_t received_in(const LinkSide& side, std::uint32_t first_id, std::size_t count) {
    return side.received_in(first_id, count);
}

// The bad link of the loss cases: reordering and duplicates at every loss
// rate.
void impair(SctpLink& link, double loss) {
    for (auto* d : {&link.a_to_b, &link.b_to_a}) {
        d->latency = 10ms;
        d->loss = loss;
        d->duplicate = 0.03;
        d->reorder = 0.2;
        d->max_reorder = 30ms;
    }
}

// The usrsctp peer checks the CRC32c of every packet it gets and drops a
// wrong one silently; none may be wrong, whatever kind of packet.
template <typename Param>
class PeerChecksEveryPacket : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override { bad_before_ = UsrsctpPeer::bad_checksums(); }
    void TearDown() override {
        EXPECT_EQ(UsrsctpPeer::bad_checksums(), bad_before_) << "packets with a wrong checksum";
    }

  private:
    std::uint64_t bad_before_ = 0;
};

class SctpInterop : public PeerChecksEveryPacket<Pair> {
  protected:
    std::unique_ptr<SctpLink> up_link(const SctpConfig& a = {}, const SctpConfig& b = {},
                                      unsigned seed = 1) {
        auto link = std::make_unique<SctpLink>(GetParam().a, GetParam().b, a, b, seed);
        EXPECT_TRUE(link->ready()) << to_text(*link->setup_error);
        if (!link->ready()) {
            return nullptr;
        }
        EXPECT_TRUE(link->handshake(true, true))
            << describe(link->a.errors) << describe(link->b.errors);
        return link;
    }
};

INSTANTIATE_TEST_SUITE_P(Pairs, SctpInterop, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return pair_name(info.param); });

// Both sides connect, as WebRTC does: at once, with the INITs crossing on
// the wire, or with one side's first INIT lost so that the other's arrives
// first and the lost one is sent again into a handshake under way.
TEST_P(SctpInterop, SimultaneousOpenComesUpHoweverTheInitsMeet) {
    struct Case {
        const char* name;
        Duration b_later;
        Duration a_init_lost_for;
    };
    const Case cases[] = {
        {"both at once", 0ms, 0ms},
        {"INITs cross", 4ms, 0ms},
        {"a's first INIT lost", 0ms, 100ms},
        {"b late, a's first INIT lost", 300ms, 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SctpLink link(GetParam().a, GetParam().b, {}, {}, 7);
        ASSERT_TRUE(link.ready());
        if (c.a_init_lost_for > 0ms) {
            link.a_to_b.blackout_from = link.now;
            link.a_to_b.blackout_until = link.now + c.a_init_lost_for;
        }
        SctpLink::record(link.a, link.a.sctp->connect(link.now));
        if (c.b_later > 0ms) {
            (void)link.run_until([] { return false; }, c.b_later);
        }
        EXPECT_TRUE(link.handshake(false, true))
            << describe(link.a.errors) << describe(link.b.errors);
        EXPECT_TRUE(link.both_up());
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
        EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);
        EXPECT_EQ(link.a.all<sctp_event::Up>().size(), 1u);
        EXPECT_EQ(link.b.all<sctp_event::Up>().size(), 1u);

        // And it carries a message each way.
        queue_messages(link.a, 1, 1, 100, {0}, {});
        queue_messages(link.b, 1, 1, 100, {0}, {});
        EXPECT_TRUE(link.run_until(
            [&] { return received_in(link.a, 1, 1) == 1 && received_in(link.b, 1, 1) == 1; }, 30s));
    }
}

// Our association answers a peer's INIT that arrives before it connected
// itself, and comes up whether it then connects too or never does. (usrsctp
// refuses an INIT on a socket that has not connected, so the answering side
// here is always ours.)
class SctpAnswering : public PeerChecksEveryPacket<Pair> {};

INSTANTIATE_TEST_SUITE_P(Pairs, SctpAnswering,
                         ::testing::Values(Pair{SctpStack::Usrsctp, SctpStack::Ours},
                                           Pair{SctpStack::Ours, SctpStack::Ours}),
                         [](const auto& info) { return pair_name(info.param); });

TEST_P(SctpAnswering, OursAnswersAnInitBeforeItConnects) {
    for (bool b_connects_later : {true, false}) {
        SCOPED_TRACE(b_connects_later ? "b connects after a's INIT arrived" : "b never connects");
        SctpLink link(GetParam().a, GetParam().b, {}, {}, 8);
        ASSERT_TRUE(link.ready());
        SctpLink::record(link.a, link.a.sctp->connect(link.now));
        (void)link.run_until([] { return false; }, 6ms);  // a's INIT is in at 5 ms
        EXPECT_TRUE(link.handshake(false, b_connects_later))
            << describe(link.a.errors) << describe(link.b.errors) << link.state();
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
        EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);
        queue_messages(link.a, 1, 1, 100, {0}, {});
        queue_messages(link.b, 1, 1, 100, {0}, {});
        EXPECT_TRUE(link.run_until(
            [&] { return received_in(link.a, 1, 1) == 1 && received_in(link.b, 1, 1) == 1; }, 30s));
    }
}

struct DeliveryCase {
    const char* name;
    std::size_t size;
    std::size_t count;
};

const DeliveryCase kDeliveryCases[] = {
    {"OneByte", 1, 40},
    {"OnePacket", kOnePacket, 20},
    {"OnePacketAndOneByte", kOnePacket + 1, 20},
    {"SixteenKiB", 16384, 10},
    {"MaxMessage256KiB", 262144, 2},
};

struct LossCase {
    const char* name;
    double loss;
    unsigned seed;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name << " (seed " << c.seed << ")";
}

const LossCase kLossCases[] = {
    {"NoLoss", 0.0, 11},
    {"Loss2", 0.02, 12},
    {"Loss10", 0.10, 13},
};

class SctpDelivery : public PeerChecksEveryPacket<std::tuple<Pair, DeliveryCase, bool, LossCase>> {
};

INSTANTIATE_TEST_SUITE_P(Table, SctpDelivery,
                         ::testing::Combine(::testing::ValuesIn(kPairs),
                                            ::testing::ValuesIn(kDeliveryCases), ::testing::Bool(),
                                            ::testing::ValuesIn(kLossCases)),
                         [](const auto& info) {
                             return pair_name(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    (std::get<2>(info.param) ? "Ordered" : "Unordered") + "_" +
                                    std::get<3>(info.param).name;
                         });

// Messages both ways at once, interleaved over three streams, through loss,
// duplicates and reordering: each arrives once, whole, and in order on an
// ordered stream.
TEST_P(SctpDelivery, EveryMessageArrivesOnceWholeAndInOrder) {
    const auto& [pair, sizes, ordered, loss] = GetParam();
    SctpLink link(pair.a, pair.b, {}, {}, loss.seed);
    ASSERT_TRUE(link.ready()) << to_text(*link.setup_error);
    impair(link, loss.loss);
    ASSERT_TRUE(link.handshake(true, true, 120s))
        << describe(link.a.errors) << describe(link.b.errors);

    const std::vector<std::uint16_t> streams = {0, 1, 7};
    SctpSendOptions options;
    options.ordered = ordered;
    queue_messages(link.a, 1000, sizes.count, sizes.size, streams, options);
    queue_messages(link.b, 5000, sizes.count, sizes.size, streams, options);
    const bool done = link.run_until(
        [&] {
            return received_in(link.b, 1000, sizes.count) == sizes.count &&
                   received_in(link.a, 5000, sizes.count) == sizes.count;
        },
        600s);
    EXPECT_TRUE(done) << "b has " << received_in(link.b, 1000, sizes.count) << ", a has "
                      << received_in(link.a, 5000, sizes.count) << " of " << sizes.count << "; "
                      << link.state();
    check_delivery(link.b, 1000, sizes.count, sizes.size, streams, ordered, true);
    check_delivery(link.a, 5000, sizes.count, sizes.size, streams, ordered, true);
    EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
    EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);
    EXPECT_TRUE(link.both_up());
}

// A receiver whose owner stops taking events holds at most its limit; what
// arrives beyond stays inside and its window closes, the sender's buffer
// fills and send() says so, and the association stays up. Once the owner takes events again
// everything arrives, once and in order.
TEST_P(SctpInterop, ReceiverThatStopsTakingEventsClosesItsWindowAndLosesNothing) {
    SctpConfig holding;
    holding.max_events = 8;
    auto link = up_link({}, holding);
    ASSERT_TRUE(link);
    impair(*link, 0.02);
    constexpr std::size_t kCount = 200;  // 3.2 MB: more than both buffers
    link->b.hold_events = true;
    queue_messages(link->a, 1, kCount, 16384, {1, 2}, {});
    (void)link->run_until([] { return false; }, 120s);
    EXPECT_LE(link->b.sctp->pending_events(), holding.max_events);
    EXPECT_FALSE(link->a.outbox.empty()) << "the sender never saw a full buffer";
    EXPECT_TRUE(link->both_up()) << link->state();

    link->b.hold_events = false;
    EXPECT_TRUE(link->run_until([&] { return received_in(link->b, 1, kCount) == kCount; }, 600s))
        << received_in(link->b, 1, kCount) << " of " << kCount << "; " << link->state();
    check_delivery(link->b, 1, kCount, 16384, {1, 2}, true, true);
    EXPECT_TRUE(link->a.errors.empty()) << describe(link->a.errors);
    EXPECT_TRUE(link->b.errors.empty()) << describe(link->b.errors);
}

// Messages that may not be retransmitted are given up under loss (the peer
// skips them), and the association carries on: reliable messages sent
// after them all arrive, in order.
TEST_P(SctpInterop, PartiallyReliableMessagesAreGivenUpAndReliableOnesStillArrive) {
    struct Case {
        const char* name;
        bool ordered;
        std::optional<std::uint16_t> max_retransmits;
        std::optional<std::uint32_t> max_lifetime_ms;
    };
    const Case cases[] = {
        {"unordered, no retransmission", false, 0, std::nullopt},
        {"ordered, no retransmission", true, 0, std::nullopt},
        {"unordered, 1 ms lifetime", false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ordered = c.ordered;
        SctpLink link(GetParam().a, GetParam().b, {}, {}, 21);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.handshake(true, true));
        impair(link, 0.10);
        SctpSendOptions once;
        once.ordered = ordered;
        once.max_retransmits = c.max_retransmits;
        once.max_lifetime_ms = c.max_lifetime_ms;
        constexpr std::size_t kUnreliable = 100;
        constexpr std::size_t kReliable = 10;
        queue_messages(link.a, 100, kUnreliable, 1000, {4}, once);
        queue_messages(link.a, 500, kReliable, 1000, {5}, {});
        EXPECT_TRUE(
            link.run_until([&] { return received_in(link.b, 500, kReliable) == kReliable; }, 600s))
            << received_in(link.b, 500, kReliable) << " reliable arrived";
        // Once the reliable ones are in, whatever of the others is still
        // coming has had more than enough time.
        (void)link.run_until([] { return false; }, 10s);
        const auto given_up = check_delivery(link.b, 100, kUnreliable, 1000, {4}, ordered, false);
        // Ours sends a message without retransmissions once: some are lost.
        // (usrsctp may send one again, so with it as the sender all may
        // arrive.)
        if (GetParam().a == SctpStack::Ours) {
            EXPECT_LT(given_up.size(), kUnreliable)
                << "every message arrived: some were retransmitted";
        }
        check_delivery(link.b, 500, kReliable, 1000, {5}, true, true);
        EXPECT_TRUE(link.both_up());
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
        EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);

        // The stream of given-up messages still works.
        queue_messages(link.a, 900, 3, 10, {4}, {});
        impair(link, 0);
        EXPECT_TRUE(link.run_until([&] { return received_in(link.b, 900, 3) == 3; }, 60s));
    }
}

bool holds_stream(const std::vector<std::uint16_t>& streams, std::uint16_t s) {
    return std::find(streams.begin(), streams.end(), s) != streams.end();
}

template <typename Reset>
bool reset_seen(const LinkSide& side, std::uint16_t stream) {
    for (const auto* r : side.all<Reset>()) {
        if (holds_stream(r->streams, stream)) {
            return true;
        }
    }
    return false;
}

// A reset of our outgoing side is reported to us as outgoing and to the peer
// as incoming, either way round; the stream carries messages again after.
TEST_P(SctpInterop, StreamResetIsReportedOnBothSidesEitherWay) {
    auto link = up_link();
    ASSERT_TRUE(link);
    struct Way {
        const char* name;
        LinkSide& from;
        LinkSide& to;
    };
    const Way ways[] = {{"a resets", link->a, link->b}, {"b resets", link->b, link->a}};
    std::uint32_t id = 1;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        const std::uint16_t stream = 3;
        queue_messages(w.from, id, 1, 50, {stream}, {});
        ASSERT_TRUE(link->run_until([&] { return received_in(w.to, id, 1) == 1; }, 30s));
        id += 1;
        w.from.sctp->reset_stream(stream);
        EXPECT_TRUE(link->run_until(
            [&] {
                return reset_seen<sctp_event::OutgoingReset>(w.from, stream) &&
                       reset_seen<sctp_event::IncomingReset>(w.to, stream);
            },
            30s));
        EXPECT_FALSE(reset_seen<sctp_event::OutgoingReset>(w.to, stream));
        queue_messages(w.from, id, 2, 50, {stream}, {});
        EXPECT_TRUE(link->run_until([&] { return received_in(w.to, id, 2) == 2; }, 30s));
        check_delivery(w.to, id, 2, 50, {stream}, true, true);
        id += 2;
        w.from.events.clear();
        w.to.events.clear();
    }
    EXPECT_TRUE(link->both_up());
    EXPECT_TRUE(link->a.errors.empty()) << describe(link->a.errors);
    EXPECT_TRUE(link->b.errors.empty()) << describe(link->b.errors);
}

// A peer that goes silent for good: each side gives up after its
// retransmissions of a message it cannot deliver, within the usual limits
// (10 attempts, at most 60 s apart), and reports the association down.
TEST_P(SctpInterop, SilentPeerEndsTheAssociation) {
    for (bool b_sends_too : {false, true}) {
        SCOPED_TRACE(b_sends_too ? "both have data" : "a has data");
        auto link = up_link();
        ASSERT_TRUE(link);
        const auto silence = link->now;
        link->a_to_b.blackout_from = silence;
        link->b_to_a.blackout_from = silence;
        queue_messages(link->a, 1, 1, 500, {0}, {});
        if (b_sends_too) {
            queue_messages(link->b, 1, 1, 500, {0}, {});
        }
        EXPECT_TRUE(link->run_until(
            [&] {
                return link->a.has<sctp_event::Down>() &&
                       (!b_sends_too || link->b.has<sctp_event::Down>());
            },
            30min));
        EXPECT_LE(link->now - silence, 15min);
        EXPECT_FALSE(link->a.sctp->is_up());
        if (b_sends_too) {
            EXPECT_FALSE(link->b.sctp->is_up());
        }
        EXPECT_EQ(received_in(link->b, 1, 1), 0u);
    }
}

// SCTP cannot carry an empty message: send() refuses it (or takes it and
// sends nothing), and the peer never sees an empty DATA chunk, which it
// would abort on.
TEST_P(SctpInterop, EmptyMessageIsNotPutOnTheWire) {
    auto link = up_link();
    ASSERT_TRUE(link);
    (void)link->a.sctp->send(1, 51, {}, {});
    queue_messages(link->a, 1, 1, 10, {1}, {});
    EXPECT_TRUE(link->run_until([&] { return received_in(link->b, 1, 1) == 1; }, 30s));
    (void)link->run_until([] { return false; }, 5s);
    EXPECT_TRUE(link->both_up());
    for (const auto* m : link->b.all<sctp_event::Message>()) {
        EXPECT_FALSE(m->data.empty()) << "an empty message arrived";
    }
    EXPECT_TRUE(link->b.errors.empty()) << describe(link->b.errors);
}

// close() aborts: the peer learns at once that the association is down.
TEST_P(SctpInterop, CloseIsSeenAsDownByThePeer) {
    for (bool a_closes : {true, false}) {
        SCOPED_TRACE(a_closes ? "a closes" : "b closes");
        auto link = up_link();
        ASSERT_TRUE(link);
        auto& closer = a_closes ? link->a : link->b;
        auto& other = a_closes ? link->b : link->a;
        closer.sctp->close();
        EXPECT_FALSE(closer.sctp->is_up());
        EXPECT_TRUE(link->run_until([&] { return other.has<sctp_event::Down>(); }, 5s));
        EXPECT_FALSE(other.sctp->is_up());
        auto after = other.sctp->send(0, 1, message_bytes(1, 10), {});
        EXPECT_FALSE(after.has_value() && *after) << "a closed association took a message";
    }
}

// A message above the receiver's maximum reaches the receiver's owner as its
// length alone, and the association goes on; one of exactly the maximum is
// delivered whole.
TEST_P(SctpInterop, MessageAboveTheReceiversMaximumComesAsItsLengthAlone) {
    SctpConfig small;
    small.max_message = 65536;
    auto link = up_link({}, small);
    ASSERT_TRUE(link);
    queue_messages(link->a, 1, 1, 65536, {2}, {});
    ASSERT_TRUE(link->run_until([&] { return received_in(link->b, 1, 1) == 1; }, 30s));
    check_delivery(link->b, 1, 1, 65536, {2}, true, true);
    EXPECT_TRUE(link->b.errors.empty()) << describe(link->b.errors);

    queue_messages(link->a, 2, 1, 65537, {2}, {});
    queue_messages(link->a, 3, 1, 600000, {2}, {});
    queue_messages(link->a, 4, 1, 10, {2}, {});
    ASSERT_TRUE(link->run_until([&] { return received_in(link->b, 2, 3) == 3; }, 60s));
    std::vector<std::size_t> oversized;
    for (const auto* m : link->b.all<sctp_event::Message>()) {
        if (m->ppid >= 2) {
            EXPECT_EQ(m->data.empty(), m->oversized != 0) << m->ppid;
            oversized.push_back(m->oversized);
        }
    }
    EXPECT_EQ(oversized, (std::vector<std::size_t>{65537, 600000, 0}));
    EXPECT_TRUE(link->b.errors.empty()) << describe(link->b.errors);
    EXPECT_TRUE(link->both_up());
}

// DATA chunks in a packet.
std::size_t data_chunks(std::span<const std::uint8_t> p) {
    std::size_t n = 0;
    for (std::size_t at = 12; at + 4 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4) {
            break;
        }
        n += p[at] == 0;
        at += (len + 3) & ~std::size_t{3};
    }
    return n;
}

// Ours sending over a path of a fixed one-way delay without loss, to
// either stack, with the clock as the endpoint's writes bring it;
// `round_trip`: what the endpoint hands ours (ICE's).
std::unique_ptr<SctpLink> long_path(SctpStack peer, Duration one_way, const SctpConfig& ours,
                                    std::optional<Duration> round_trip) {
    auto link = std::make_unique<SctpLink>(SctpStack::Ours, peer, ours, SctpConfig{}, 3);
    EXPECT_TRUE(link->ready());
    if (!link->ready()) {
        return nullptr;
    }
    for (auto* d : {&link->a_to_b, &link->b_to_a}) {
        d->latency = std::chrono::duration_cast<std::chrono::milliseconds>(one_way);
    }
    if (round_trip) {
        link->a.sctp->set_round_trip(*round_trip);
    }
    link->a.send_with_clock = true;
    EXPECT_TRUE(link->handshake(true, true, 120s));
    return link;
}

// The time `bytes` of bulk take from ours to the peer, in messages of 16 KiB.
Duration bulk_time(SctpLink& link, std::size_t bytes) {
    constexpr std::size_t kMessage = 16384;
    const std::size_t count = bytes / kMessage;
    const Instant start = link.now;
    queue_messages(link.a, 1000, count, kMessage, {1}, {});
    EXPECT_TRUE(link.run_until([&] { return received_in(link.b, 1000, count) == count; }, 900s))
        << link.state();
    return link.now - start;
}

double seconds_of(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Long paths without loss, where a peer holds a lone message's SACK back
// for its delay: the timer follows the round trip handed in, so every lone
// message goes once (its SACK comes a round trip and the delay after it);
// bulk keeps the pace it has with the RFC's timers (initial 1 s, maximum
// 60 s) in the same run, whether the round trip was handed in or not (a T3
// before the first SACK then turns out spurious and is taken back).
TEST(SctpLongPath, LoneMessagesGoOnceAndBulkKeepsThePaceOfTheRfcTimers) {
    SctpConfig rfc;
    rfc.rto_initial = 1s;
    rfc.rto_max = 60s;
    for (const auto one_way : {300ms, 400ms, 600ms}) {
        for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
            const std::string name =
                std::string(stack_name(peer)) + " " + std::to_string(one_way.count()) + " ms";
            SCOPED_TRACE(name);
            {
                auto link = long_path(peer, one_way, {}, 2 * one_way);
                ASSERT_TRUE(link);
                std::size_t sent = 0;
                link->tap = [&](bool from_a, std::span<const std::uint8_t> p) {
                    sent += from_a ? data_chunks(p) : 0;
                };
                constexpr std::uint32_t kLone = 60;
                for (std::uint32_t k = 0; k < kLone; ++k) {
                    queue_messages(link->a, k, 1, 40, {1}, {});
                    ASSERT_TRUE(
                        link->run_until([&] { return received_in(link->b, k, 1) == 1; }, 30s));
                    link->run_until([] { return false; }, 2s);
                }
                EXPECT_EQ(sent, kLone) << "lone messages sent again";
                std::fprintf(stderr, "%s: %zu sends for %u lone messages\n", name.c_str(), sent,
                             kLone);
            }
            for (const std::size_t mib : {std::size_t{1}, std::size_t{4}}) {
                auto control = long_path(peer, one_way, rfc, std::nullopt);
                auto handed = long_path(peer, one_way, {}, 2 * one_way);
                auto unknown = long_path(peer, one_way, {}, std::nullopt);
                ASSERT_TRUE(control && handed && unknown);
                const double anchor = seconds_of(bulk_time(*control, mib << 20));
                const double with_rtt = seconds_of(bulk_time(*handed, mib << 20));
                const double without = seconds_of(bulk_time(*unknown, mib << 20));
                EXPECT_LE(with_rtt, 1.3 * anchor) << mib << " MiB";
                EXPECT_LE(without, 1.3 * anchor) << mib << " MiB";
                std::fprintf(stderr,
                             "%s, %zu MiB: %.2f s (round trip handed in, %.2fx), %.2f s "
                             "(none, %.2fx), RFC timers %.2f s\n",
                             name.c_str(), mib, with_rtt, with_rtt / anchor, without,
                             without / anchor, anchor);
            }
        }
    }
}

// The round trip grows from 40 ms to a second while only lone messages go
// (the peer holding each SACK back for its delay): the first ones after it
// are sent again by the timer, but the peer's report of the duplicates
// shows the originals arrived, and their round trips (no longer ambiguous)
// teach the timer the new path: the last ones go once each.
TEST(SctpLongPath, RoundTripThatGrowsPastTheTimerIsLearnt) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        SCOPED_TRACE(stack_name(peer));
        auto link = long_path(peer, 20ms, {}, 40ms);
        ASSERT_TRUE(link);
        std::size_t sent = 0;
        link->tap = [&](bool from_a, std::span<const std::uint8_t> p) {
            sent += from_a ? data_chunks(p) : 0;
        };
        std::vector<std::size_t> sends;
        const auto lone = [&](std::uint32_t id) {
            const std::size_t before = sent;
            queue_messages(link->a, id, 1, 40, {1}, {});
            EXPECT_TRUE(link->run_until([&] { return received_in(link->b, id, 1) == 1; }, 60s));
            link->run_until([] { return false; }, 3s);
            sends.push_back(sent - before);
        };
        for (std::uint32_t k = 0; k < 10; ++k) {
            lone(k);
        }
        for (auto* d : {&link->a_to_b, &link->b_to_a}) {
            d->latency = 500ms;
        }
        for (std::uint32_t k = 10; k < 40; ++k) {
            lone(k);
        }
        const std::vector<std::size_t> last(sends.end() - 10, sends.end());
        EXPECT_EQ(last, std::vector<std::size_t>(10, 1)) << ::testing::PrintToString(sends);
        std::fprintf(stderr, "%s: sends of each lone message %s\n",
                     std::string(stack_name(peer)).c_str(),
                     ::testing::PrintToString(sends).c_str());
        EXPECT_TRUE(link->both_up());
    }
}

// The ppid of each DATA chunk in a packet.
std::vector<std::uint32_t> data_ppids(std::span<const std::uint8_t> p) {
    std::vector<std::uint32_t> ppids;
    for (std::size_t at = 12; at + 4 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4 || at + len > p.size()) {
            break;
        }
        if (p[at] == 0 && len >= 16) {
            ppids.push_back(static_cast<std::uint32_t>(p[at + 12]) << 24 |
                            static_cast<std::uint32_t>(p[at + 13]) << 16 |
                            static_cast<std::uint32_t>(p[at + 14]) << 8 | p[at + 15]);
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return ppids;
}

// Input on a 20 ms path, one message every 16 ms, one of them lost again
// and again: its fast retransmission, then the probe and the resends that
// chunks sent after them show lost, mend it within a few round trips each,
// where a T3 backed off after each loss (220, 440, 800 ms) once did; and it
// goes no more often than it is lost, plus once.
TEST(SctpLossyInput, ALostInputMessageIsMendedWithinRoundTripsHoweverOftenItIsLost) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        for (const std::size_t losses :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            SCOPED_TRACE(std::string(stack_name(peer)) + ", lost " + std::to_string(losses));
            auto link = long_path(peer, 20ms, {}, 40ms);
            ASSERT_TRUE(link);
            constexpr std::uint32_t kLost = 40;
            std::size_t sends = 0;
            link->drop = [&](bool from_a, std::span<const std::uint8_t> p) {
                const auto ppids = data_ppids(p);
                if (!from_a || std::find(ppids.begin(), ppids.end(), kLost) == ppids.end()) {
                    return false;
                }
                return ++sends <= losses;
            };
            std::optional<Instant> sent;
            std::optional<Instant> arrived;
            for (std::uint32_t k = 0; k < 120 && !arrived; ++k) {
                queue_messages(link->a, k, 1, 40, {1}, {});
                if (k == kLost) {
                    sent = link->now;
                }
                link->run_until(
                    [&] {
                        if (sent && !arrived && received_in(link->b, kLost, 1) == 1) {
                            arrived = link->now;
                        }
                        return false;
                    },
                    16ms);
            }
            ASSERT_TRUE(arrived) << link->state();
            const auto delay =
                std::chrono::duration_cast<std::chrono::milliseconds>(*arrived - *sent);
            EXPECT_LE(delay, losses * 160ms) << delay.count() << " ms";
            EXPECT_EQ(sends, losses + 1);
            std::fprintf(stderr, "%s, lost %zu times: arrived after %lld ms, sent %zu times\n",
                         std::string(stack_name(peer)).c_str(), losses,
                         static_cast<long long>(delay.count()), sends);
        }
    }
}

// A lone message on a 300 ms round trip handed in (the timer at three
// round trips until the first is measured): lost once, the tail probe sends
// it again two round trips after it went, ahead of T3; lost twice, T3 mends
// it, the probe having gone once only.
TEST(SctpLossyInput, LoneLostMessageIsProbedOnceAheadOfTheTimer) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        for (const std::size_t losses : {std::size_t{1}, std::size_t{2}}) {
            SCOPED_TRACE(std::string(stack_name(peer)) + ", lost " + std::to_string(losses));
            auto link = long_path(peer, 150ms, {}, 300ms);
            ASSERT_TRUE(link);
            std::vector<Instant> sends;
            link->drop = [&](bool from_a, std::span<const std::uint8_t> p) {
                if (!from_a || data_ppids(p).empty()) {
                    return false;
                }
                sends.push_back(link->now);
                return sends.size() <= losses;
            };
            queue_messages(link->a, 1, 1, 40, {1}, {});
            ASSERT_TRUE(link->run_until([&] { return received_in(link->b, 1, 1) == 1; }, 30s));
            link->run_until([] { return false; }, 3s);
            ASSERT_EQ(sends.size(), losses + 1);
            EXPECT_EQ(sends[1] - sends[0], 600ms) << "the probe, at two round trips";
            if (losses == 2) {
                EXPECT_EQ(sends[2] - sends[0], 900ms) << "T3, at three round trips";
            }
        }
    }
}

// Whether a packet from b holds a SACK, and whether that SACK has gaps.
std::optional<bool> sack_with_gaps(std::span<const std::uint8_t> p) {
    for (std::size_t at = 12; at + 16 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4) {
            break;
        }
        if (p[at] == 3) {
            return (p[at + 12] | p[at + 13]) != 0;
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return std::nullopt;
}

// Two messages back to back every second (a key's down and up), on a path
// that swaps the two packets: the second one's SACK shows a gap, the
// first one fills it; neither is sent again, against either receiver, nor
// against one that holds the SACK for the filling packet back for its
// delay (as RFC 9260 allows; our own did).
TEST(SctpSwappedNeighbours, ASwapCostsNoResend) {
    struct Case {
        SctpStack peer;
        bool holds_fill_sack;
    };
    for (const Case c : {Case{SctpStack::Usrsctp, false}, Case{SctpStack::Ours, false},
                         Case{SctpStack::Ours, true}}) {
        for (const auto one_way : {5ms, 20ms}) {
            const std::string name = std::string(stack_name(c.peer)) +
                                     (c.holds_fill_sack ? " holding the fill's SACK " : " ") +
                                     std::to_string(one_way.count()) + " ms";
            SCOPED_TRACE(name);
            auto link = long_path(c.peer, one_way, {}, 2 * one_way);
            ASSERT_TRUE(link);
            std::size_t sent = 0;
            std::size_t swapped = 0;
            bool gaps_before = false;
            link->tap = [&](bool from_a, std::span<const std::uint8_t> p) {
                sent += from_a ? data_chunks(p) : 0;
            };
            link->hold = [&](bool from_a, std::span<const std::uint8_t> p) {
                if (!from_a) {
                    const auto gaps = sack_with_gaps(p);
                    const bool fill = gaps && !*gaps && gaps_before;
                    gaps_before = gaps ? *gaps : gaps_before;
                    return fill && c.holds_fill_sack ? Duration(200ms) : Duration::zero();
                }
                const auto ppids = data_ppids(p);
                if (ppids.size() != 1 || ppids[0] % 2 != 0) {
                    return Duration::zero();
                }
                ++swapped;
                return Duration(1ms);
            };
            constexpr std::uint32_t kPairs = 60;
            for (std::uint32_t k = 0; k < kPairs; ++k) {
                queue_messages(link->a, 2 * k, 2, 20, {1}, {});
                link->run_until([] { return false; }, 1s);
            }
            link->run_until([] { return false; }, 3s);
            EXPECT_EQ(received_in(link->b, 0, 2 * kPairs), 2 * kPairs);
            EXPECT_GE(swapped, kPairs);
            EXPECT_LE(sent, 2 * kPairs + 2);
            std::fprintf(stderr, "%s: %zu sends for %u chunks\n", name.c_str(), sent, 2 * kPairs);
        }
    }
}

// 2,000 messages, one every 16 ms, on long paths that lose 5% each way:
// T3 started again when the first chunk outstanding is fast retransmitted
// (as RFC 9260 asks) against T3 left running from the last cumulative
// acknowledgement, in the same run. Without the restart T3 expires before
// the resend can be answered and sends the whole flight again.
TEST(SctpLossyLongPath, T3StartsAgainWithTheFastRetransmissionOfTheFirstChunk) {
    struct Figures {
        std::size_t sends = 0;
        double p50 = 0;
        double p99 = 0;
    };
    const auto run = [](SctpStack peer, Duration one_way, bool restart) {
        SctpConfig ours;
        ours.restart_t3_on_fast_retransmit = restart;
        auto link = long_path(peer, one_way, ours, 2 * one_way);
        Figures f;
        EXPECT_TRUE(link);
        if (!link) {
            return f;
        }
        for (auto* d : {&link->a_to_b, &link->b_to_a}) {
            d->loss = 0.05;
        }
        link->tap = [&](bool from_a, std::span<const std::uint8_t> p) {
            f.sends += from_a ? data_chunks(p) : 0;
        };
        constexpr std::uint32_t kCount = 2000;
        std::vector<Instant> sent_at;
        std::vector<double> delays;
        std::size_t seen = 0;
        const auto note = [&] {
            for (; seen < link->b.events.size(); ++seen) {
                if (const auto* m = std::get_if<sctp_event::Message>(&link->b.events[seen]);
                    m && m->ppid < sent_at.size()) {
                    delays.push_back(
                        std::chrono::duration<double, std::milli>(link->now - sent_at[m->ppid])
                            .count());
                }
            }
            return delays.size() == kCount;
        };
        for (std::uint32_t k = 0; k < kCount; ++k) {
            queue_messages(link->a, k, 1, 40, {1}, {});
            sent_at.push_back(link->now);
            link->run_until(note, 16ms);
        }
        EXPECT_TRUE(link->run_until(note, 120s)) << link->state();
        std::sort(delays.begin(), delays.end());
        if (!delays.empty()) {
            f.p50 = delays[delays.size() / 2];
            f.p99 = delays[delays.size() * 99 / 100];
        }
        return f;
    };
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        for (const auto one_way : {100ms, 150ms, 300ms}) {
            const std::string name =
                std::string(stack_name(peer)) + " " + std::to_string(one_way.count()) + " ms";
            SCOPED_TRACE(name);
            const Figures with = run(peer, one_way, true);
            const Figures without = run(peer, one_way, false);
            std::fprintf(stderr,
                         "%s: restarted %zu sends, p50 %.0f ms, p99 %.0f ms; running on %zu sends, "
                         "p50 %.0f ms, p99 %.0f ms\n",
                         name.c_str(), with.sends, with.p50, with.p99, without.sends, without.p50,
                         without.p99);
            // Each loss costs its own resend, not the flight's.
            EXPECT_LT(with.sends, without.sends);
            EXPECT_LE(with.sends, 2000u * 9 / 8);
        }
    }
}

// Our data channels over side a's association: its events go to the
// channels, what the channels send goes out on it.
class ChannelsOn final : public SctpPort {
  public:
    explicit ChannelsOn(LinkSide& side) : side_(side) {
        side_.hold_events = true;
        channels.set_role(DtlsRole::Client);  // the peer opens odd streams
    }
    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options) override {
        return side_.sctp->send(stream, ppid, data, options);
    }
    void reset_stream(std::uint16_t stream) override { side_.sctp->reset_stream(stream); }

    void take() {
        while (auto e = side_.sctp->poll_event()) {
            if (before_event) {
                before_event();
            }
            if (std::holds_alternative<sctp_event::Up>(*e)) {
                channels.association_up(*this);
            } else if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
                channels.handle_message(*this, std::move(*m));
            } else if (auto* in = std::get_if<sctp_event::IncomingReset>(&*e)) {
                channels.handle_incoming_reset(*this, in->streams);
            } else if (auto* out = std::get_if<sctp_event::OutgoingReset>(&*e)) {
                channels.handle_outgoing_reset(*this, out->streams);
            }
        }
        while (auto e = channels.poll_event()) {
            events.push_back(std::move(*e));
        }
    }
    template <typename T>
    std::size_t count() const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return std::holds_alternative<T>(e); }));
    }

    DataChannels channels;
    std::vector<Event> events;
    // The owner's own work before each event is taken.
    std::function<void()> before_event;

  private:
    LinkSide& side_;
};

std::vector<std::uint8_t> dcep_open(std::string_view label) {
    return encode_dcep(
        DcepMessage{DcepOpen{DcepChannelType::Reliable, 256, 0, std::string(label), {}}});
}

// The numbers of the outgoing reset requests that a packet carries.
std::vector<std::uint32_t> reset_requests(std::span<const std::uint8_t> p) {
    std::vector<std::uint32_t> seqs;
    for (std::size_t at = 12; at + 4 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4 || at + len > p.size()) {
            break;
        }
        for (std::size_t q = at + 4; p[at] == 130 && q + 8 <= at + len;) {
            const std::size_t plen = static_cast<std::size_t>(p[q + 2]) << 8 | p[q + 3];
            if ((p[q] << 8 | p[q + 1]) == 13) {
                seqs.push_back(static_cast<std::uint32_t>(p[q + 4]) << 24 |
                               static_cast<std::uint32_t>(p[q + 5]) << 16 |
                               static_cast<std::uint32_t>(p[q + 6]) << 8 | p[q + 7]);
            }
            q += std::max<std::size_t>((plen + 3) & ~std::size_t{3}, 4);
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return seqs;
}

// Whether a packet carries a RE-CONFIG chunk with a parameter of this type
// (13 an outgoing reset request, 16 a response).
bool has_reset_param(std::span<const std::uint8_t> p, int type) {
    for (std::size_t at = 12; at + 4 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4 || at + len > p.size()) {
            return false;
        }
        for (std::size_t q = at + 4; p[at] == 130 && q + 4 <= at + len;) {
            const std::size_t plen = static_cast<std::size_t>(p[q + 2]) << 8 | p[q + 3];
            if ((p[q] << 8 | p[q + 1]) == type) {
                return true;
            }
            q += std::max<std::size_t>((plen + 3) & ~std::size_t{3}, 4);
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return false;
}

// The peer closes its channel and opens a new one on the same stream as
// soon as its side sees the stream reset both ways, as a browser does. When
// the peer's answer to our reset is lost, its new open comes while our reset
// still runs: it waits for it, then opens, with the message sent behind it.
// Every cycle opens, whichever stack the peer runs.
TEST(ChannelsOverSctp, ReopenWhileOurResetRunsOpensEveryTime) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        SCOPED_TRACE(stack_name(peer));
        SctpLink link(SctpStack::Ours, peer, {}, {}, 5);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.handshake(true, true));
        ChannelsOn ours(link.a);  // takes a's events from here on
        ours.channels.association_up(ours);
        bool lose_answer = false;
        link.drop = [&](bool from_a, std::span<const std::uint8_t> p) {
            if (!from_a && lose_answer && has_reset_param(p, 16)) {
                lose_answer = false;
                return true;
            }
            return false;
        };
        constexpr std::size_t kCycles = 24;
        for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
            SCOPED_TRACE(cycle);
            const auto hello = message_bytes(static_cast<std::uint32_t>(cycle), 40);
            link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
            link.b.outbox.push_back({1, ppid::binary, hello, {}});
            ASSERT_TRUE(link.run_until(
                [&] {
                    ours.take();
                    return ours.count<event::ChannelOpen>() == cycle + 1 &&
                           ours.count<event::ChannelData>() == cycle + 1;
                },
                30s))
                << link.state();
            EXPECT_EQ(std::get<event::ChannelData>(ours.events.back()).data, hello);
            // The peer closes; every other time its answer to our reset is lost.
            lose_answer = cycle % 2 == 0;
            const auto resets = [&] {
                return std::pair{link.b.all<sctp_event::IncomingReset>().size(),
                                 link.b.all<sctp_event::OutgoingReset>().size()};
            };
            const auto before = resets();
            link.b.sctp->reset_stream(1);
            ASSERT_TRUE(link.run_until(
                [&] {
                    ours.take();
                    const auto now = resets();
                    return now.first > before.first && now.second > before.second;
                },
                30s))
                << link.state();
            EXPECT_EQ(ours.count<event::ChannelClose>(), cycle + 1);
        }
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
        EXPECT_EQ(ours.channels.open_count(), 0u);  // the last one closed
    }
}

// The peer closes and opens again on the same stream as soon as its
// channel reads closed, while what we send for the reset is lost once: our
// answer to its request (it asks again), our own request (we ask again
// later), or both. A peer that reads its channel closed once our reset
// reaches it, before its own is answered, opens while its request is still
// unanswered. However late our part comes, the new channel opens with every
// message sent behind its open, is never closed by a reset of the old one,
// and the peer sees our side of the stream reset once per close. Neither
// side sends a request again before its answer could have come (a repeated
// request is one a peer may take for a new reset of the reopened stream):
// not within the shortest retransmission timeout on this 10 ms round trip,
// but for ours when it goes with our answer to the peer's request (in the
// same chunk, after the answer, so that no peer ever takes the answer alone
// for the close).
TEST(ChannelsOverSctp, ReopenedChannelIsNeverResetByTheOldOnesReset) {
    struct Case {
        const char* name;
        bool lose_answer;   // ours, to the peer's request
        bool lose_request;  // ours
        bool eager;         // the peer reopens on our reset alone
    };
    const Case cases[] = {
        {"our answer lost", true, false, false},
        {"our request lost", false, true, false},
        {"both lost", true, true, false},
        {"eager peer, our answer lost", true, false, true},
        {"eager peer, both lost", true, true, true},
    };
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(stack_name(peer)) + ": " + c.name);
            SctpLink link(SctpStack::Ours, peer, {}, {}, 11);
            ASSERT_TRUE(link.ready());
            ASSERT_TRUE(link.handshake(true, true));
            ChannelsOn ours(link.a);
            ours.channels.association_up(ours);
            std::map<std::pair<bool, std::uint32_t>, Instant> requested;
            link.tap = [&](bool from_a, std::span<const std::uint8_t> p) {
                // Ours rides with every answer of ours while it runs: a peer
                // that asks again lost the answer, and the request with it.
                const bool with_answer = from_a && has_reset_param(p, 16);
                for (auto seq : reset_requests(p)) {
                    const auto [at, first] = requested.try_emplace({from_a, seq}, link.now);
                    EXPECT_TRUE(first || with_answer || link.now - at->second >= 220ms)
                        << (from_a ? "ours" : "the peer's") << " request " << seq << " again after "
                        << std::chrono::duration<double>(link.now - at->second).count() << " s";
                    at->second = link.now;
                }
            };
            bool lose_answer = false;
            bool lose_request = false;
            link.drop = [&](bool from_a, std::span<const std::uint8_t> p) {
                if (from_a && lose_answer && has_reset_param(p, 16)) {
                    lose_answer = false;
                    return true;
                }
                if (from_a && lose_request && has_reset_param(p, 13)) {
                    lose_request = false;
                    return true;
                }
                return false;
            };
            const auto peer_resets = [&] {
                return std::pair{link.b.all<sctp_event::IncomingReset>().size(),
                                 link.b.all<sctp_event::OutgoingReset>().size()};
            };
            constexpr std::size_t kCycles = 12;
            constexpr std::size_t kBehind = 20;  // messages behind each open
            std::size_t data = 0;
            for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
                SCOPED_TRACE(cycle);
                link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
                for (std::size_t k = 0; k < kBehind; ++k) {
                    const auto id = static_cast<std::uint32_t>(cycle * kBehind + k);
                    link.b.outbox.push_back({1, ppid::binary, message_bytes(id, 40), {}});
                }
                data += kBehind;
                ASSERT_TRUE(link.run_until(
                    [&] {
                        ours.take();
                        return ours.count<event::ChannelOpen>() == cycle + 1 &&
                               ours.count<event::ChannelData>() == data;
                    },
                    30s))
                    << link.state();
                // Settled: the new channel stays open and the peer saw no
                // reset since it opened.
                const auto open = peer_resets();
                link.run_until([] { return false; }, 3s);
                ours.take();
                EXPECT_EQ(ours.count<event::ChannelClose>(), cycle);
                EXPECT_EQ(peer_resets(), open);
                EXPECT_EQ(ours.channels.open_count(), 1u);

                lose_answer = c.lose_answer;
                lose_request = c.lose_request;
                link.b.sctp->reset_stream(1);
                ASSERT_TRUE(link.run_until(
                    [&] {
                        ours.take();
                        const auto now = peer_resets();
                        return now.first > open.first && (c.eager || now.second > open.second);
                    },
                    30s))
                    << link.state();
                EXPECT_EQ(ours.count<event::ChannelClose>(), cycle + 1);
            }
            std::size_t k = 0;
            for (const auto& e : ours.events) {
                if (const auto* d = std::get_if<event::ChannelData>(&e)) {
                    EXPECT_EQ(d->data, message_bytes(static_cast<std::uint32_t>(k), 40)) << k;
                    ++k;
                }
            }
            EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
            EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);
        }
    }
}

// The peer closes a channel, then opens the stream again and closes it at
// once (its open and its reset in one batch, before our acknowledgement of
// the open goes out): our side of the stream is reset again, so that the
// peer's close completes and its third open on that stream opens too. Our
// reset that answered the first close is no close of ours for the second to
// answer.
TEST(ChannelsOverSctp, StreamOpenedAndClosedInOneBatchOpensAgain) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        SCOPED_TRACE(stack_name(peer));
        SctpLink link(SctpStack::Ours, peer, {}, {}, 7);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.handshake(true, true));
        ChannelsOn ours(link.a);
        ours.channels.association_up(ours);
        const auto resets = [&] {
            return std::pair{link.b.all<sctp_event::IncomingReset>().size(),
                             link.b.all<sctp_event::OutgoingReset>().size()};
        };
        // The peer's close, complete once it saw its stream reset both ways.
        const auto close_both_ways = [&](std::pair<std::size_t, std::size_t> before) {
            return link.run_until(
                [&] {
                    ours.take();
                    const auto now = resets();
                    return now.first > before.first && now.second > before.second;
                },
                30s);
        };
        // Opens again with a message behind the open: `opens` channels and
        // `echoes` messages in all.
        const auto open = [&](std::size_t opens, std::size_t echoes, std::uint32_t id) {
            link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
            link.b.outbox.push_back({1, ppid::binary, message_bytes(id, 40), {}});
            return link.run_until(
                [&] {
                    ours.take();
                    return ours.count<event::ChannelOpen>() == opens &&
                           ours.count<event::ChannelData>() == echoes;
                },
                30s);
        };
        ASSERT_TRUE(open(1, 1, 1)) << link.state();
        auto before = resets();
        link.b.sctp->reset_stream(1);
        ASSERT_TRUE(close_both_ways(before)) << link.state();
        // Open and close in one batch.
        before = resets();
        ASSERT_TRUE(link.b.sctp->send(1, ppid::dcep, dcep_open("zel-bulk"), {}).value_or(false));
        link.b.sctp->reset_stream(1);
        EXPECT_TRUE(close_both_ways(before))
            << "our side of the stream was never reset again; " << link.state();
        ASSERT_TRUE(open(3, 2, 3)) << "the third open was held; " << link.state();
        EXPECT_EQ(std::get<event::ChannelData>(ours.events.back()).data, message_bytes(3, 40));
        EXPECT_EQ(ours.count<event::ChannelClose>(), 2u);
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
        EXPECT_TRUE(link.b.errors.empty()) << describe(link.b.errors);
    }
}

// A peer that opens again while our reset runs (its answer to it lost)
// and sends ten thousand small messages behind its open before our reset is
// done: every one reaches the owner, in order, on the new channel.
TEST(ChannelsOverSctp, ManySmallMessagesBehindAReopenAllArrive) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        SCOPED_TRACE(stack_name(peer));
        SctpLink link(SctpStack::Ours, peer, {}, {}, 17);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.handshake(true, true));
        ChannelsOn ours(link.a);
        ours.channels.association_up(ours);
        link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
        ASSERT_TRUE(link.run_until(
            [&] {
                ours.take();
                return ours.count<event::ChannelOpen>() == 1;
            },
            30s));
        bool lose_answer = true;
        link.drop = [&](bool from_a, std::span<const std::uint8_t> p) {
            if (!from_a && lose_answer && has_reset_param(p, 16)) {
                lose_answer = false;
                return true;
            }
            return false;
        };
        link.b.sctp->reset_stream(1);
        ASSERT_TRUE(link.run_until(
            [&] {
                ours.take();
                return !link.b.all<sctp_event::IncomingReset>().empty();
            },
            30s));
        EXPECT_FALSE(lose_answer);
        constexpr std::uint32_t kMessages = 10000;
        link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
        for (std::uint32_t k = 0; k < kMessages; ++k) {
            link.b.outbox.push_back({1, ppid::binary, message_bytes(k, 2), {}});
        }
        ASSERT_TRUE(link.run_until(
            [&] {
                ours.take();
                return ours.count<event::ChannelData>() >= kMessages ||
                       ours.count<event::ChannelClose>() > 1;
            },
            60s))
            << link.state() << "; " << ours.count<event::ChannelData>() << " messages";
        EXPECT_EQ(ours.count<event::ChannelOpen>(), 2u);
        EXPECT_EQ(ours.count<event::ChannelClose>(), 1u);
        std::uint32_t k = 0;
        for (const auto& e : ours.events) {
            if (const auto* d = std::get_if<event::ChannelData>(&e)) {
                ASSERT_EQ(d->data, message_bytes(k, 2)) << k;
                ++k;
            }
        }
        EXPECT_EQ(k, kMessages);
    }
}

// An owner that keeps its send buffer full on another channel (a bulk
// upload) still takes the peer's new channel on the stream it just closed:
// the open is answered however full the buffer is, and nothing of the new
// channel is refused or reset.
TEST(ChannelsOverSctp, ReopenWhileOurSendBufferIsFullStillOpens) {
    for (SctpStack peer : {SctpStack::Usrsctp, SctpStack::Ours}) {
        SCOPED_TRACE(stack_name(peer));
        SctpLink link(SctpStack::Ours, peer, {}, {}, 13);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.handshake(true, true));
        ChannelsOn ours(link.a);
        ours.channels.association_up(ours);
        link.b.outbox.push_back({3, ppid::dcep, dcep_open("zel-ctl"), {}});
        ASSERT_TRUE(link.run_until(
            [&] {
                ours.take();
                return ours.count<event::ChannelOpen>() == 1;
            },
            30s));
        const auto ctl = std::get<event::ChannelOpen>(ours.events[0]).id;
        std::size_t written = 0;
        ours.before_event = [&] {
            for (std::size_t size : {1000, 1}) {  // to the last byte
                while (true) {
                    auto r =
                        ours.channels.write(ours, ctl, true, std::vector<std::uint8_t>(size, 0x5a));
                    ASSERT_TRUE(r.has_value());
                    if (!*r) {
                        break;
                    }
                    ++written;
                }
            }
        };
        const auto peer_resets = [&] { return link.b.all<sctp_event::IncomingReset>().size(); };
        for (std::size_t cycle = 0; cycle < 6; ++cycle) {
            SCOPED_TRACE(cycle);
            link.b.outbox.push_back({1, ppid::dcep, dcep_open("zel-bulk"), {}});
            link.b.outbox.push_back({1, ppid::binary, message_bytes(7, 40), {}});
            const auto resets = peer_resets();
            ASSERT_TRUE(link.run_until(
                [&] {
                    ours.take();
                    return ours.count<event::ChannelOpen>() == cycle + 2 &&
                           ours.count<event::ChannelData>() == cycle + 1;
                },
                30s))
                << link.state() << "; the peer saw " << peer_resets() - resets << " resets";
            EXPECT_EQ(peer_resets(), resets);
            link.b.sctp->reset_stream(1);
            ASSERT_TRUE(link.run_until(
                [&] {
                    ours.take();
                    return peer_resets() > resets && ours.count<event::ChannelClose>() == cycle + 1;
                },
                30s))
                << link.state();
        }
        EXPECT_GT(written, 1000u);
        EXPECT_TRUE(link.a.errors.empty()) << describe(link.a.errors);
    }
}

}  // namespace
}  // namespace zel::rtc::test
