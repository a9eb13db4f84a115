// Two whole endpoints in one process talking over their data channels.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "../virtual_link.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using Peer = test::LinkPeer;

// A offers "zel-ctl" and "zel-bulk", B answers; a virtual link with a fixed
// latency and optional loss between them.
struct Link : test::VirtualLink {
    // Both arguments can be left out. The channels go onto A before negotiate runs, so they exist
    // when the offer is made, and edit_answer is handed on to change the answer's text on its way
    // to A.
    explicit Link(const std::function<void(std::string&)>& edit_answer = {},
                  std::vector<ChannelConfig> channels = {})
        : VirtualLink({.latency = 5ms, .seed = 7, .keep_timeout_errors = true}) {
        // An empty list stands for the default pair, so this constructor cannot build a link
        // without channels.
        if (channels.empty()) {
            for (const char* label : {"zel-ctl", "zel-bulk"}) {
                ChannelConfig c;
                c.label = label;
                channels.push_back(c);
            }
        }
        for (const auto& c : channels) {
            // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and
            // so cannot be used in a constructor.
            EXPECT_TRUE(a.endpoint->add_channel(c));
        }
        negotiate(edit_answer);
    }

    // Hides the base method to give it a default limit of 30 s. The call must stay qualified, or
    // it would call itself without end.
    bool run_until(const std::function<bool()>& done, Duration limit = 30s) {
        return VirtualLink::run_until(done, limit);
    }

    // True once each side has seen both default labels open. A link built with other labels has to
    // wait on something else.
    bool both_open() {
        return a.opened("zel-ctl") && a.opened("zel-bulk") && b.opened("zel-ctl") &&
               b.opened("zel-bulk");
    }
};

// Byte i is (31 * i + seed) mod 256: seed 1 gives 1, 32, 63 and, at i = 9, 280 - 256 = 24. Seeds
// that differ give different bytes at each position, so a message taken for another shows at once.
// The content repeats after 256 bytes, which is why comparing the size matters too.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    }
    return b;
}

// Copies what has arrived so far on one channel and consumes nothing, so wait conditions can call
// it again and again and later checks still find the messages from index 0.
std::vector<event::ChannelData> data_on(const Peer& p, ChannelId id) {
    std::vector<event::ChannelData> out;
    for (const auto& d : p.all<event::ChannelData>()) {
        if (d.id == id) {
            out.push_back(d);
        }
    }
    return out;
}

TEST(DataEndpoints, ChannelsOpenAndCarryLargestMessagesBothWays) {
    for (double loss : {0.0, 0.05}) {
        SCOPED_TRACE(loss);
        Link link;
        // Set before the wait for the channels, so that opening them is exposed to the loss as
        // well, not just the messages.
        link.loss = loss;
        ASSERT_TRUE(link.run_until([&] { return link.both_open(); }));
        for (const char* label : {"zel-ctl", "zel-bulk"}) {
            auto config = link.b.endpoint->channel(*link.b.opened(label));
            ASSERT_TRUE(config);
            // A set nothing but the label, so B must see the defaults: ordered, with no limit on
            // retransmissions or lifetime.
            EXPECT_EQ(config->label, label);
            EXPECT_TRUE(config->ordered);
            EXPECT_FALSE(config->max_retransmits);
            EXPECT_FALSE(config->max_packet_lifetime);
        }
        // Ids are looked up on each side by label. An id from one endpoint is not to be used on
        // the other.
        auto a_bulk = *link.a.opened("zel-bulk");
        auto b_bulk = *link.b.opened("zel-bulk");
        auto a_ctl = *link.a.opened("zel-ctl");
        auto b_ctl = *link.b.opened("zel-ctl");
        // 262144 bytes is the maximum that B's answer announces. The two seeds tell the directions
        // apart, so a message echoed back to its sender would not pass.
        auto big_a = pattern(262144, 1);
        auto big_b = pattern(262144, 2);
        const std::string text = R"({"t":"key"})";
        ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, big_a));
        ASSERT_TRUE(*link.b.endpoint->write_channel(b_bulk, true, big_b));
        ASSERT_TRUE(*link.a.endpoint->write_channel(
            a_ctl, false, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
        // SCTP has no empty user message, yet the owner must still get an event for one, with no
        // data and the binary flag kept.
        ASSERT_TRUE(*link.b.endpoint->write_channel(b_ctl, true, {}));
        ASSERT_TRUE(link.run_until([&] {
            return !data_on(link.b, b_bulk).empty() && !data_on(link.a, a_bulk).empty() &&
                   !data_on(link.b, b_ctl).empty() && !data_on(link.a, a_ctl).empty();
        }));
        EXPECT_EQ(data_on(link.b, b_bulk)[0].data, big_a);
        EXPECT_TRUE(data_on(link.b, b_bulk)[0].binary);
        EXPECT_EQ(data_on(link.a, a_bulk)[0].data, big_b);
        auto ctl = data_on(link.b, b_ctl)[0];
        EXPECT_FALSE(ctl.binary);
        EXPECT_EQ(std::string(ctl.data.begin(), ctl.data.end()), text);
        EXPECT_TRUE(data_on(link.a, a_ctl)[0].data.empty());
        EXPECT_TRUE(data_on(link.a, a_ctl)[0].binary);
        EXPECT_TRUE(link.a.errors.empty() && link.b.errors.empty());
        auto stats = link.a.endpoint->stats();
        // Strictly more than the one large message each way, so a count that stopped short of the
        // payload would fail.
        EXPECT_GT(stats.bytes_tx, 262144u);
        EXPECT_GT(stats.bytes_rx, 262144u);
        EXPECT_TRUE(stats.selected_pair);
    }
}

