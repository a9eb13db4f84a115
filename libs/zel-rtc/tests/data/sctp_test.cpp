// Setting up an association over the process-wide usrsctp stack.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "../../src/sctp_checksum.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc {
namespace {

// A refused set-up returns its error and leaves the stack usable: the
// half-built association is torn down without the lock held (it used to
// deadlock here), and a size usrsctp cannot take is refused, not narrowed.
TEST(SctpAssociation, RefusedSetUpReturnsItsErrorAndLeavesTheStackUsable) {
    constexpr auto kAboveInt = static_cast<std::size_t>(INT_MAX) + 1;
    struct Case {
        const char* name;
        std::size_t send_buffer;
        std::size_t receive_buffer;
        const char* detail_start;
    };
    const Case cases[] = {
        {"send buffer above int", kAboveInt, 1048576, "buffers: tamanho acima de 2147483647"},
        {"receive buffer above int", 1048576, kAboveInt << 1, "buffers: tamanho acima de"},
        // Refused by usrsctp itself, after the socket was made.
        {"buffer the stack refuses", 0, 1048576, "buffers: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SctpConfig config;
        config.send_buffer = c.send_buffer;
        config.receive_buffer = c.receive_buffer;
        auto refused = SctpAssociation::create(config);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ErrorKind::Sctp);
        EXPECT_TRUE(refused.error().detail.starts_with(c.detail_start)) << refused.error().detail;

        auto fine = SctpAssociation::create(SctpConfig{});
        ASSERT_TRUE(fine.has_value()) << fine.error().detail;
        ASSERT_TRUE((*fine)->connect(Instant{}).has_value());
        EXPECT_TRUE((*fine)->poll_transmit().has_value());  // its INIT
    }
}

// Bit by bit, straight from the definition (reflected 0x1EDC6F41).
std::uint32_t crc32c_bitwise(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xffffffffU;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0x82f63b78U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// usrsctp leaves the checksum to us; a wrong one makes every peer that checks
// it (browsers do) drop every packet.
TEST(SctpChecksum, MatchesTheDefinitionAtEveryLengthAndFillsOutgoingPackets) {
    const std::vector<std::uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(detail::sctp_crc32c(check), 0xe3069283U);
    std::mt19937 rng(3);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1200u, 1201u}) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        EXPECT_EQ(detail::sctp_crc32c(data), crc32c_bitwise(data)) << n;
    }

    auto a = SctpAssociation::create(SctpConfig{});
    ASSERT_TRUE(a.has_value()) << a.error().detail;
    ASSERT_TRUE((*a)->connect(Instant{}).has_value());
    auto init = (*a)->poll_transmit();
    ASSERT_TRUE(init.has_value());
    ASSERT_GE(init->size(), 12u);
    std::uint32_t stored = 0;
    std::memcpy(&stored, init->data() + 8, 4);
    std::memset(init->data() + 8, 0, 4);
    EXPECT_EQ(stored, crc32c_bitwise(*init));
}

}  // namespace
}  // namespace zel::rtc
