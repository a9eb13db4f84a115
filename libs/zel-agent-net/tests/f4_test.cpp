/*
 * Checks the F4 HTTP client, from its small helpers up to whole exchanges with a local HTTPS
 * server. The plain TEST cases open no connection: they cover origin checks, client creation,
 * Retry-After parsing, signed proof sizes and path joining. The fixture tests start a server with
 * a canned reply, build a client whose only root is the test CA, drive one coroutine to its end
 * with run_sync and compare the value or NetError. Where the error text is fixed the whole
 * NetError is compared, so rewording one of those Portuguese messages breaks a test.
 */
#include "zel/agent_net/f4.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "env_guard.hpp"
#include "log_lines.hpp"
#include "run_sync.hpp"
#include "test_control_plane.hpp"
#include "test_https_server.hpp"
#include "zel/base/log.hpp"

namespace zel::agent_net {
namespace {

using testsupport::TestReply;
using testsupport::TestRequest;

// Built on the first call and then shared, so the server certificates and the root given to
// clients come from the same CA. A second PKI would make the TLS handshake fail.
const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

// The parse result is dereferenced without a check, so callers must pass text that parses.
url::Url url_of(const std::string& text) {
    return *url::Url::parse(text);
}

// Native roots are off and the test CA is the one extra root, so the outcome does not depend on
// the machine's certificate store. value() makes a refused configuration fail here and not later
// in the request.
F4Client f4_for(const std::string& origin) {
    auto config = HttpClientConfig::for_f4(url_of(origin));
    config.tls = TlsOptions{false, {pki().ca_der}};
    return F4Client::create(config).value();
}

TEST(F4Origin, CheckTable) {
    struct Case {
        const char* origin;
        std::optional<std::string> audience;  // none: the Config reason below
        const char* reason;
    };
    const Case cases[] = {
        {"https://api.example.com", "https://api.example.com", ""},
        {"https://API.Example.com:443/", "https://api.example.com", ""},
        {"https://api.example.com:8443", "https://api.example.com:8443", ""},
        {"http://api.example.com", std::nullopt, "a origem F4 tem de ser https"},
        {"https://user@api.example.com", std::nullopt, "origem com credenciais"},
        {"https://:pw@api.example.com", std::nullopt, "origem com credenciais"},
        {"https://api.example.com/v1", std::nullopt, "origem com caminho, consulta ou fragmento"},
        {"https://api.example.com/?q", std::nullopt, "origem com caminho, consulta ou fragmento"},
        {"https://api.example.com/#f", std::nullopt, "origem com caminho, consulta ou fragmento"},
        {"https://[::1]", std::nullopt, "origem não canônica"},
        {"https://a_b.example", std::nullopt, "origem não canônica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto r = check_https_origin(url_of(c.origin));
        if (c.audience) {
            // Fatal, because the next line dereferences the result, which holds no value after an
            // error.
            ASSERT_TRUE(r) << to_text(r.error());
            EXPECT_EQ(*r, *c.audience);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), NetError::config(c.reason));
        }
    }
}

// The origin is given with ":443" to show that the debug text prints the canonical audience and
// not the input. The two dots stand for fields that are deliberately left unprinted.
TEST(F4Client, DiagnosticFormShowsTheAudienceOnly) {
    auto client = f4_for("https://api.example.com:443");
    EXPECT_EQ(debug_text(client), "F4Client { audience: \"https://api.example.com\", .. }");
    EXPECT_EQ(client.body_limit(), 1'048'576u);
    auto bad = HttpClientConfig::for_f4(url_of("https://api.example.com"));
    // With native roots off and no extra root no server could ever be verified, so creation must
    // fail instead of each later request.
    bad.tls = TlsOptions{false, {}};
    EXPECT_EQ(F4Client::create(bad).error(), NetError::config("nenhuma raiz TLS de confiança"));
}

// Blanks around the number and a single plus sign are accepted. The largest 64-bit value still
// parses; one more overflows and gives no value instead of wrapping to 0. An HTTP date also gives
// no value.
TEST(F4Helpers, RetryAfterAndSignedProofSize) {
    const std::pair<const char*, std::optional<std::uint64_t>> retry[] = {
        {"30", 30},
        {"+30", 30},
        {" \t30 ", 30},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {"3 0", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"3\x01", std::nullopt},
    };
    for (const auto& [text, want] : retry)
        EXPECT_EQ(parse_retry_after(text), want) << text;

    // The accepted size runs from 48 to 768 bytes inclusive. Sizes 0 and 47 are too short, yet
    // they report too_large() just as 769 does.
    for (std::size_t n : {0u, 47u, 769u})
        EXPECT_EQ(signed_proof_body(std::vector<std::uint8_t>(n, 1)).error(),
                  NetError::too_large());
    for (std::size_t n : {48u, 768u})
        EXPECT_EQ(signed_proof_body(std::vector<std::uint8_t>(n, 1))->size(), n);

    // The question mark must survive as the start of the query; escaping it as part of the path
    // would change the request.
    EXPECT_EQ(f4_join_path(url_of("https://a.example"), "/v1/x?y=1")->serialization(),
              "https://a.example/v1/x?y=1");
}

class F4RequestTest : public testing::Test {
  protected:
    // Runs before the body of each fixture test, so before a client is built, to keep the caller's
    // network environment out of the result.
    void SetUp() override { env_.clear_network(); }
    testsupport::EnvGuard env_;
};

const std::string kPending = R"({"status":"pending"})";

TEST_F(F4RequestTest, StatusMappingOfThePairingStatusOperation) {
    // raw is the complete response as sent on the wire, headers included, which lets a case use
    // framing such as chunked encoding. want holds either the state or the exact error.
    struct Case {
        const char* name;
        std::string raw;
        std::expected<proto::PairingState, NetError> want;
    };
    // JSON allows trailing blanks, so padding changes the size but not the meaning. kPending has
    // 20 characters, so 1,048,556 blanks make exactly 1 MiB, which passes; one more blank is too
    // large. The chunked case declares no total length, so the limit must also hold while reading.
    // The oversized 500 shows that the size error wins over the status.
    const std::string mib(1'048'576 - kPending.size(), ' ');
    const Case cases[] = {
        {"200 pending", TestReply::json(200, kPending).raw, proto::PairingState::Pending},
        {"200 confirmed", TestReply::json(200, R"({"status":"confirmed"})").raw,
         proto::PairingState::Confirmed},
        {"body of exactly 1 MiB", TestReply::json(200, kPending + mib).raw,
         proto::PairingState::Pending},
        {"1 MiB + 1 declared", TestReply::json(200, kPending + mib + " ").raw,
         std::unexpected(NetError::too_large())},
        {"1 MiB + 1 chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 1'048'577, kPending + mib + " "),
         std::unexpected(NetError::too_large())},
        {"500 with an oversized body", TestReply::json(500, std::string(1'048'577, 'x')).raw,
         std::unexpected(NetError::too_large())},
        {"400 problem", TestReply::json(400, testsupport::problem_body(400, "pairing.unknown")).raw,
         std::unexpected(NetError::bad_request("pairing.unknown"))},
        {"400 empty", TestReply::http(400).raw,
         std::unexpected(NetError::bad_request(std::nullopt))},
        {"400 not a problem", TestReply::json(400, R"({"code":"x.y"})").raw,
         std::unexpected(NetError::bad_request(std::nullopt))},
        {"401", TestReply::http(401).raw, std::unexpected(NetError::unauthorized())},
        {"429 seconds", TestReply::http(429, "", {{"Retry-After", "30"}}).raw,
         std::unexpected(NetError::rate_limited(30))},
        {"429 signed", TestReply::http(429, "", {{"Retry-After", "+30"}}).raw,
         std::unexpected(NetError::rate_limited(30))},
        {"429 date",
         TestReply::http(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}).raw,
         std::unexpected(NetError::rate_limited(std::nullopt))},
        {"429 negative", TestReply::http(429, "", {{"Retry-After", "-1"}}).raw,
         std::unexpected(NetError::rate_limited(std::nullopt))},
        {"503", TestReply::http(503).raw, std::unexpected(NetError::server(503))},
        {"599", TestReply::http(599).raw, std::unexpected(NetError::server(599))},
        {"302 not followed", TestReply::http(302, "", {{"Location", "https://127.0.0.1:1/"}}).raw,
         std::unexpected(NetError::unexpected_status(302))},
        {"404", TestReply::http(404).raw, std::unexpected(NetError::unexpected_status(404))},
        {"201 instead of 200", TestReply::json(201, kPending).raw,
         std::unexpected(NetError::unexpected_status(201))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case. The handler refers to the current case, which outlives the
        // server within the loop body.
        testsupport::TestHttpsServer server(pki(),
                                            [&](const TestRequest&) { return TestReply{c.raw}; });
        auto client = f4_for(server.origin());
        proto::Id16 id{};
        auto got = testsupport::run_sync(f4_pairing_status(client, id));
        if (c.want) {
            ASSERT_TRUE(got) << debug_text(got.error());
            EXPECT_EQ(got->status, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want.error()) << debug_text(got.error());
        }
    }
}

// All replies carry status 200, so they pass the status mapping and fail in decoding: an extra
// field, text after the object, 200 nested arrays and bytes that are not UTF-8.
TEST_F(F4RequestTest, AnswersOutsideTheContractNameTheOperation) {
    struct Case {
        std::string raw;
        std::string prefix;
    };
    const Case cases[] = {
        {TestReply::json(200, R"({"status":"pending","extra":1})").raw, "consultarPareamento: "},
        {TestReply::json(200, R"({"status":"pending"} x)").raw, "consultarPareamento: "},
        {TestReply::json(200, std::string(200, '[') + std::string(200, ']')).raw,
         "consultarPareamento: "},
        {TestReply::json(200, "\xff\xfe").raw, "consultarPareamento: "},
    };
    for (const auto& c : cases) {
        testsupport::TestHttpsServer server(pki(),
                                            [&](const TestRequest&) { return TestReply{c.raw}; });
        // The temporary client lives until the end of this full expression, so it is still there
        // while run_sync drives the coroutine.
        auto got = testsupport::run_sync(f4_pairing_status(f4_for(server.origin()), proto::Id16{}));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, NetErrorKind::Protocol);
        // Just the prefix is fixed; the rest of the text depends on what went wrong in decoding.
        EXPECT_TRUE(got.error().text.starts_with(c.prefix)) << got.error().text;
    }
}

