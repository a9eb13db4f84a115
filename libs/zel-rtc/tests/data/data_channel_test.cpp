// The channel-establishment messages and the channel table over a recorded
// SCTP port.

#include <gtest/gtest.h>

#include "zel/rtc/data_channel.hpp"

namespace zel::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes open_bytes(std::uint8_t type, std::uint32_t reliability, std::string_view label,
                 std::string_view protocol = {}) {
    Bytes b{0x03, type, 0x01, 0x00};
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<std::uint8_t>(reliability >> s));
    }
    b.push_back(static_cast<std::uint8_t>(label.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(protocol.size()));
    b.insert(b.end(), label.begin(), label.end());
    b.insert(b.end(), protocol.begin(), protocol.end());
    return b;
}

TEST(Dcep, OpenCarriesTypeReliabilityLabelAndProtocol) {
    struct Case {
        std::uint8_t type;
        bool ordered;
        std::optional<std::uint16_t> retransmits;
        std::optional<std::chrono::milliseconds> lifetime;
    };
    const Case cases[] = {
        {0x00, true, {}, {}},
        {0x80, false, {}, {}},
        {0x01, true, 3, {}},
        {0x81, false, 3, {}},
        {0x02, true, {}, std::chrono::milliseconds(3)},
        {0x82, false, {}, std::chrono::milliseconds(3)},
    };
    for (const auto& c : cases) {
        auto m = parse_dcep(open_bytes(c.type, 3, "zel-bulk", "p"));
        ASSERT_TRUE(m) << int(c.type);
        const auto& o = std::get<DcepOpen>(*m);
        auto config = channel_config(o);
        EXPECT_EQ(config.label, "zel-bulk");
        EXPECT_EQ(config.protocol, "p");
        EXPECT_EQ(config.ordered, c.ordered) << int(c.type);
        EXPECT_EQ(config.max_retransmits, c.retransmits) << int(c.type);
        if (c.lifetime) {
            EXPECT_EQ(config.max_packet_lifetime, Duration(*c.lifetime));
        } else {
            EXPECT_FALSE(config.max_packet_lifetime);
        }
        // What we would send for that configuration reads back the same.
        EXPECT_EQ(encode_dcep(dcep_open(config)),
                  open_bytes(c.type, c.lifetime || c.retransmits ? 3 : 0, "zel-bulk", "p"));
    }
}

TEST(Dcep, MalformedMessagesAreRefused) {
    auto good = open_bytes(0x00, 0, "zel-ctl");
    auto longer = good;
    longer.push_back(0);
    auto cut = good;
    cut.pop_back();
    const std::pair<Bytes, DcepError> cases[] = {
        {{}, DcepError::Empty},
        {{0x01}, DcepError::UnknownType},
        {{0x03, 0x00, 0, 0}, DcepError::Truncated},
        {cut, DcepError::Truncated},
        {longer, DcepError::TrailingBytes},
        {{0x02, 0x00}, DcepError::TrailingBytes},
        {open_bytes(0x03, 0, "x"), DcepError::UnknownChannelType},
        // A label length that runs past the end.
        {Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 'a'}, DcepError::Truncated},
    };
    for (const auto& [bytes, error] : cases) {
        auto m = parse_dcep(bytes);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), error) << to_text(error);
    }
    EXPECT_TRUE(std::holds_alternative<DcepAck>(*parse_dcep(Bytes{0x02})));
}

struct Sent {
    std::uint16_t stream;
    std::uint32_t ppid;
    Bytes data;
    bool ordered;
};

struct RecordingPort : SctpPort {
    std::vector<Sent> sent;
    std::vector<std::uint16_t> resets;
    bool busy = false;
    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options) override {
        if (busy) {
            return false;
        }
        sent.push_back({stream, ppid, Bytes(data.begin(), data.end()), options.ordered});
        return true;
    }
    void reset_stream(std::uint16_t stream) override { resets.push_back(stream); }
};

struct Channels : ::testing::Test {
    RecordingPort port;
    DataChannels channels;
    std::vector<Event> events;
    void drain() {
        while (auto e = channels.poll_event()) {
            events.push_back(std::move(*e));
        }
    }
    void message(std::uint16_t stream, std::uint32_t ppid, Bytes data) {
        channels.handle_message(port, sctp_event::Message{stream, ppid, std::move(data)});
        drain();
    }
};