TEST(DataEndpoints, FullSendBufferSaysBusyAndEverythingTakenArrivesInOrder) {
    Link link;
    ASSERT_TRUE(link.run_until([&] { return link.both_open(); }));
    auto a_bulk = *link.a.opened("zel-bulk");
    auto b_bulk = *link.b.opened("zel-bulk");
    // Counts the accepted messages and is also the seed of the next one, so message i carries
    // pattern i.
    std::size_t taken = 0;
    // run_until is not called in here, so the link gets no chance to drain the buffer while it
    // fills. The cap of 64 messages (16 MiB) ends the loop if busy never comes.
    for (; taken < 64; ++taken) {
        auto r = link.a.endpoint->write_channel(a_bulk, true,
                                                pattern(262144, static_cast<std::uint8_t>(taken)));
        ASSERT_TRUE(r);
        // Two levels of result: an error means the write was refused for good, while false means
        // the buffer is full for now. The message refused here is not counted and must not arrive.
        if (!*r) {
            break;
        }
    }
    EXPECT_GE(taken, 3u);  // a buffer of at least 1 MiB
    // Shows that the loop ended on busy and not on its cap.
    EXPECT_LT(taken, 64u);
    ASSERT_TRUE(link.run_until([&] { return data_on(link.b, b_bulk).size() == taken; }));
    auto got = data_on(link.b, b_bulk);
    for (std::size_t i = 0; i < taken; ++i) {
        EXPECT_EQ(got[i].data, pattern(262144, static_cast<std::uint8_t>(i))) << i;
    }
    // Drained: the buffer takes messages again.
    EXPECT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, pattern(1000, 9)));
}

TEST(DataEndpoints, ClosingAChannelResetsItOnBothSidesAndLeavesTheOther) {
    Link link;
    ASSERT_TRUE(link.run_until([&] { return link.both_open(); }));
    auto a_ctl = *link.a.opened("zel-ctl");
    auto b_ctl = *link.b.opened("zel-ctl");
    auto a_bulk = *link.a.opened("zel-bulk");
    auto b_bulk = *link.b.opened("zel-bulk");
    // B closes although A offered the channel: either side may. The closing side gets a
    // ChannelClose event too, each side with its own id.
    ASSERT_TRUE(link.b.endpoint->close_channel(b_ctl));
    ASSERT_TRUE(link.run_until([&] {
        return !link.a.all<event::ChannelClose>().empty() &&
               !link.b.all<event::ChannelClose>().empty();
    }));
    EXPECT_EQ(link.a.all<event::ChannelClose>()[0].id, a_ctl);
    EXPECT_EQ(link.b.all<event::ChannelClose>()[0].id, b_ctl);
    EXPECT_FALSE(link.a.endpoint->channel(a_ctl));
    // A closed channel gives an error, not the false of a full buffer, so a caller does not keep
    // trying.
    EXPECT_EQ(link.a.endpoint->write_channel(a_ctl, true, Bytes{1}).error().kind,
              ErrorKind::InvalidState);
    ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, Bytes{1, 2, 3}));
    ASSERT_TRUE(link.run_until([&] { return !data_on(link.b, b_bulk).empty(); }));

    // A disconnect ends the other side's channels too.
    ASSERT_TRUE(link.a.endpoint->disconnect());
    // Two in total: zel-ctl from before and zel-bulk now. The channel already closed is not
    // reported again.
    ASSERT_TRUE(link.run_until([&] { return link.b.all<event::ChannelClose>().size() == 2; }));
}

