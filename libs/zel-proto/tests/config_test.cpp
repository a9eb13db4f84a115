#include "zel/proto/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zel::proto {
namespace {

const std::string kServers =
    R"("servers":{"agent_api":"https://api.example.com","auth_api":"https://auth.example.com",)"
    R"("signaling":"wss://sig.example.com/ws"})";
const std::string kTrust = R"("trust":{"authz_root_public_key":"AAAA"})";

// A valid file with `extra` members added after the two required ones.
std::string with(const std::string& extra) {
    return "{" + kServers + "," + kTrust + extra + "}";
}

TEST(ConfigDefaults, AMinimalFileTakesEveryDefault) {
    auto c = parse_config(with(""));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->servers.agent_api.serialization(), "https://api.example.com/");
    EXPECT_EQ(c->servers.signaling.serialization(), "wss://sig.example.com/ws");
    EXPECT_EQ(c->trust.authz_root_public_key, "AAAA");
    EXPECT_FALSE(c->data_dir);
    EXPECT_FALSE(c->policy.allow_unattended);
    EXPECT_EQ(c->policy.consent_timeout_secs, 60u);
    EXPECT_FALSE(c->policy.allowed_permissions);
    EXPECT_EQ(c->policy.max_renew_supervised_secs, 1800u);
    EXPECT_EQ(c->policy.max_renew_unattended_secs, 300u);
    EXPECT_TRUE(c->network.host_ips.empty());
    EXPECT_TRUE(c->network.ice_servers.empty());
    EXPECT_EQ(c->video.bitrate_bps, 4000000u);
    EXPECT_EQ(c->video.max_fps, 30.0f);
    EXPECT_EQ(c->video.monitor, 0u);
}

TEST(ConfigDefaults, DefaultsApplyInsideAnExplicitRecord) {
    auto c = parse_config(with(R"(,"policy":{"consent_timeout_secs":30},"video":{"monitor":2},)"
                               R"("network":{"host_ips":["10.0.0.5","fe80::1"]},"data_dir":null)"));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->policy.consent_timeout_secs, 30u);
    EXPECT_FALSE(c->policy.allow_unattended);
    EXPECT_FALSE(c->policy.allowed_permissions);
    EXPECT_EQ(c->policy.max_renew_supervised_secs, 1800u);
    EXPECT_EQ(c->policy.max_renew_unattended_secs, 300u);
    EXPECT_EQ(c->video.monitor, 2u);
    EXPECT_EQ(c->video.bitrate_bps, 4000000u);
    EXPECT_EQ(c->video.max_fps, 30.0f);
    ASSERT_EQ(c->network.host_ips.size(), 2u);
    EXPECT_EQ(c->network.host_ips[1].to_string(), "fe80::1");
    EXPECT_TRUE(c->network.ice_servers.empty());
    EXPECT_FALSE(c->data_dir);

    auto empty = parse_config(with(R"(,"policy":{})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->policy.consent_timeout_secs, 60u);
}

TEST(ConfigValues, ListsNumbersAndSecretsAreHeldAsRead) {
    auto c = parse_config(with(
        R"(,"data_dir":"D:\\kesto","policy":{"allow_unattended":true,"allowed_permissions":[],)"
        R"("max_renew_supervised_secs":18446744073709551615},"video":{"max_fps":1e39,)"
        R"("bitrate_bps":4294967295},"network":{"ice_servers":[{"urls":["turn:t.example:3478",)"
        R"("stun:s.example"],"username":"u","credential":"hunter2"},{"urls":[],"credential":null}]})"));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(*c->data_dir, "D:\\kesto");
    EXPECT_TRUE(c->policy.allow_unattended);
    ASSERT_TRUE(c->policy.allowed_permissions);
    EXPECT_TRUE(c->policy.allowed_permissions->empty());
    EXPECT_EQ(c->policy.max_renew_supervised_secs, UINT64_MAX);
    EXPECT_TRUE(std::isinf(c->video.max_fps) && c->video.max_fps > 0);
    EXPECT_EQ(c->video.bitrate_bps, 4294967295u);
    ASSERT_EQ(c->network.ice_servers.size(), 2u);
    const auto& s = c->network.ice_servers[0];
    EXPECT_EQ(s.urls.size(), 2u);
    EXPECT_EQ(*s.username, "u");
    EXPECT_EQ(s.credential->expose(), "hunter2");
    EXPECT_EQ(debug_form(s).find("hunter2"), std::string::npos);
    EXPECT_NE(debug_form(s).find("[REDIGIDO]"), std::string::npos);
    EXPECT_FALSE(c->network.ice_servers[1].credential);

    auto neg = parse_config(with(R"(,"video":{"max_fps":-5})"));
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->video.max_fps, -5.0f);
}

