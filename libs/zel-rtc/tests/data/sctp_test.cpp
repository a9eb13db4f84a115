// Setting up an association over the process-wide usrsctp stack.

#include <gtest/gtest.h>

#include <climits>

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

}  // namespace
}  // namespace zel::rtc