// Changes the first match only. A missing match fails the test here, before text.replace could
// throw on npos, but the ASSERT leaves just this helper and not its caller.
void replace(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
}

// What the peer sends beyond what B announced reaches B's owner as its
// length alone (none of its bytes kept), so the owner refuses it in its own
// words; the messages around it are whole.
TEST(DataEndpoints, MessageBeyondTheAnnouncedMaximumComesAsItsLengthAlone) {
    // A is told that B takes any size (0), so it sends what B refuses.
    Link link([](std::string& answer) {
        replace(answer, "a=max-message-size:262144", "a=max-message-size:0");
    });
    ASSERT_TRUE(link.run_until([&] { return link.both_open(); }));
    auto a_bulk = *link.a.opened("zel-bulk");
    auto b_bulk = *link.b.opened("zel-bulk");
    // Exactly the maximum, one byte above it, well above it, then a small one that shows the
    // channel still works after the two refused.
    ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, pattern(262144, 1)));
    ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, pattern(262145, 2)));
    ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, pattern(300000, 3)));
    ASSERT_TRUE(*link.a.endpoint->write_channel(a_bulk, true, pattern(7, 4)));
    // An oversized message still counts as one ChannelData event, so four writes make four events.
    ASSERT_TRUE(link.run_until([&] { return data_on(link.b, b_bulk).size() == 4; }));
    const auto got = data_on(link.b, b_bulk);
    EXPECT_EQ(got[0].data, pattern(262144, 1));
    // Zero marks a message delivered whole. Otherwise the field holds the full length and data is
    // empty.
    EXPECT_EQ(got[0].oversized, 0u);
    EXPECT_TRUE(got[1].data.empty());
    EXPECT_EQ(got[1].oversized, 262145u);
    EXPECT_TRUE(got[2].data.empty());
    EXPECT_EQ(got[2].oversized, 300000u);
    EXPECT_EQ(got[3].data, pattern(7, 4));
    EXPECT_TRUE(link.b.errors.empty());
    EXPECT_TRUE(link.b.endpoint->is_alive());
    // Larger than the peer announced: refused before sending.
    Link other;
    ASSERT_TRUE(other.run_until([&] { return other.both_open(); }));
    // This answer is unedited, so A knows the limit of 262144 and refuses one byte more itself.
    auto r = other.a.endpoint->write_channel(*other.a.opened("zel-bulk"), true, pattern(262145, 0));
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidState);
    // No a=max-message-size at all: 64 KiB.
    Link unannounced(
        [](std::string& answer) { replace(answer, "a=max-message-size:262144\r\n", ""); });
    ASSERT_TRUE(unannounced.run_until([&] { return unannounced.both_open(); }));
    auto bulk = *unannounced.a.opened("zel-bulk");
    EXPECT_TRUE(*unannounced.a.endpoint->write_channel(bulk, true, pattern(65536, 0)));
    // No star here: the outer result is tested, so this asks for an error and would not accept a
    // mere busy.
    EXPECT_FALSE(unannounced.a.endpoint->write_channel(bulk, true, pattern(65537, 0)));
}

// The peer learns each channel's label, order and reliability as opened,
// so that its owner can refuse what it does not admit.
TEST(DataEndpoints, PeerSeesTheLabelOrderAndReliabilityOfEachChannel) {
    ChannelConfig upper;
    upper.label = "ZEL-CTL";
    ChannelConfig unordered;
    unordered.label = "zel-bulk";
    unordered.ordered = false;
    ChannelConfig limited;
    limited.label = "chat";
    limited.max_retransmits = 3;
    ChannelConfig timed;
    timed.label = "timed";
    timed.max_packet_lifetime = 1500ms;
    timed.protocol = "x";
    Link link({}, {upper, unordered, limited, timed});
    // The list replaces the default pair and has no "zel-ctl", so both_open would never hold. The
    // four opens are counted instead.
    ASSERT_TRUE(link.run_until([&] { return link.b.all<event::ChannelOpen>().size() == 4; }));
    auto config = [&](std::string_view label) {
        return *link.b.endpoint->channel(*link.b.opened(label));
    };
    EXPECT_TRUE(config("ZEL-CTL").ordered);
    // Labels are compared exactly: "ZEL-CTL" is open, and the lower-case name must not find it.
    EXPECT_FALSE(link.b.opened("zel-ctl"));
    EXPECT_FALSE(config("zel-bulk").ordered);
    EXPECT_EQ(config("chat").max_retransmits, 3);
    EXPECT_EQ(config("timed").max_packet_lifetime, Duration(1500ms));
    EXPECT_EQ(config("timed").protocol, "x");
    // Messages still flow on the unordered channel.
    ASSERT_TRUE(*link.a.endpoint->write_channel(*link.a.opened("zel-bulk"), true, Bytes{4}));
    ASSERT_TRUE(
        link.run_until([&] { return !data_on(link.b, *link.b.opened("zel-bulk")).empty(); }));
}