TEST_F(Channels, OursOpenOnTheirParityInOrderAndAreReliable) {
    channels.set_role(DtlsRole::Server);
    ChannelConfig ctl;
    ctl.label = "zel-ctl";
    ChannelConfig bulk;
    bulk.label = "zel-bulk";
    auto a = channels.add(ctl, nullptr);
    auto b = channels.add(bulk, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(channels.config(*a));  // not open before the association
    channels.association_up(port);
    drain();
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[0].stream, 1);
    EXPECT_EQ(port.sent[1].stream, 3);
    EXPECT_EQ(port.sent[0].ppid, ppid::dcep);
    EXPECT_EQ(port.sent[0].data, open_bytes(0x00, 0, "zel-ctl"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<event::ChannelOpen>(events[0]).label, "zel-ctl");
    EXPECT_EQ(std::get<event::ChannelOpen>(events[1]).label, "zel-bulk");
    EXPECT_EQ(channels.config(*b)->label, "zel-bulk");

    // Empty messages travel as one byte under their own identifiers.
    const std::pair<bool, Bytes> writes[] = {{true, {}}, {false, {}}, {true, {7}}, {false, {'a'}}};
    const std::uint32_t expected[] = {ppid::binary_empty, ppid::string_empty, ppid::binary,
                                      ppid::string};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(*channels.write(port, *a, writes[i].first, writes[i].second));
        EXPECT_EQ(port.sent.back().ppid, expected[i]);
        EXPECT_EQ(port.sent.back().data.size(), 1u);
        EXPECT_TRUE(port.sent.back().ordered);
    }
    port.busy = true;
    EXPECT_FALSE(*channels.write(port, *a, true, Bytes{1}));
}

TEST_F(Channels, PeerOpenIsAcknowledgedAndItsMessagesKeepTheirKind) {
    channels.set_role(DtlsRole::Client);
    channels.association_up(port);
    message(1, ppid::dcep, open_bytes(0x00, 0, "zel-ctl"));
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].data, Bytes{0x02});
    ASSERT_EQ(events.size(), 1u);
    auto id = std::get<event::ChannelOpen>(events[0]).id;
    EXPECT_TRUE(channels.config(id)->ordered);

    const std::tuple<std::uint32_t, Bytes, bool, Bytes> cases[] = {
        {ppid::string, {'h', 'i'}, false, {'h', 'i'}},
        {ppid::binary, {1, 2}, true, {1, 2}},
        {ppid::string_empty, {0}, false, {}},
        {ppid::binary_empty, {0}, true, {}},
    };
    for (const auto& [p, in, binary, out] : cases) {
        events.clear();
        message(1, p, in);
        ASSERT_EQ(events.size(), 1u) << p;
        const auto& d = std::get<event::ChannelData>(events[0]);
        EXPECT_EQ(d.id, id);
        EXPECT_EQ(d.binary, binary);
        EXPECT_EQ(d.data, out);
    }
    events.clear();
    message(1, 99, {1});            // an unknown payload identifier
    message(5, ppid::binary, {1});  // a stream without a channel
    EXPECT_TRUE(events.empty());
}