struct Refusal {
    const char* name;
    std::string input;
    std::string text;  // without the position
    int line;
    int column;
};

// Column of the last byte of the first `anchor` in a one-line input.
int col(const std::string& input, const std::string& anchor) {
    const auto at = input.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    return static_cast<int>(at + anchor.size());
}

Refusal on_line(const char* name, std::string input, std::string text, const std::string& anchor) {
    const int c = col(input, anchor);
    return {name, std::move(input), std::move(text), 1, c};
}

std::vector<Refusal> refusals() {
    const std::string decl = "one of `servers`, `trust`, `data_dir`, `policy`, `network`, `video`";
    std::vector<Refusal> r;
    r.push_back({"empty", "", "EOF while parsing a value", 1, 0});
    r.push_back({"bom", "\xEF\xBB\xBF{}", "expected value", 1, 1});
    r.push_back({"missing servers", "{}", "missing field `servers`", 1, 2});
    r.push_back(on_line("missing trust", "{" + kServers + "}", "missing field `trust`",
                        "{" + kServers + "}"));
    r.push_back({"missing trust key", "{" + kServers + ",\"trust\":{}}",
                 "missing field `authz_root_public_key`", 1,
                 static_cast<int>(kServers.size() + 12)});
    r.push_back(on_line("capital Servers", R"({"Servers":{}})",
                        "unknown field `Servers`, expected " + decl, R"({"Servers")"));
    {
        const std::string in = with(R"(,"video":{},"video":{})");
        const int c = col(in, R"("video":{},"video")");
        r.push_back({"video twice", in, "duplicate field `video`", 1, c});
    }
    r.push_back(on_line("undeclared before its value", with(R"(,"extra":[[[[)"),
                        "unknown field `extra`, expected " + decl, R"("extra")"));
    r.push_back(on_line("trust undeclared", R"({"trust":{"k":1}})",
                        "unknown field `k`, expected `authz_root_public_key`", R"("k")"));
    r.push_back(on_line("network undeclared", with(R"(,"network":{"x":1})"),
                        "unknown field `x`, expected `host_ips` or `ice_servers`", R"("x")"));
    r.push_back(on_line("policy null", with(R"(,"policy":null)"),
                        "invalid type: null, expected struct LocalPolicy", R"("policy":null)"));
    r.push_back(on_line("network string", with(R"(,"network":"x")"),
                        "invalid type: string \"x\", expected struct Network", R"("network":"x")"));
    r.push_back(on_line("video true", with(R"(,"video":true)"),
                        "invalid type: boolean `true`, expected struct Video", R"("video":true)"));
    r.push_back(on_line("positional form refused", R"({"servers":["https://a"]})",
                        "invalid type: sequence, expected struct Servers", R"({"servers":)"));
    r.push_back(on_line("bitrate too large", with(R"(,"video":{"bitrate_bps":4294967296})"),
                        "invalid value: integer `4294967296`, expected u32", "4294967296"));
    r.push_back(on_line("bitrate float", with(R"(,"video":{"bitrate_bps":4000000.0})"),
                        "invalid type: floating point `4000000.0`, expected u32", "4000000.0"));
    r.push_back(on_line("timeout negative", with(R"(,"policy":{"consent_timeout_secs":-1})"),
                        "invalid value: integer `-1`, expected u64", ":-1"));
    r.push_back(on_line("timeout 60.0", with(R"(,"policy":{"consent_timeout_secs":60.0})"),
                        "invalid type: floating point `60.0`, expected u64", "60.0"));
    r.push_back(on_line("timeout 6e1", with(R"(,"policy":{"consent_timeout_secs":6e1})"),
                        "invalid type: floating point `60.0`, expected u64", "6e1"));
    r.push_back(on_line("timeout string", with(R"(,"policy":{"consent_timeout_secs":"60"})"),
                        "invalid type: string \"60\", expected u64", R"(:"60")"));
    r.push_back(on_line("monitor null", with(R"(,"video":{"monitor":null})"),
                        "invalid type: null, expected u64", R"("monitor":null)"));
    r.push_back(on_line("max_fps string", with(R"(,"video":{"max_fps":"30"})"),
                        "invalid type: string \"30\", expected f32", R"(:"30")"));
    r.push_back(on_line("unattended as 1", with(R"(,"policy":{"allow_unattended":1})"),
                        "invalid type: integer `1`, expected a boolean", R"(:1)"));
    r.push_back(on_line("permissions as string", with(R"(,"policy":{"allowed_permissions":"m"})"),
                        "invalid type: string \"m\", expected a sequence", R"(:"m")"));
    r.push_back(on_line("permission item number",
                        with(R"(,"policy":{"allowed_permissions":["m",7]})"),
                        "invalid type: integer `7`, expected a string", R"(,7)"));
    r.push_back(
        on_line("urls as one string", with(R"(,"network":{"ice_servers":[{"urls":"stun:host"}]})"),
                "invalid type: string \"stun:host\", expected a sequence", R"("stun:host")"));
    r.push_back(on_line("ice server missing urls", with(R"(,"network":{"ice_servers":[{}]})"),
                        "missing field `urls`", R"([{})"));
    r.push_back(on_line("data_dir number", with(R"(,"data_dir":5)"),
                        "invalid type: integer `5`, expected path string", R"(:5)"));
    // A NUL would cut every file call's path short: a folder other than the
    // one written, and a raw NUL in `status`.
    r.push_back(on_line("data_dir with NUL", with(R"(,"data_dir":"/var/lib/kesto\u0000/etc")"),
                        R"(invalid value: string "/var/lib/kesto\0/etc", expected path string without NUL)",
                        R"(/etc")"));
    for (const char* ip : {"10.0.0.256", "010.0.0.1", "fe80::1%3", "[::1]", "10.0.0.5:80"}) {
        const std::string in = with(std::string(R"(,"network":{"host_ips":[")") + ip + "\"]}");
        r.push_back(on_line("bad ip", in, "invalid IP address syntax", std::string(ip) + "\""));
    }
    r.push_back(on_line("ip number", with(R"(,"network":{"host_ips":[1]})"),
                        "invalid type: integer `1`, expected IP address", R"([1)"));
    {
        const std::string in = R"({"servers":{"agent_api":"api"}})";
        r.push_back(
            on_line("relative url", in, "relative URL without a base: \"api\"", R"("api")"));
    }
    r.push_back(on_line("url with quote", R"({"servers":{"agent_api":"a\"b"}})",
                        R"(relative URL without a base: "a\"b")", R"("a\"b")"));
    r.push_back(on_line("url bad port", R"({"servers":{"auth_api":"https://h:99999"}})",
                        "invalid port number: \"https://h:99999\"", R"(99999")"));
    // A refused URL is echoed without its user part, query or fragment.
    r.push_back(on_line("url bad port with credentials",
                        R"({"servers":{"auth_api":"https://al:pw@h:99999/?token=t"}})",
                        "invalid port number: \"https://[REDIGIDO]@h:99999/?[REDIGIDO]\"",
                        R"(token=t")"));
    r.push_back(on_line("url empty host", R"({"servers":{"signaling":"wss://"}})",
                        "empty host: \"wss://\"", R"("wss://")"));
    r.push_back(on_line("url number", R"({"servers":{"agent_api":5}})",
                        "invalid type: integer `5`, expected a string representing an URL", ":5"));
    r.push_back(on_line("trailing", with("") + "x", "trailing characters", with("") + "x"));
    r.push_back({"trailing whitespace ok?", with("") + " \n\t{", "trailing characters", 2, 2});
    r.push_back(on_line("trailing comma", R"({"data_dir":"x",})", "trailing comma", R"(,})"));
    r.push_back(on_line("control char", "{\"data_dir\":\"a\x01",
                        "control character (\\u0000-\\u001F) found while parsing a string",
                        "\"a\x01"));
    // Typed members never nest deeper than their record: a list where a
    // string belongs is refused at its bracket.
    r.push_back(on_line("nested list item", with(R"(,"policy":{"allowed_permissions":[[[[)"),
                        "invalid type: sequence, expected a string", ":["));
    return r;
}

TEST(ConfigRefusals, EachFaultGivesItsTextAndPosition) {
    for (const Refusal& c : refusals()) {
        auto got = parse_config(c.input);
        ASSERT_FALSE(got) << c.name;
        const std::string want =
            c.text + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column);
        EXPECT_EQ(got.error().text, want) << c.name;
    }
}

TEST(ConfigRefusals, ASecretNeverShowsInADiagnostic) {
    auto got = parse_config(
        with(R"(,"network":{"ice_servers":[{"urls":[],"credential":"s3cr3t-value","x":1}]})"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace zel::proto
