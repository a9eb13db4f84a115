#include "zel/identity/device/https_origin.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <string>

namespace zel::identity {
namespace {

struct OriginCase {
    std::string input;
    std::string expected;  // empty: refused
};

class CanonicalHttpsOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(CanonicalHttpsOrigin, AcceptsOrRefuses) {
    const auto& c = GetParam();
    const auto result = canonical_https_origin(c.input);
    if (c.expected.empty()) {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error(), PairingError::of(PairingErrorKind::InvalidAudience));
        EXPECT_EQ(to_text(result.error()), "audiência inválida");
    } else {
        ASSERT_TRUE(result.has_value()) << debug_text(result.error());
        EXPECT_EQ(*result, c.expected);
    }
}

std::string labels_host(std::size_t total) {
    // Labels of 63 letters joined by dots, the last one cut to fit.
    std::string host;
    while (host.size() < total) {
        if (!host.empty())
            host += '.';
        host += std::string(std::min<std::size_t>(63, total - host.size()), 'a');
    }
    return host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalHttpsOrigin,
    ::testing::Values(
        OriginCase{"HTTPS://Agent.Example.COM/", "https://agent.example.com"},
        OriginCase{"https://agent.example.com", "https://agent.example.com"},
        OriginCase{"https://agent.example.com:443", "https://agent.example.com"},
        OriginCase{"https://agent.example.com:8443/", "https://agent.example.com:8443"},
        OriginCase{"https://agent.example.com:65535", "https://agent.example.com:65535"},
        OriginCase{"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        OriginCase{"https://localhost", "https://localhost"},
        OriginCase{"https://a-b.c", "https://a-b.c"},
        OriginCase{"https://" + labels_host(253), "https://" + labels_host(253)},
        OriginCase{"https://" + std::string(63, 'x') + ".com",
                   "https://" + std::string(63, 'x') + ".com"},
        // Refused.
        OriginCase{"https://", ""}, OriginCase{"https:///", ""},
        OriginCase{"http://agent.example.com", ""}, OriginCase{"wss://agent.example.com", ""},
        OriginCase{"https://agent.example.com//", ""},
        OriginCase{"https://agent.example.com/app", ""},
        OriginCase{"https://agent.example.com?x=1", ""},
        OriginCase{"https://user@agent.example.com", ""}, OriginCase{"https://[::1]", ""},
        OriginCase{"https://[::1]:443", ""}, OriginCase{"https://agent_x.example.com", ""},
        OriginCase{"https://-agent.example.com", ""}, OriginCase{"https://agent-.example.com", ""},
        OriginCase{"https://agent..example.com", ""}, OriginCase{"https://agent.example.com.", ""},
        OriginCase{"https://.example.com", ""}, OriginCase{"https://agent.example.com:", ""},
        OriginCase{"https://agent.example.com:0", ""},
        OriginCase{"https://agent.example.com:0443", ""},
        OriginCase{"https://agent.example.com:65536", ""},
        OriginCase{"https://agent.example.com:99999999999999999999", ""},
        OriginCase{"https://agent.example.com:+443", ""},
        OriginCase{"https://agênt.example.com", ""}, OriginCase{" https://agent.example.com", ""},
        OriginCase{"https://" + labels_host(254), ""},
        OriginCase{"https://" + std::string(64, 'x') + ".com", ""}),
    [](const auto& info) {
        const std::string_view text = info.param.input;
        std::string name = info.param.expected.empty() ? "refused_" : "accepted_";
        return name + test::case_name(text);
    });

}  // namespace
}  // namespace zel::identity