TEST_F(Channels, BadOpensAreRefusedByResettingTheirStream) {
    channels.set_role(DtlsRole::Client);
    channels.association_up(port);
    message(1, ppid::dcep, {0x03, 0x00});                    // truncated
    message(3, ppid::dcep, open_bytes(0x07, 0, "zel-ctl"));  // unknown type
    message(4, ppid::dcep, open_bytes(0x00, 0, "zel-ctl"));  // our parity
    EXPECT_EQ(port.resets, (std::vector<std::uint16_t>{1, 3, 4}));
    EXPECT_TRUE(events.empty());
    // A second open on a stream in use changes nothing.
    message(5, ppid::dcep, open_bytes(0x00, 0, "zel-ctl"));
    message(5, ppid::dcep, open_bytes(0x80, 0, "chat"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(channels.config(std::get<event::ChannelOpen>(events[0]).id)->ordered);
    EXPECT_EQ(channels.open_count(), 1u);
}

TEST_F(Channels, ManyOpensStayWithinTheChannelLimit) {
    DataChannels small(DataChannelLimits{.max_channels = 4, .streams = 1024, .max_events = 16});
    small.set_role(DtlsRole::Client);
    small.association_up(port);
    for (std::uint16_t s = 1; s < 1000; s += 2) {
        small.handle_message(port, {s, ppid::dcep, open_bytes(0x00, 0, "x")});
    }
    EXPECT_EQ(small.open_count(), 4u);
    EXPECT_EQ(port.resets.size(), 500u - 4u);
}

TEST_F(Channels, CloseResetsBothWaysAndFreesTheStreamAfterwards) {
    channels.set_role(DtlsRole::Client);
    channels.association_up(port);
    message(1, ppid::dcep, open_bytes(0x00, 0, "zel-ctl"));
    auto id = std::get<event::ChannelOpen>(events[0]).id;
    events.clear();

    // The peer closes: we report the channel closed (SCTP resets our side
    // with its answer, not asked for again here).
    std::uint16_t one[] = {1};
    channels.handle_incoming_reset(port, one);
    drain();
    EXPECT_TRUE(port.resets.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::ChannelClose>(events[0]).id, id);
    EXPECT_FALSE(channels.config(id));
    EXPECT_EQ(channels.write(port, id, true, Bytes{1}).error().kind, ErrorKind::InvalidState);
    events.clear();
    message(1, ppid::binary, {1});  // late data: dropped
    EXPECT_TRUE(events.empty());
    // Reset done both ways: the stream takes a new channel.
    channels.handle_outgoing_reset(port, one);
    message(1, ppid::dcep, open_bytes(0x00, 0, "zel-ctl"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ChannelOpen>(events[0]));

    // Our own close, then the association going down closes the rest.
    auto again = std::get<event::ChannelOpen>(events[0]).id;
    events.clear();
    ASSERT_TRUE(channels.close(port, again));
    drain();
    EXPECT_EQ(port.resets.back(), 1);
    ASSERT_EQ(events.size(), 1u);
    message(3, ppid::dcep, open_bytes(0x00, 0, "zel-bulk"));
    events.clear();
    channels.association_down();
    drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ChannelClose>(events[0]));
}

// The peer may open its stream again once its own side is reset, before
// ours is: the open and what follows wait for our reset, then open in order;
// a peer that sends more than is held meanwhile sees the channel refused.
TEST_F(Channels, OpenWhileOurResetRunsWaitsForItThenOpens) {
    struct Case {
        const char* name;
        std::size_t behind;  // bytes sent behind the open
        bool opens;
    };
    for (const Case& c : {Case{"waits", 100, true}, Case{"more than is held", 4000, false}}) {
        SCOPED_TRACE(c.name);
        RecordingPort p;
        DataChannels dc(DataChannelLimits{
            .max_channels = 8, .streams = 64, .max_events = 64, .max_reopen_bytes = 2048});
        dc.set_role(DtlsRole::Client);
        dc.association_up(p);
        dc.handle_message(p, {1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk")});
        std::uint16_t one[] = {1};
        dc.handle_incoming_reset(p, one);  // the peer closed; our reset runs
        while (dc.poll_event()) {
        }
        const auto sent = p.sent.size();
        dc.handle_message(p, {1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk")});
        dc.handle_message(p, {1, ppid::binary, Bytes(c.behind, 7)});
        dc.handle_message(p, {1, ppid::binary, Bytes{8}});
        EXPECT_FALSE(dc.poll_event());
        EXPECT_EQ(p.sent.size(), sent);  // no answer yet
        dc.handle_outgoing_reset(p, one);
        std::vector<Event> got;
        while (auto e = dc.poll_event()) {
            got.push_back(std::move(*e));
        }
        if (c.opens) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(std::get<event::ChannelOpen>(got[0]).label, "zel-bulk");
            EXPECT_EQ(std::get<event::ChannelData>(got[1]).data, Bytes(c.behind, 7));
            EXPECT_EQ(std::get<event::ChannelData>(got[2]).data, Bytes{8});
            ASSERT_EQ(p.sent.size(), sent + 1);
            EXPECT_EQ(p.sent.back().data, Bytes{0x02});
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(p.resets, (std::vector<std::uint16_t>{1}));  // closed on the peer
        }
    }
}

// What a channel opened again sent while our reset ran reaches the owner
// whole and in order as the owner drains its events, counted among them
// (the endpoint takes nothing more from SCTP while they wait), however many
// small messages it was; what arrives meanwhile, and the peer's close, come
// after it.
TEST_F(Channels, WhatWaitedForOurResetReachesTheOwnerAsItDrains) {
    channels.set_role(DtlsRole::Client);
    channels.association_up(port);
    message(1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk"));
    std::uint16_t one[] = {1};
    channels.handle_incoming_reset(port, one);  // the peer closed; our reset runs
    drain();
    events.clear();
    constexpr std::size_t kWaiting = 10000;  // about 650 kB as SCTP counts them
    auto bytes = [](std::size_t k) {
        return Bytes{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
    };
    channels.handle_message(port, {1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk")});
    for (std::size_t k = 0; k < kWaiting; ++k) {
        channels.handle_message(port, {1, ppid::binary, bytes(k)});
    }
    EXPECT_FALSE(channels.poll_event());
    channels.handle_outgoing_reset(port, one);
    EXPECT_EQ(channels.pending_events(), kWaiting + 1);
    for (std::size_t k = 0; k < kWaiting / 2; ++k) {
        auto e = channels.poll_event();
        ASSERT_TRUE(e);
        events.push_back(std::move(*e));
    }
    channels.handle_message(port, {1, ppid::binary, bytes(kWaiting)});
    for (std::size_t k = 0; k < 10 && channels.pending_events() > 0; ++k) {
        drain();
    }
    channels.handle_incoming_reset(port, one);
    drain();
    ASSERT_EQ(events.size(), kWaiting + 3);
    const auto id = std::get<event::ChannelOpen>(events[0]).id;
    for (std::size_t k = 0; k <= kWaiting; ++k) {
        const auto* d = std::get_if<event::ChannelData>(&events[k + 1]);
        ASSERT_TRUE(d) << k;
        EXPECT_EQ(d->id, id);
        ASSERT_EQ(d->data, bytes(k));
    }
    EXPECT_EQ(std::get<event::ChannelClose>(events.back()).id, id);
}

// However far beyond its bound of events the owner lets things wait, none is
// lost: a reset of another stream while a reopened channel's messages wait
// to be replayed, or messages handed in while the owner takes nothing, all
// reach the owner in order as it drains, the close last.
TEST_F(Channels, NothingWaitingIsLostBeyondTheEventBound) {
    struct Case {
        const char* name;
        bool reopened;  // the messages waited for our reset of their stream
    };
    for (const Case& c : {Case{"handed in", false}, Case{"replayed by a reset", true}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kBound = 16;
        constexpr std::size_t kWaiting = 100;
        RecordingPort p;
        DataChannels dc(DataChannelLimits{.max_channels = 8, .streams = 64, .max_events = kBound});
        dc.set_role(DtlsRole::Client);
        dc.association_up(p);
        dc.handle_message(p, {3, ppid::dcep, open_bytes(0x00, 0, "zel-ctl")});
        dc.handle_message(p, {1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk")});
        std::uint16_t one[] = {1};
        std::uint16_t three[] = {3};
        if (c.reopened) {
            dc.handle_incoming_reset(p, one);  // the peer closed; our reset runs
            dc.handle_message(p, {1, ppid::dcep, open_bytes(0x00, 0, "zel-bulk")});
        }
        std::vector<Event> got;
        while (auto e = dc.poll_event()) {
            got.push_back(std::move(*e));
        }
        const auto ctl = std::get<event::ChannelOpen>(got[0]).id;
        got.clear();
        for (std::size_t k = 0; k < kWaiting; ++k) {
            dc.handle_message(p, {1, ppid::binary, Bytes{static_cast<std::uint8_t>(k)}});
        }
        if (c.reopened) {
            dc.handle_outgoing_reset(p, one);  // the reopened channel's messages wait
        }
        dc.handle_incoming_reset(p, three);  // the peer closes zel-ctl meanwhile
        while (auto e = dc.poll_event()) {
            got.push_back(std::move(*e));
        }
        std::size_t data = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (const auto* d = std::get_if<event::ChannelData>(&got[i])) {
                ASSERT_EQ(d->data, Bytes{static_cast<std::uint8_t>(data)}) << i;
                ++data;
            }
        }
        EXPECT_EQ(data, kWaiting);
        ASSERT_FALSE(got.empty());
        const auto* closed = std::get_if<event::ChannelClose>(&got.back());
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->id, ctl);
    }
}

// The bound on what reopened channels send before our resets are done is
// one for all of them: a peer that reopens many streams at once holds no
// more than it, and the channel that goes beyond is refused.
TEST_F(Channels, ChannelsOpenedAgainShareOneBound) {
    RecordingPort p;
    DataChannels dc(DataChannelLimits{
        .max_channels = 8, .streams = 64, .max_events = 64, .max_reopen_bytes = 4096});
    dc.set_role(DtlsRole::Client);
    dc.association_up(p);
    std::uint16_t streams[] = {1, 3, 5};
    for (auto s : streams) {
        dc.handle_message(p, {s, ppid::dcep, open_bytes(0x00, 0, "x")});
    }
    dc.handle_incoming_reset(p, streams);
    while (dc.poll_event()) {
    }
    p.resets.clear();
    for (auto s : streams) {  // 1,500 bytes each: the third goes beyond
        dc.handle_message(p, {s, ppid::dcep, open_bytes(0x00, 0, "x")});
        dc.handle_message(p, {s, ppid::binary, Bytes(1400, static_cast<std::uint8_t>(s))});
    }
    dc.handle_outgoing_reset(p, streams);
    std::vector<Event> got;
    while (auto e = dc.poll_event()) {
        got.push_back(std::move(*e));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::get<event::ChannelData>(got[1]).data, Bytes(1400, 1));
    EXPECT_EQ(std::get<event::ChannelData>(got[3]).data, Bytes(1400, 3));
    EXPECT_EQ(p.resets, std::vector<std::uint16_t>{5});  // closed on the peer
    EXPECT_EQ(dc.open_count(), 2u);
}

}  // namespace
}  // namespace zel::rtc
