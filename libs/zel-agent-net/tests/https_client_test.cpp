#include "zel/agent_net/https_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect_proxy.hpp"
#include "env_guard.hpp"
#include "run_sync.hpp"
#include "test_https_server.hpp"

namespace zel::agent_net {
namespace {

using namespace std::chrono_literals;
using testsupport::TestReply;
using testsupport::TestRequest;

const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

url::Url url_of(const std::string& text) {
    return *url::Url::parse(text);
}

class HttpsClientTest : public testing::Test {
  protected:
    void SetUp() override { env_.clear_network(); }

    HttpsClient client(std::uint64_t limit = 1000, std::chrono::nanoseconds timeout = 5s,
                       ProxyRule proxy = ProxyRule::None) {
        auto tls = TlsOptions{false, {pki().ca_der}}.client_config();
        return HttpsClient({*tls, "zel-test/1", timeout, limit, proxy, {}});
    }

    std::expected<HttpResponse, HttpError> get(const HttpsClient& c, const std::string& url) {
        return testsupport::run_sync(c.request({HttpMethod::Get, url_of(url), {}, {}, {}}));
    }

    testsupport::EnvGuard env_;
};

TEST_F(HttpsClientTest, TrustedThroughAnExtraRootSendsTheRequestAsBuilt) {
    testsupport::TestHttpsServer server(pki(), [](const TestRequest&) {
        return TestReply::http(200, "{\"ok\":true}", {{"Retry-After", "5"}});
    });
    HttpRequest req{HttpMethod::Post, url_of(server.origin() + "/v1/x?a=b"), "Bearer s3cret",
                    "application/json", "{}"};
    auto r = testsupport::run_sync(client().request(std::move(req)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_EQ(r->header("retry-after"), "5");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/x?a=b");
    EXPECT_EQ(seen[0].header("user-agent"), "zel-test/1");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer s3cret");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(HttpsClientTest, TrustedThroughSslCertFileAndRefusedWithoutIt) {
    testsupport::TestHttpsServer server(
        pki(), [](const TestRequest&) { return TestReply::http(200, "{}"); });
    auto native = [] {
        auto tls = TlsOptions{true, {}}.client_config();
        return HttpsClient({*tls, std::nullopt, 5s, 1000, ProxyRule::None, {}});
    };
    // The system store does not know the test CA.
    auto untrusted = get(native(), server.origin() + "/");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Failure);
    EXPECT_TRUE(untrusted.error().text.starts_with("tls: ")) << untrusted.error().text;

    const auto file = std::filesystem::temp_directory_path() / "zel-https-ca.pem";
    testsupport::write_text_file(file, pki().ca_pem);
    env_.set("SSL_CERT_FILE", file.string());
    auto trusted = get(native(), server.origin() + "/");
    ASSERT_TRUE(trusted) << trusted.error().text;
    EXPECT_EQ(trusted->status, 200);
    EXPECT_EQ(server.requests().back().header("user-agent"), "");
    std::filesystem::remove(file);
}

TEST_F(HttpsClientTest, StalledServerTimesOutAtTheDeadline) {
    testsupport::TestHttpsServer server(pki(),
                                        [](const TestRequest&) { return TestReply::stalled(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = get(client(1000, 300ms), server.origin() + "/");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    EXPECT_LT(took, 3s);
}

// Dropping the request (here: losing a race with a timer) abandons it at
// once instead of waiting for its own deadline.
TEST_F(HttpsClientTest, CancelledRequestEndsAtOnce) {
    testsupport::TestHttpsServer server(pki(),
                                        [](const TestRequest&) { return TestReply::stalled(); });
    const auto c = client(1000, 20s);
    const auto start = std::chrono::steady_clock::now();
    auto race = [&]() -> boost::asio::awaitable<std::size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        auto request = c.request({HttpMethod::Get, url_of(server.origin() + "/"), {}, {}, {}});
        auto either = std::move(request) ||
                      timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto winner = co_await std::move(either);
        co_return winner.index();
    };
    EXPECT_EQ(testsupport::run_sync(race()), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsClientTest, RefusedPortIsAFailureWithoutTheUrl) {
    const auto port = testsupport::unused_loopback_port();
    auto r = get(client(), "https://127.0.0.1:" + std::to_string(port) + "/secret/path?q=token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Failure);
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find(std::to_string(port)), std::string::npos) << r.error().text;
}

TEST_F(HttpsClientTest, Tls11OnlyServerIsRefused) {
    testsupport::TestHttpsServer server(
        pki(), [](const TestRequest&) { return TestReply::http(200, "{}"); },
        {TLS1_1_VERSION, TLS1_1_VERSION});
    auto r = get(client(), server.origin() + "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Failure);
    EXPECT_TRUE(r.error().text.starts_with("tls: ")) << r.error().text;
    EXPECT_EQ(server.request_count(), 0u);
}

std::string chunked(const std::string& body) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += 300) {
        auto part = body.substr(i, 300);
        raw += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return raw + "0\r\nX-Trailer: t\r\n\r\n";
}

TEST_F(HttpsClientTest, BodyLimitAtTheBoundaryDeclaredOrNot) {
    struct Case {
        const char* name;
        std::string raw;
        bool ok;
    };
    const std::string at(1000, 'a');
    const std::string over(1001, 'a');
    const Case cases[] = {
        {"declared at limit", TestReply::http(200, at).raw, true},
        {"declared over", TestReply::http(500, over).raw, false},
        {"chunked at limit", chunked(at), true},
        {"chunked over", chunked(over), false},
        {"until close, at limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at, true},
        {"until close, over", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over, false},
        {"huge declared length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nab",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) {
            return TestReply{c.raw, false};
        });
        auto r = get(client(1000), server.origin() + "/");
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->body.size(), 1000u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, HttpErrorKind::BodyTooLarge);
        }
    }
}

TEST_F(HttpsClientTest, HostileAnswersAreFailures) {
    const std::string cases[] = {
        "NOT HTTP AT ALL\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",  // closes mid-body
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "",
    };
    for (const auto& raw : cases) {
        testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) {
            return TestReply{raw, false};
        });
        auto r = get(client(1000), server.origin() + "/");
        ASSERT_FALSE(r) << raw.substr(0, 40);
        EXPECT_EQ(r.error().kind, HttpErrorKind::Failure) << r.error().text;
    }
}

TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed) {
    testsupport::TestHttpsServer server(pki(), [](const TestRequest&) {
        return TestReply::http(302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}});
    });
    auto r = get(client(), server.origin() + "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpsClientTest, SystemProxyTunnelsAndNoProxyBypasses) {
    testsupport::TestHttpsServer server(
        pki(), [](const TestRequest&) { return TestReply::http(200, "{}"); });
    testsupport::ConnectProxy proxy;
    env_.set("HTTPS_PROXY", proxy.url());
    auto via = get(client(1000, 5s, ProxyRule::System), server.origin() + "/");
    ASSERT_TRUE(via) << via.error().text;
    ASSERT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_EQ(proxy.tunnels()[0], "127.0.0.1:" + std::to_string(server.port()));

    // A client without the proxy rule never uses it.
    ASSERT_TRUE(get(client(1000, 5s, ProxyRule::None), server.origin() + "/"));
    EXPECT_EQ(proxy.tunnels().size(), 1u);

    env_.set("no_proxy", "example.com, 127.0.0.1");
    ASSERT_TRUE(get(client(1000, 5s, ProxyRule::System), server.origin() + "/"));
    EXPECT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_EQ(server.request_count(), 3u);
}