// Two connections on threads of their own at once, on the wall clock and
// a link that delivers at once: nothing of one association is shared with
// the other.
TEST(DataEndpoints, TwoConnectionsOnTwoThreadsRunApart) {
    using Wall = std::chrono::steady_clock;
    // One whole connection, driven by hand on the wall clock. It reports only through ok, which
    // the main thread reads after the join.
    auto run = [](std::uint8_t seed, bool& ok) {
        Peer a;
        Peer b;
        // Both threads use the same two addresses, so state shared by address across the process
        // would mix the connections up.
        a.address = *SocketAddr::parse("10.0.0.1:1000");
        b.address = *SocketAddr::parse("10.0.0.2:2000");
        a.endpoint = std::move(*make_endpoint({}, Wall::now()));
        b.endpoint = std::move(*make_endpoint({}, Wall::now()));
        for (auto* p : {&a, &b}) {
            (void)p->endpoint->add_local_candidate(
                {CandidateType::Host, p->address, p->address, "udp"});
        }
        ChannelConfig c;
        c.label = "zel-bulk";
        (void)a.endpoint->add_channel(c);
        // The pending offer is kept, because accept_answer needs it together with the answer.
        auto pending = a.endpoint->create_offer();
        auto answer = b.endpoint->accept_offer(*parse_offer((*pending)->text));
        (void)a.endpoint->accept_answer(**pending, *parse_answer(*answer));
        std::size_t sent_a = 0;
        std::size_t sent_b = 0;
        std::size_t got_a = 0;
        std::size_t got_b = 0;
        bool mismatch = false;
        // A stalled connection ends after 60 s with ok false instead of hanging the test.
        auto end = Wall::now() + std::chrono::seconds(60);
        while ((got_a < 8 || got_b < 8) && Wall::now() < end) {
            for (auto* from : {&a, &b}) {
                auto& to = from == &a ? b : a;
                // Drains one side until it has no output or names its next timeout. Packets go
                // straight into the other side, whose replies are collected on its own turn.
                for (;;) {
                    auto o = from->endpoint->poll_output();
                    if (!o) {
                        break;
                    }
                    if (auto* t = std::get_if<Transmit>(&*o)) {
                        (void)to.endpoint->handle_receive({t->source, t->destination, t->data},
                                                          Wall::now());
                    } else if (auto* e = std::get_if<Event>(&*o)) {
                        if (auto* open = std::get_if<event::ChannelOpen>(e)) {
                            // Only opens are stored, for the opened() lookups below. Data is
                            // compared and counted on the spot.
                            from->events.push_back(*open);
                        } else if (auto* d = std::get_if<event::ChannelData>(e)) {
                            // Both directions share the seed, but the two threads do not, so a
                            // message from the other connection shows as a mismatch.
                            mismatch = mismatch || d->data != pattern(262144, seed);
                            ++(from == &a ? got_a : got_b);
                        }
                    } else {
                        if (std::get<Timeout>(*o).at <= Wall::now()) {
                            (void)from->endpoint->handle_timeout(Wall::now());
                        }
                        break;
                    }
                }
            }
            auto ca = a.opened("zel-bulk");
            auto cb = b.opened("zel-bulk");
            if (ca && cb) {
                // A busy write leaves the count as it is and is tried again on the next pass.
                // Eight messages make 2 MiB each way.
                if (sent_a < 8 && *a.endpoint->write_channel(*ca, true, pattern(262144, seed))) {
                    ++sent_a;
                }
                if (sent_b < 8 && *b.endpoint->write_channel(*cb, true, pattern(262144, seed))) {
                    ++sent_b;
                }
            }
            (void)a.endpoint->handle_timeout(Wall::now());
            (void)b.endpoint->handle_timeout(Wall::now());
        }
        ok = got_a == 8 && got_b == 8 && !mismatch;
    };
    bool first = false;
    bool second = false;
    // std::ref is needed because std::thread copies its arguments. The flags outlive both threads,
    // which are joined before they are read.
    std::thread one(run, std::uint8_t{1}, std::ref(first));
    std::thread two(run, std::uint8_t{2}, std::ref(second));
    one.join();
    two.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace zel::rtc
