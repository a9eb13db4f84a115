// The request engine's and the signalling client's copies of a bearer token
// are overwritten before their memory goes back to the heap, also when the
// connect fails or the caller gives up, and none stays alive once a
// connection is up. This binary replaces operator new and delete: while a
// check is armed, every freed block is searched for the token, and the
// blocks still alive can be searched at any time.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "run_sync.hpp"
#include "test_ca.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/tls_options.hpp"

namespace {

constexpr std::string_view kToken = "tok-7f3a9c1e5b2d8046-wipe-me-please";
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

bool holds_token(const void* p, std::size_t n) {
    return n >= kToken.size() &&
           std::string_view(static_cast<const char*>(p), n).find(kToken) != std::string_view::npos;
}

// Every block of operator new, linked so that the live ones can be searched.
struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
};
Block g_blocks{&g_blocks, &g_blocks, 0};
std::mutex g_blocks_lock;

}  // namespace

void* operator new(std::size_t n) {
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + (n == 0 ? 1 : n)));
    if (b == nullptr)
        throw std::bad_alloc();
    b->size = n;
    std::lock_guard lock(g_blocks_lock);
    b->prev = &g_blocks;
    b->next = g_blocks.next;
    g_blocks.next->prev = b;
    g_blocks.next = b;
    return b + 1;
}
void operator delete(void* p) noexcept {
    if (p == nullptr)
        return;
    auto* b = static_cast<Block*>(p) - 1;
    if (g_armed.load(std::memory_order_relaxed) && holds_token(p, b->size))
        g_found.fetch_add(1);
    {
        std::lock_guard lock(g_blocks_lock);
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }
    std::free(b);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

int live_blocks_with_token() {
    std::lock_guard lock(g_blocks_lock);
    int n = 0;
    for (const Block* b = g_blocks.next; b != &g_blocks; b = b->next)
        n += holds_token(b + 1, b->size) ? 1 : 0;
    return n;
}

}  // namespace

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

// What the signalling test server does once it has read the upgrade request.
enum class AfterRequest { NeverAnswer, Close, Accept };

// A loopback TLS server of the test's own for one signalling connection. It
// speaks the few bytes of the upgrade and the hello exchange itself and wipes
// whatever it read, so that every copy of the token found is the client's.
class SignalingPeer {
  public:
    SignalingPeer(asio::io_context& io, const testsupport::TestPki& pki, AfterRequest after)
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
        tls_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
        asio::co_spawn(io, serve(after), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool read_request() const { return read_request_; }

  private:
    static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

    static std::string accept_key(std::string_view key) {
        const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
        std::array<unsigned char, 32> out{};
        const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
        return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    }

    asio::awaitable<void> serve(AfterRequest after) {
        auto [aec, sock] = co_await acceptor_.async_accept(kTuple);
        if (aec)
            co_return;
        asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), tls_);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec)
            co_return;
        // Sized once: a buffer that grew would free a copy of the request.
        std::string in(16384, '\0');
        std::size_t used = 0;
        std::size_t end = std::string_view::npos;
        while (end == std::string_view::npos && used < in.size()) {
            auto [ec, n] = co_await s.async_read_some(
                asio::buffer(in.data() + used, in.size() - used), kTuple);
            if (ec)
                break;
            used += n;
            end = std::string_view(in.data(), used).find("\r\n\r\n");
        }
        std::string key;
        if (end != std::string_view::npos) {
            read_request_ = true;
            const std::string_view head(in.data(), end);
            const auto at = head.find("Sec-WebSocket-Key: ");
            if (at != std::string_view::npos) {
                const auto from = at + 19;
                key = std::string(head.substr(from, head.find("\r\n", from) - from));
            }
        }
        OPENSSL_cleanse(in.data(), in.size());
        if (after == AfterRequest::Close || end == std::string_view::npos)
            co_return;
        if (after == AfterRequest::Accept) {
            const std::string ack = R"({"type":"hello_ack","protocol_version":1})";
            std::string out =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                accept_key(key) + "\r\nSec-WebSocket-Protocol: kesto.f5.v1\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
            if (wec)
                co_return;
            // hello, then the ack as one unmasked text frame.
            auto [rec, rn] = co_await s.async_read_some(asio::buffer(in), kTuple);
            if (rec)
                co_return;
            out = std::string{'\x81', static_cast<char>(ack.size())} + ack;
            co_await asio::async_write(s, asio::buffer(out), kTuple);
        }
        // Until the client goes; its close frame is answered with one.
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(in), kTuple);
        if (!rec && after == AfterRequest::Accept) {
            const std::array<char, 4> close{'\x88', '\x02', '\x03', '\xe8'};
            co_await asio::async_write(s, asio::buffer(close), kTuple);
        }
    }

    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    bool read_request_ = false;
};

struct SignalingCase {
    const char* name;
    AfterRequest after;
    std::chrono::milliseconds connect_timeout;
};

class SignalingTokenWipe : public ::testing::TestWithParam<SignalingCase> {};

// The handshake request and every buffer the TLS layer was given hold the
// Authorization field; none of them may reach the heap unwiped, whether the
// attempt fails after the request went out, runs into connect_timeout while
// waiting for the answer, or succeeds (then nothing alive may hold it either).
TEST_P(SignalingTokenWipe, NoCopyOfTheTokenOutlivesItsUse) {
    static const auto pki = testsupport::make_test_pki();
    const auto& c = GetParam();
    asio::io_context io;
    SignalingPeer peer(io, pki, c.after);
    F5Config config;
    config.url =
        *url::Url::parse("wss://127.0.0.1:" + std::to_string(peer.port()) + "/v1/agent/signal");
    config.tls = TlsOptions{false, {pki.ca_der}};
    config.connect_timeout = c.connect_timeout;
    config.reconnect = false;
    DeviceAuthContext auth;
    auth.fetch_token = []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
        co_return DeviceToken{proto::SecretText(kToken), false};
    };

    bool connected = false;
    bool ended = false;
    int alive_while_connected = -1;
    {
        Armed armed;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto client = f5_client_spawn(io.get_executor(), config, auth);
                if (!client)
                    co_return;
                while (auto event = co_await client->recv()) {
                    if (std::holds_alternative<F5Connected>(*event)) {
                        connected = true;
                        alive_while_connected = live_blocks_with_token();
                        break;
                    }
                    if (std::holds_alternative<F5Stopped>(*event))
                        break;
                }
                co_await client->shutdown();
                ended = true;
            },
            asio::detached);
        io.run_for(20s);
        EXPECT_TRUE(ended) << "the client hung";
        EXPECT_EQ(g_found.load(), 0) << "a freed block held the token";
    }
    EXPECT_TRUE(peer.read_request()) << "the attempt ended before the request was written";
    EXPECT_EQ(connected, c.after == AfterRequest::Accept);
    if (connected) {
        EXPECT_EQ(alive_while_connected, 0) << "a live block held the token while connected";
    }
    EXPECT_EQ(live_blocks_with_token(), 0) << "a live block held the token at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, SignalingTokenWipe,
    ::testing::Values(SignalingCase{"CancelledByConnectTimeout", AfterRequest::NeverAnswer, 1000ms},
                      SignalingCase{"PeerClosesAfterRequest", AfterRequest::Close, 10s},
                      SignalingCase{"Connected", AfterRequest::Accept, 10s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::agent_net
