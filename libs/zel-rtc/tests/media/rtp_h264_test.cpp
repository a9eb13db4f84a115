#include "zel/rtc/rtp_h264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zel::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Instant t0() {
    return Instant{} + std::chrono::hours(1);
}

// An Annex B unit of NAL units of the given types and sizes.
Bytes make_unit(std::vector<std::pair<std::uint8_t, std::size_t>> nals, std::uint8_t fill) {
    Bytes out;
    for (auto [type, size] : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.push_back(static_cast<std::uint8_t>(0x60 | type));
        for (std::size_t i = 1; i < size; ++i) {
            out.push_back(static_cast<std::uint8_t>(fill + i * 7));
        }
    }
    return out;
}

Bytes keyframe(std::size_t idr_size, std::uint8_t fill = 1) {
    return make_unit({{7, 12}, {8, 4}, {5, idr_size}}, fill);
}
Bytes delta(std::size_t size, std::uint8_t fill = 2) {
    return make_unit({{1, size}}, fill);
}

struct Stream {
    H264Packetizer packetizer{H264PacketizerConfig{0x1234, 65530, 1000, 96, 1184}};
    H264Depacketizer depacketizer;
    std::uint64_t pts = 0;

    std::vector<Bytes> packets(const Bytes& unit) {
        std::vector<Bytes> out;
        packetizer.packetize(unit, pts, out);
        pts += 3000;
        return out;
    }
    void push(const Bytes& p, Instant now = t0()) {
        auto h = parse_rtp(p);
        ASSERT_TRUE(h);
        depacketizer.push(
            *h, std::span<const std::uint8_t>(p).subspan(h->payload_offset, h->payload_size), now);
    }
    std::vector<H264Unit> drain() {
        std::vector<H264Unit> out;
        while (auto u = depacketizer.pop()) {
            out.push_back(std::move(*u));
        }
        return out;
    }
};

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
    Bytes s = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 4, 5, 0, 0};
    auto nals = split_annex_b(s);
    ASSERT_EQ(nals.size(), 3u);
    EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x68, 3}));
    EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x65, 4, 5}));
    EXPECT_TRUE(split_annex_b(Bytes{1, 2, 3}).empty());
    EXPECT_TRUE(split_annex_b(Bytes{0, 0, 1}).empty());
    // 0 1 inside a NAL is no start code; an empty NAL between two codes is skipped.
    Bytes t = {0, 0, 1, 9, 0, 1, 7, 0, 0, 1, 0, 0, 1, 8};
    nals = split_annex_b(t);
    ASSERT_EQ(nals.size(), 2u);
    EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{9, 0, 1, 7}));
    EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{8}));
}

TEST(H264Packetizer, SingleNalsFragmentsMarkerSequenceAndTimestamp) {
    Stream s;
    s.pts = 90000;
    auto unit = make_unit({{7, 12}, {8, 4}, {5, 5000}}, 3);
    auto packets = s.packets(unit);
    // SPS, PPS alone; the 5000-byte IDR in ceil(4999 / 1170) = 5 fragments.
    ASSERT_EQ(packets.size(), 7u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto h = parse_rtp(packets[i]);
        ASSERT_TRUE(h);
        EXPECT_LE(packets[i].size(), 1184u);
        EXPECT_EQ(h->sequence, static_cast<std::uint16_t>(65530 + i));  // wraps past 65535
        EXPECT_EQ(h->timestamp, 91000u);
        EXPECT_EQ(h->ssrc, 0x1234u);
        EXPECT_EQ(h->payload_type, 96);
        EXPECT_EQ(h->marker, i + 1 == packets.size());
    }
    EXPECT_EQ(packets[0][12], 0x67);
    EXPECT_EQ(packets[1][12], 0x68);
    EXPECT_EQ(packets[2][12], 0x60 | 28);  // FU-A keeps NRI
    EXPECT_EQ(packets[2][13], 0x80 | 5);   // start
    EXPECT_EQ(packets[3][13], 5);          // middle
    EXPECT_EQ(packets[6][13], 0x40 | 5);   // end
}

