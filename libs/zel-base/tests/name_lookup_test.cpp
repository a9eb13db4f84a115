// What is answered without a lookup; the lookups themselves run against a
// name server of the tests' own (zel-agent-net's SlowNameServer).
#include "zel/base/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zel::base {
namespace {

namespace asio = boost::asio;

TEST(KnownAddresses, LiteralsAndLocalhostNeedNoLookup) {
    const auto v4 = asio::ip::make_address("198.51.100.7");
    const auto v6 = asio::ip::make_address("2001:db8::7");
    const std::vector<asio::ip::address> loopback = {asio::ip::make_address("127.0.0.1"),
                                                     asio::ip::make_address("::1")};
    const struct {
        const char* host;
        std::optional<std::vector<asio::ip::address>> known;
    } cases[] = {
        {"198.51.100.7", std::vector{v4}},
        {"2001:db8::7", std::vector{v6}},
        {"[2001:db8::7]", std::vector{v6}},
        {"localhost", loopback},
        {"LocalHost.", loopback},
        {"localhost.example", std::nullopt},
        {"my-localhost", std::nullopt},
        {"198.51.100.7.nip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(known_addresses(c.host), c.known) << c.host;
}

// A known address comes back without any process, and a name that cannot
// be an argument is refused before one is started.
TEST(LookupName, KnownAtOnceAndANulNeverReachesAProcess) {
    asio::io_context io;
    std::optional<std::expected<std::vector<asio::ip::address>, NameLookupError>> literal, nul;
    asio::co_spawn(io, lookup_name("127.0.0.1"), [&](std::exception_ptr, auto r) { literal = r; });
    asio::co_spawn(io, lookup_name(std::string("a\0b", 3)), [&](std::exception_ptr, auto r) { nul = r; });
    io.run();
    ASSERT_TRUE(literal && *literal);
    EXPECT_EQ(**literal, std::vector{asio::ip::make_address("127.0.0.1")});
    ASSERT_TRUE(nul && !*nul);
    EXPECT_EQ(nul->error().kind, NameLookupErrorKind::NotFound);
    EXPECT_EQ(name_lookups_running(), 0u);
}

}  // namespace
}  // namespace zel::base
