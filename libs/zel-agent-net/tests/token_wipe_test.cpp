// The request engine's copies of a bearer token are overwritten before their
// memory goes back to the heap, also when the connect fails or the caller
// gives up. This binary replaces operator new and delete: while a check is
// armed, every freed block is searched for the token.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_sync.hpp"
#include "test_ca.hpp"
#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/tls_options.hpp"

namespace {

constexpr std::string_view kToken = "tok-7f3a9c1e5b2d8046-wipe-me-please";
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void inspect(void* p, std::size_t n) {
    if (p == nullptr || !g_armed.load(std::memory_order_relaxed) || n < kToken.size()) {
        return;
    }
    std::string_view block(static_cast<const char*>(p), n);
    if (block.find(kToken) != std::string_view::npos) {
        g_found.fetch_add(1);
    }
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    inspect(p, p ? malloc_usable_size(p) : 0);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

HttpsClient client() {
    static const auto pki = testsupport::make_test_pki();
    auto tls = TlsOptions{false, {pki.ca_der}}.client_config();
    return HttpsClient({*tls, "zel-test/1", 5s, 1000, ProxyRule::None});
}

HttpRequest request_to(std::uint16_t port) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = *url::Url::parse("https://127.0.0.1:" + std::to_string(port) + "/v1/x");
    // Built in place: no temporary of the test's own holds the token.
    std::string header;
    header.reserve(64);
    header.append("Bearer ");
    header.append(kToken);
    r.sensitive_authorization = std::move(header);
    return r;
}

struct Armed {
    Armed() {
        g_found = 0;
        g_armed = true;
    }
    ~Armed() { g_armed = false; }
};

TEST(TokenWipe, FailedAndAbandonedConnectsLeaveNoTokenInFreedMemory) {
    // A port nobody listens on: the connect is refused.
    std::uint16_t closed_port = 0;
    {
        asio::io_context ioc;
        asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    {
        auto c = client();
        Armed armed;
        auto r = testsupport::run_sync(c.request(request_to(closed_port)));
        EXPECT_FALSE(r);
        EXPECT_EQ(g_found.load(), 0) << "refused connect";
    }

    // A listener that takes the connection and never answers the TLS
    // hello: the caller gives up first, and the request is destroyed.
    asio::io_context listen_ctx;
    asio::ip::tcp::acceptor silent(listen_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto silent_port = silent.local_endpoint().port();
    {
        auto c = client();
        Armed armed;
        auto raced = testsupport::run_sync([&]() -> asio::awaitable<bool> {
            asio::steady_timer give_up(co_await asio::this_coro::executor, 200ms);
            auto r = co_await (c.request(request_to(silent_port)) ||
                               give_up.async_wait(asio::as_tuple(asio::use_awaitable)));
            co_return r.index() == 1;
        }());
        EXPECT_TRUE(raced) << "the request ended before the caller gave up";
        EXPECT_EQ(g_found.load(), 0) << "abandoned connect";
    }
}

}  // namespace
}  // namespace zel::agent_net