TEST(H264Depacketizer, ReordersAndRebuildsUnits) {
    Stream s;
    std::vector<Bytes> units = {keyframe(4000),   delta(100),
                                delta(3000, 9),   delta(1184 - 12),
                                delta(1184 - 11), make_unit({{6, 20}, {1, 2500}}, 4)};
    std::vector<Bytes> all;
    for (const auto& u : units) {
        for (auto& p : s.packets(u)) {
            all.push_back(std::move(p));
        }
    }
    // Swap neighbours in blocks of three: every unit arrives out of order.
    std::mt19937 rng(3);
    for (std::size_t i = 0; i + 3 <= all.size(); i += 3) {
        std::shuffle(all.begin() + static_cast<std::ptrdiff_t>(i),
                     all.begin() + static_cast<std::ptrdiff_t>(i + 3), rng);
    }
    for (const auto& p : all) {
        s.push(p);
    }
    auto got = s.drain();
    ASSERT_EQ(got.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(got[i].data, units[i]) << i;
        EXPECT_EQ(got[i].keyframe, i == 0);
        EXPECT_EQ(got[i].rtp_timestamp, 1000u + 3000u * i);
    }
}

TEST(H264Depacketizer, MissingPacketIsAskedForAndCompletesWhenItComes) {
    Stream s;
    auto k = s.packets(keyframe(3000));
    auto d = s.packets(delta(3000));
    for (const auto& p : k) {
        s.push(p);
    }
    s.push(d[0]);
    s.push(d[2]);  // d[1] lost
    EXPECT_EQ(s.drain().size(), 1u);
    auto lost = parse_rtp(d[1])->sequence;
    auto now = t0();
    EXPECT_EQ(s.depacketizer.nack_due(now), std::vector<std::uint16_t>{lost});
    EXPECT_TRUE(s.depacketizer.nack_due(now + std::chrono::milliseconds(10)).empty());
    EXPECT_EQ(s.depacketizer.nack_due(now + std::chrono::milliseconds(100)),
              std::vector<std::uint16_t>{lost});
    s.push(d[1], now + std::chrono::milliseconds(150));
    auto got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, delta(3000));
    EXPECT_TRUE(s.depacketizer.nack_due(now + std::chrono::seconds(1)).empty());
    EXPECT_FALSE(s.depacketizer.take_keyframe_request(now));
}

TEST(H264Depacketizer, GivesUpOnALostPacketThenWaitsForAKeyframe) {
    Stream s;
    for (const auto& p : s.packets(keyframe(500))) {
        s.push(p);
    }
    auto lost = s.packets(delta(3000));
    s.push(lost[0]);
    s.push(lost[2]);
    auto after = s.packets(delta(300));  // depends on the lost one
    s.push(after[0]);
    EXPECT_EQ(s.drain().size(), 1u);
    s.depacketizer.handle_timeout(t0() + std::chrono::milliseconds(999));
    EXPECT_FALSE(s.depacketizer.take_keyframe_request(t0()));
    s.depacketizer.handle_timeout(t0() + std::chrono::seconds(1));
    EXPECT_TRUE(s.depacketizer.take_keyframe_request(t0() + std::chrono::seconds(1)));
    EXPECT_GE(s.depacketizer.units_dropped(), 1u);
    for (const auto& p : s.packets(delta(300))) {
        s.push(p, t0() + std::chrono::seconds(1));
    }
    EXPECT_TRUE(s.drain().empty());  // not decodable without the lost unit
    auto k = keyframe(2500, 5);
    for (const auto& p : s.packets(k)) {
        s.push(p, t0() + std::chrono::seconds(1));
    }
    auto got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, k);
    for (const auto& p : s.packets(delta(50))) {
        s.push(p, t0() + std::chrono::seconds(1));
    }
    EXPECT_EQ(s.drain().size(), 1u);
}

TEST(H264Depacketizer, UnitOverTheSizeBoundIsDropped) {
    H264DepacketizerConfig config;
    config.max_access_unit = 10000;
    Stream s;
    s.depacketizer = H264Depacketizer(config);
    auto fits = keyframe(10000 - 4 * 3 - 12 - 4);  // exactly 10000 bytes of Annex B
    ASSERT_EQ(fits.size(), 10000u);
    for (const auto& p : s.packets(fits)) {
        s.push(p);
    }
    ASSERT_EQ(s.drain().size(), 1u);
    for (const auto& p : s.packets(delta(9997))) {  // 10001 bytes
        s.push(p);
    }
    EXPECT_TRUE(s.drain().empty());
    EXPECT_TRUE(s.depacketizer.take_keyframe_request(t0()));
}

