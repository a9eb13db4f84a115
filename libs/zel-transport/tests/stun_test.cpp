// The driver's STUN Binding messages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/transport/stun.hpp"

namespace zel::transport::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

const TransactionId kId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

struct Attr {
    std::uint16_t type;
    Bytes value;
};

// A message with padded attributes; `extra` bytes are appended after the
// length is computed.
Bytes message(std::uint16_t type, const std::vector<Attr>& attrs, Bytes extra = {},
              std::uint32_t cookie = kMagicCookie, const TransactionId& id = kId) {
    Bytes body;
    for (const auto& a : attrs) {
        body.push_back(static_cast<std::uint8_t>(a.type >> 8));
        body.push_back(static_cast<std::uint8_t>(a.type));
        body.push_back(static_cast<std::uint8_t>(a.value.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        while (body.size() % 4)
            body.push_back(0);
    }
    Bytes out{static_cast<std::uint8_t>(type >> 8),        static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
              static_cast<std::uint8_t>(cookie >> 24),     static_cast<std::uint8_t>(cookie >> 16),
              static_cast<std::uint8_t>(cookie >> 8),      static_cast<std::uint8_t>(cookie)};
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// XOR-MAPPED-ADDRESS of 192.0.2.1:32853.
const Bytes kXorV4{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
// MAPPED-ADDRESS of 198.51.100.7:4000.
const Bytes kMappedV4{0x00, 0x01, 0x0F, 0xA0, 198, 51, 100, 7};

rtc::SocketAddr addr(const char* text) {
    return *rtc::SocketAddr::parse(text);
}

TEST(StunBindingTest, RequestBytes) {
    const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0,  1,
                         2,    3,    4,    5,    6,    7,    8,    9,    10, 11};
    const auto request = build_stun_binding_request(kId);
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
    EXPECT_EQ(stun_binding_request_id(request), kId);
}

struct ResponseCase {
    const char* name;
    Bytes datagram;
    std::optional<const char*> mapped;
};

TEST(StunBindingTest, ReadsSuccessResponses) {
    const Bytes v6_xor = [] {
        // 2001:db8::7 port 5000, XORed with the cookie and kId.
        auto m = build_stun_binding_success(kId, addr("[2001:db8::7]:5000"));
        return Bytes(m.begin() + 24, m.end());
    }();
    const ResponseCase cases[] = {
        {"xor v4", message(0x0101, {{0x0020, kXorV4}}), "192.0.2.1:32853"},
        {"xor v6", message(0x0101, {{0x0020, v6_xor}}), "[2001:db8::7]:5000"},
        {"mapped alone", message(0x0101, {{0x0001, kMappedV4}}), "198.51.100.7:4000"},
        {"xor wins over an earlier mapped",
         message(0x0101, {{0x0001, kMappedV4}, {0x0020, kXorV4}}), "192.0.2.1:32853"},
        {"xor wins over a later mapped", message(0x0101, {{0x0020, kXorV4}, {0x0001, kMappedV4}}),
         "192.0.2.1:32853"},
        {"first xor decides",
         message(0x0101, {{0x0020, kXorV4}, {0x0020, {0x00, 0x03, 0, 0, 0, 0, 0, 0}}}),
         "192.0.2.1:32853"},
        {"unknown attributes skipped, odd lengths padded",
         message(0x0101, {{0x8022, {'z', 'e', 'l'}}, {0x0009, {}}, {0x0020, kXorV4}}),
         "192.0.2.1:32853"},
        {"later mapped replaces earlier",
         message(0x0101, {{0x0001, kMappedV4}, {0x0001, {0x00, 0x01, 0, 9, 10, 0, 0, 1}}}),
         "10.0.0.1:9"},
        {"a bad later mapped forgets the earlier",
         message(0x0101, {{0x0001, kMappedV4}, {0x0001, {0x00, 0x01, 0, 9}}}), std::nullopt},
        {"xor of family 3",
         message(0x0101, {{0x0001, kMappedV4}, {0x0020, {0, 3, 0, 0, 0, 0, 0, 0}}}), std::nullopt},
        {"xor v4 family with 20 bytes",
         message(0x0101, {{0x0001, kMappedV4}, {0x0020, Bytes(20, 0x00)}}), std::nullopt},
        {"xor of 3 bytes", message(0x0101, {{0x0020, {0, 1, 0}}}), std::nullopt},
        {"no attributes", message(0x0101, {}), std::nullopt},
        {"only unknown attributes", message(0x0101, {{0x8022, {'x'}}}), std::nullopt},
        {"binding error", message(0x0111, {{0x0020, kXorV4}}), std::nullopt},
        {"binding request", message(0x0001, {{0x0020, kXorV4}}), std::nullopt},
        {"top bits set", message(0xC101, {{0x0020, kXorV4}}), std::nullopt},
        {"wrong cookie", message(0x0101, {{0x0020, kXorV4}}, {}, 0x2112A443), std::nullopt},
        {"4 bytes past the length", message(0x0101, {{0x0020, kXorV4}}, {0, 0, 0, 0}),
         std::nullopt},
        {"short of 20 bytes", Bytes{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_stun_binding_response(c.datagram);
        if (!c.mapped) {
            EXPECT_FALSE(got) << c.name << ": " << got->mapped.to_string();
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->transaction_id, kId) << c.name;
        EXPECT_EQ(got->mapped, addr(*c.mapped)) << c.name;
    }
}

// The reader stands on the codec's framing but keeps rules of its own past
// it: where the two part, the reader's answer is the one the driver has
// always given.
TEST(StunBindingTest, ReaderAndCodecPartWhereTheReaderHasItsOwnRules) {
    std::vector<Attr> many(rtc::stun::kMaxAttributes + 1, Attr{0x8022, {'x'}});
    many.push_back({0x0020, kXorV4});
    auto bad_fingerprint = message(0x0101, {{0x0020, kXorV4}, {0x8028, {0, 0, 0, 0}}});
    auto runs_past = message(0x0101, {{0x0020, kXorV4}, {0x8022, {'x'}}});
    runs_past[20 + 12 + 3] = 9;  // the second attribute claims more than is left
    const struct {
        const char* name;
        Bytes datagram;
        bool codec_decodes;
        std::optional<const char*> mapped;
    } cases[] = {
        {"a bad FINGERPRINT after the xor", bad_fingerprint, false, "192.0.2.1:32853"},
        {"an attribute past the end after the xor", runs_past, false, "192.0.2.1:32853"},
        {"more attributes than the codec keeps", message(0x0101, many), false, "192.0.2.1:32853"},
        {"a short MESSAGE-INTEGRITY before the xor",
         message(0x0101, {{0x0008, {0, 0, 0, 0}}, {0x0020, kXorV4}}), false, "192.0.2.1:32853"},
        {"xor after MESSAGE-INTEGRITY", message(0x0101, {{0x0008, Bytes(20, 0)}, {0x0020, kXorV4}}),
         true, "192.0.2.1:32853"},
        {"a bad xor before a mapped",
         message(0x0101, {{0x0020, {0, 3, 0, 0, 0, 0, 0, 0}}, {0x0001, kMappedV4}}), true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtc::stun::decode(c.datagram).has_value(), c.codec_decodes) << c.name;
        const auto got = parse_stun_binding_response(c.datagram);
        ASSERT_EQ(got.has_value(), c.mapped.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->mapped, addr(*c.mapped)) << c.name;
        }
    }
}

TEST(StunBindingTest, RefusesBrokenLengths) {
    auto good = message(0x0101, {{0x0020, kXorV4}});
    ASSERT_TRUE(parse_stun_binding_response(good));

    auto not_multiple = good;  // length 13, with 13 bytes after the header
    not_multiple[3] = 13;
    not_multiple.push_back(0);
    EXPECT_FALSE(parse_stun_binding_response(not_multiple));

    auto truncated = good;  // the length covers the datagram, the attribute claims more
    truncated[20 + 3] = 12;
    EXPECT_FALSE(parse_stun_binding_response(truncated));

    auto cut = good;  // the datagram is shorter than its length field
    cut.pop_back();
    EXPECT_FALSE(parse_stun_binding_response(cut));
}

TEST(StunBindingTest, SuccessResponsesOfTheServerSide) {
    const TransactionId other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
    for (const auto& [text, size] : {std::pair{"127.0.0.1:40000", std::size_t{32}},
                                     {"[::1]:40000", std::size_t{44}},
                                     {"[2001:db8::1:2]:1", std::size_t{44}}}) {
        const auto response = build_stun_binding_success(other, addr(text));
        EXPECT_EQ(response.size(), size) << text;
        EXPECT_EQ(response[3], size - 20) << text;
        const auto got = parse_stun_binding_response(response);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, (BindingAnswer{other, addr(text)})) << text;
        // The IPv6 address is XORed with this response's own id.
        if (size == 44) {
            EXPECT_NE(stun_xor_mapped_address({response.data() + 24, 20}, kId), addr(text));
        }
    }
}

TEST(StunBindingTest, RequestIdOfTheServerSide) {
    auto request = build_stun_binding_request(kId);
    Bytes with_wrong_length(request.begin(), request.end());
    with_wrong_length[3] = 8;  // the length is not checked
    EXPECT_EQ(stun_binding_request_id(with_wrong_length), kId);
    EXPECT_FALSE(stun_binding_request_id(message(0x0101, {})));
    EXPECT_FALSE(stun_binding_request_id(message(0x0001, {}, {}, 0x2112A443)));
    EXPECT_FALSE(stun_binding_request_id(Bytes(request.begin(), request.begin() + 19)));
}

TEST(StunBindingTest, RetransmissionSchedule) {
    using std::chrono::milliseconds;
    milliseconds at{0};
    std::vector<milliseconds> sends;
    for (std::uint32_t attempts = 0; attempts < kMaxBindingSends;) {
        sends.push_back(at);
        at += binding_retransmit_delay(++attempts);
    }
    EXPECT_EQ(sends,
              (std::vector<milliseconds>{milliseconds(0), milliseconds(500), milliseconds(1500),
                                         milliseconds(3500), milliseconds(7500)}));
}

}  // namespace
}  // namespace zel::transport::stun