std::map<std::string, std::string>& fake_env() {
    static std::map<std::string, std::string> env;
    return env;
}
std::optional<std::string> fake_lookup(const char* name) {
    auto it = fake_env().find(name);
    return it == fake_env().end() ? std::nullopt : std::optional(it->second);
}

TEST(SystemProxy, ChoiceTable) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* target;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {{}, "https://api.example/", std::nullopt},
        {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example/", "http://p:3128/"},
        {{{"https_proxy", "p:8080"}}, "https://api.example/", "http://p:8080/"},
        {{{"ALL_PROXY", "http://all:1"}}, "https://api.example/", "http://all:1/"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://api.example/", std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://api.example/", std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}},
         "https://api.example/",
         std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}},
         "https://a.b.example/",
         std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}},
         "https://api.example/",
         "http://p:1/"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example:443"}},
         "https://api.example/",
         std::nullopt},
    };
    for (const auto& c : cases) {
        fake_env() = c.env;
        auto got = system_proxy_for(url_of(c.target), &fake_lookup);
        SCOPED_TRACE(c.target);
        if (c.proxy) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->serialization(), *c.proxy);
        } else {
            EXPECT_FALSE(got) << got->serialization();
        }
    }
}

TEST_F(HttpsClientTest, DownloadStreamsToAFileWithItsOwnLimit) {
    const std::string payload(70000, 'z');
    testsupport::TestHttpsServer server(pki(), [&](const TestRequest& r) {
        if (r.target == "/missing")
            return TestReply::http(404, "nope");
        if (r.target == "/chunked")
            return TestReply{chunked(payload), false};
        return TestReply::http(200, payload);
    });
    const auto file = std::filesystem::temp_directory_path() / "zel-download-test.bin";
    const auto c = client(100);  // the answer limit does not bound the download
    auto ok = testsupport::run_sync(c.download(url_of(server.origin() + "/pkg"), file, 70000));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->bytes, 70000u);
    EXPECT_EQ(std::filesystem::file_size(file), 70000u);

    for (const char* path : {"/pkg", "/chunked"}) {
        auto over = testsupport::run_sync(c.download(url_of(server.origin() + path), file, 69999));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, HttpErrorKind::BodyTooLarge);
        EXPECT_FALSE(std::filesystem::exists(file));
    }

    auto missing =
        testsupport::run_sync(c.download(url_of(server.origin() + "/missing"), file, 10));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(std::filesystem::exists(file));

    // A link planted at the name is never written through.
    const auto elsewhere = file.string() + ".elsewhere";
    std::ofstream(elsewhere) << "kept";
    std::filesystem::create_symlink(elsewhere, file);
    auto planted = testsupport::run_sync(c.download(url_of(server.origin() + "/pkg"), file, 70000));
    EXPECT_FALSE(planted);
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 4u);
    std::filesystem::remove(file);
    std::filesystem::remove(elsewhere);
}

}  // namespace
}  // namespace zel::agent_net
