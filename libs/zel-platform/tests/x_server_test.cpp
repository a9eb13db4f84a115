// The test X server's own start: what a server that never came up says.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "required_peers.hpp"
#include "x_server.hpp"

namespace zel::testsupport {
namespace {

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Xvfb refuses an option it does not know and ends before it takes clients:
// each attempt shows its log, once.
TEST(XServerStart, AServerThatNeverCameUpShowsItsLogOncePerAttempt) {
    if (!zel::test::require_peers({missing_x_server(XServer::Kind::Xvfb)}))
        return;
    auto server = XServer::start({.extra_args = {"-no-such-option"}});
    ASSERT_FALSE(server);
    EXPECT_EQ(occurrences(server.error(), "Unrecognized option: -no-such-option"),
              static_cast<std::size_t>(XServer::start_attempts))
        << server.error();
    EXPECT_EQ(occurrences(server.error(), "não ficou pronto"),
              static_cast<std::size_t>(XServer::start_attempts))
        << server.error();
}

}  // namespace
}  // namespace zel::testsupport