TEST(H264Depacketizer, MalformedPayloadsGiveNoUnit) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        {"FU-A middle without start", {0x7C, 0x05, 1, 2}},
        {"FU-A too short", {0x7C, 0x85}},
        {"STAP-A size past end", {0x78, 0x00, 0x20, 0x67}},
        {"STAP-A zero size", {0x78, 0x00, 0x00}},
        {"STAP-A odd trailing byte", {0x78, 0x00, 0x01, 0x67, 0x00}},
        {"reserved type 0", {0x00, 1, 2}},
        {"MTAP16", {0x1A, 1, 2, 3}},
        {"FU-B", {0x1D, 0x85, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        for (const auto& p : s.packets(keyframe(100))) {
            s.push(p);
        }
        ASSERT_EQ(s.drain().size(), 1u);
        // The broken packet, alone as a whole unit with the marker.
        Bytes p;
        write_rtp_header(p, true, 96, s.packetizer.next_sequence(), 4000, 0x1234);
        p.insert(p.end(), c.payload.begin(), c.payload.end());
        s.push(p);
        EXPECT_TRUE(s.drain().empty());
    }
}

TEST(RtpHeader, ParsesCsrcExtensionAndPaddingAndRefusesBrokenOnes) {
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<std::pair<std::size_t, std::size_t>> payload;  // offset, size
    };
    Bytes base = {0x80, 0xE0, 0x01, 0x02, 0, 0, 0, 9, 0, 0, 0, 7};
    auto with = [&](std::uint8_t first, Bytes tail) {
        Bytes b = base;
        b[0] = first;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Case cases[] = {
        {"plain", with(0x80, {1, 2, 3}), std::pair{12u, 3u}},
        {"two CSRCs", with(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 5}), std::pair{20u, 1u}},
        {"extension of one word", with(0x90, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9, 9}),
         std::pair{20u, 2u}},
        {"padding of 3", with(0xA0, {1, 2, 0, 0, 3}), std::pair{12u, 2u}},
        {"too short", Bytes(base.begin(), base.begin() + 11), std::nullopt},
        {"version 1", with(0x40, {1}), std::nullopt},
        {"CSRCs past end", with(0x8F, {1, 2, 3}), std::nullopt},
        {"extension past end", with(0x90, {0xBE, 0xDE, 0, 9, 1}), std::nullopt},
        {"padding of 0", with(0xA0, {1, 0}), std::nullopt},
        {"padding past payload", with(0xA0, {1, 9}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = parse_rtp(c.packet);
        ASSERT_EQ(h.has_value(), c.payload.has_value());
        if (h) {
            EXPECT_EQ(h->payload_offset, c.payload->first);
            EXPECT_EQ(h->payload_size, c.payload->second);
            EXPECT_TRUE(h->marker);
            EXPECT_EQ(h->payload_type, 0x60);
            EXPECT_EQ(h->sequence, 0x0102);
            EXPECT_EQ(h->timestamp, 9u);
            EXPECT_EQ(h->ssrc, 7u);
        }
    }
}

TEST(Demux, ClassifiesByFirstBytes) {
    EXPECT_EQ(classify_packet(Bytes{0x00, 0x01}), PacketClass::Stun);
    EXPECT_EQ(classify_packet(Bytes{22, 0xFE}), PacketClass::Dtls);
    EXPECT_EQ(classify_packet(Bytes{0x80, 96}), PacketClass::Rtp);
    EXPECT_EQ(classify_packet(Bytes{0x80, 0x80 | 96}), PacketClass::Rtp);
    EXPECT_EQ(classify_packet(Bytes{0x81, 200}), PacketClass::Rtcp);
    EXPECT_EQ(classify_packet(Bytes{0x81, 206}), PacketClass::Rtcp);
    EXPECT_EQ(classify_packet(Bytes{0x80}), PacketClass::Other);
    EXPECT_EQ(classify_packet(Bytes{64, 0}), PacketClass::Other);
    EXPECT_EQ(classify_packet(Bytes{}), PacketClass::Other);
}

}  // namespace
}  // namespace zel::rtc