// The server echoes the token in its 500 body, so a client that logged error bodies would fail the
// log check at the end. The capture is created first in order to cover both requests.
TEST_F(F4RequestTest, TokenTravelsOnlyInTheAuthorizationHeader) {
    zel::test::LogLines capture;
    testsupport::TestHttpsServer server(
        pki(), [](const TestRequest&) { return TestReply::json(500, "token-0123456789abcdef"); });
    auto client = f4_for(server.origin());
    const std::string token = "token-0123456789abcdef";
    proto::Id16 id{};
    // Byte 0xfb starts with the six bits 111110, value 62, which is "-" in base64url but "+" in
    // plain base64. The expected path therefore proves the URL alphabet, and its 22 characters
    // show that padding is dropped.
    id[0] = 0xfb;
    auto refused = testsupport::run_sync(f4_refuse_pairing(client, token, id));
    EXPECT_EQ(refused.error(), NetError::server(500));
    // The plus sign and the blank test query encoding: "+" must become "%2B", since a bare "+"
    // stands for a blank.
    auto manifest = testsupport::run_sync(f4_update_manifest(client, token, "0.1.0+a b"));
    EXPECT_EQ(manifest.error(), NetError::server(500));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/agent/pairings/-wAAAAAAAAAAAAAAAAAAAA/refusal");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(seen[0].header("user-agent"), "kesto-agent/0.1.0");
    EXPECT_EQ(seen[1].target, "/v1/agent/update-manifest?current_version=0.1.0%2Ba+b");
    EXPECT_EQ(seen[1].method, "GET");

    // A token that is not a header value is refused before anything is sent.
    auto bad = testsupport::run_sync(f4_refuse_pairing(client, "abc\r\nX: y", id));
    EXPECT_EQ(bad.error(), NetError::protocol("token com caracteres inválidos"));
    // Still two requests, so the token with a line break never reached the server, where it would
    // have split the header.
    EXPECT_EQ(server.request_count(), 2u);
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(F4RequestTest, StalledOrAbsentServerGivesTimeoutOrTransport) {
    testsupport::TestHttpsServer server(pki(),
                                        [](const TestRequest&) { return TestReply::stalled(); });
    auto config = HttpClientConfig::for_f4(url_of(server.origin()));
    config.tls = TlsOptions{false, {pki().ca_der}};
    // Must be set before create. It is short so that the stalled reply ends the request quickly.
    config.timeout = std::chrono::milliseconds(200);
    auto client = F4Client::create(config).value();
    EXPECT_EQ(testsupport::run_sync(f4_pairing_status(client, proto::Id16{})).error(),
              NetError::timeout());

    // Nothing listens on this port, so the connection itself fails and the error kind is
    // Transport, not Timeout.
    auto gone = f4_for("https://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port()));
    auto r = testsupport::run_sync(f4_pairing_status(gone, proto::Id16{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetErrorKind::Transport);
    // The readable error text must not reveal the request path.
    EXPECT_EQ(to_text(r.error()).find("/v1/agent"), std::string::npos);
}

}  // namespace
}  // namespace zel::agent_net
