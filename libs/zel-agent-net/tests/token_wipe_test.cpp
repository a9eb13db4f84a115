// The request engine's and the signalling client's copies of a bearer token
// are overwritten before their memory goes back to the heap, also when the
// connect fails or the caller gives up, and none stays alive once a
// connection is up. This binary replaces operator new and delete: while a
// check is armed, every freed block is searched for the token, and the
// blocks still alive can be searched at any time.

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "run_sync.hpp"
#include "test_ca.hpp"
#include "zel/agent_net/f4.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/f7_client.hpp"
#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/proto/base64url.hpp"

namespace {

constexpr std::string_view kToken = "tok-7f3a9c1e5b2d8046-wipe-me-please";
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

// The secrets of the wider table: texts drawn from this one cycle of the
// base64url alphabet in a scrambled order, so that any 16 of their
// characters in a row are found, a copy cut short included.
constexpr std::string_view kCycle =
    "I7_EDSxk9ymtMNnvW6cprGU4bJTLFaweC3iBHA5RYXqlVohzsud2ZQ8-O0PKjg1f";
constexpr std::size_t kRun = 16;

constexpr std::array<int, 256> cycle_index() {
    std::array<int, 256> at{};
    at.fill(-1);
    for (std::size_t i = 0; i < kCycle.size(); ++i)
        at[static_cast<unsigned char>(kCycle[i])] = static_cast<int>(i);
    return at;
}
constexpr auto kCycleIndex = cycle_index();

bool holds_cycle_run(const char* p, std::size_t n) {
    for (std::size_t j = 0; j + kRun <= n; ++j) {
        const int at = kCycleIndex[static_cast<unsigned char>(p[j])];
        if (at < 0)
            continue;
        std::size_t k = 1;
        while (k < kRun && p[j + k] == kCycle[(static_cast<std::size_t>(at) + k) % kCycle.size()])
            ++k;
        if (k == kRun)
            return true;
    }
    return false;
}

// The bytes that the cycle's text stands for: 64 characters are 48 bytes,
// so a text of whole cycles decodes to these bytes over and over.
std::atomic<bool> g_bytes_armed{false};
constexpr std::size_t kBytesPeriod = 48;

constexpr std::array<std::uint8_t, kBytesPeriod> cycle_bytes() {
    std::array<std::uint8_t, kBytesPeriod> out{};
    for (std::size_t i = 0; i < kCycle.size() / 4; ++i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char ch = kCycle[4 * i + k];
            const std::uint32_t d = ch >= 'A' && ch <= 'Z'   ? static_cast<std::uint32_t>(ch - 'A')
                                    : ch >= 'a' && ch <= 'z' ? static_cast<std::uint32_t>(ch - 'a' + 26)
                                    : ch >= '0' && ch <= '9' ? static_cast<std::uint32_t>(ch - '0' + 52)
                                    : ch == '-'              ? 62u
                                                             : 63u;
            v = (v << 6) | d;
        }
        out[3 * i] = static_cast<std::uint8_t>(v >> 16);
        out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(v);
    }
    return out;
}
constexpr auto kCycleBytes = cycle_bytes();

// Any 16 of those bytes in a row, at any phase of the period.
bool holds_cycle_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t j = 0; j + kRun <= n; ++j) {
        for (std::size_t at = 0; at < kBytesPeriod; ++at) {
            if (kCycleBytes[at] != b[j])
                continue;
            std::size_t k = 1;
            while (k < kRun && b[j + k] == kCycleBytes[(at + k) % kBytesPeriod])
                ++k;
            if (k == kRun)
                return true;
        }
    }
    return false;
}

bool holds_token(const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    return (n >= kToken.size() && std::string_view(c, n).find(kToken) != std::string_view::npos) ||
           holds_cycle_run(c, n) ||
           (g_bytes_armed.load(std::memory_order_relaxed) && holds_cycle_bytes(p, n));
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

// The TLS library's own blocks (its record buffers hold what it deciphered)
// are searched as they are freed too. Hooked before any static object of
// the binary can make it allocate.
namespace {

void* tls_malloc(std::size_t n, const char*, int) {
    return std::malloc(n);
}
void* tls_realloc(void* p, std::size_t n, const char*, int) {
    const bool held = p != nullptr && g_armed.load(std::memory_order_relaxed) &&
                      holds_token(p, malloc_usable_size(p));
    void* moved = std::realloc(p, n);
    if (held && moved != p)
        g_found.fetch_add(1);
    return moved;
}
void tls_free(void* p, const char*, int) {
    if (p != nullptr && g_armed.load(std::memory_order_relaxed) &&
        holds_token(p, malloc_usable_size(p)))
        g_found.fetch_add(1);
    std::free(p);
}

__attribute__((constructor(101))) void hook_tls_allocations() {
    if (CRYPTO_set_mem_functions(tls_malloc, tls_realloc, tls_free) != 1)
        std::abort();
}

}  // namespace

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
    return HttpsClient({*tls, "zel-test/1", 5s, 1000, ProxyRule::None, {}});
}

HttpRequest request_to(std::uint16_t port) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = *url::Url::parse("https://127.0.0.1:" + std::to_string(port) + "/v1/x");
    // Built in place: no temporary of the test's own holds the token.
    r.sensitive_authorization = bearer_value(kToken);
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
enum class AfterRequest { NeverAnswer, Close, Accept, Refuse };

// Lets a test wait, without a timer, until a peer has done its part.
class PeerSignal {
  public:
    explicit PeerSignal(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    void raise() {
        raised_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        if (!raised_)
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

  private:
    asio::steady_timer timer_;
    bool raised_ = false;
};

// A loopback TLS server of the test's own for one signalling connection. It
// speaks the few bytes of the upgrade and the hello exchange itself and wipes
// whatever it read, so that every copy of the token found is the client's.
class SignalingPeer {
  public:
    // `frames`: text frames sent after the ack (views of the test's memory).
    SignalingPeer(asio::io_context& io, const testsupport::TestPki& pki, AfterRequest after,
                  std::vector<std::string_view> frames = {})
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
          read_(io),
          frames_(std::move(frames)) {
        tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
        tls_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
        // What this server deciphers is the client's secret: none of it stays.
        SSL_CTX_set_options(tls_.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        asio::co_spawn(io, serve(after), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool read_request() const { return read_request_; }
    // Done once the upgrade request is read (and its copy here wiped).
    asio::awaitable<void> request_read() { return read_.wait(); }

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
        read_.raise();
        if (after == AfterRequest::Close || end == std::string_view::npos)
            co_return;
        if (after == AfterRequest::Refuse) {
            const std::string_view no = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(s, asio::buffer(no), kTuple);
        }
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
            // Each frame's head is built here, its payload written from where
            // it lies: no block of this server ever holds it.
            for (const auto frame : frames_) {
                std::array<char, 4> head{'\x81', 0, 0, 0};
                std::size_t head_size = 2;
                if (frame.size() < 126) {
                    head[1] = static_cast<char>(frame.size());
                } else {
                    head[1] = 126;
                    head[2] = static_cast<char>(frame.size() >> 8);
                    head[3] = static_cast<char>(frame.size() & 0xff);
                    head_size = 4;
                }
                const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head_size),
                                                              asio::buffer(frame)};
                auto [fec, fn] = co_await asio::async_write(s, parts, kTuple);
                if (fec)
                    co_return;
            }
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
    PeerSignal read_;
    std::vector<std::string_view> frames_;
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

// --- Every call that carries a secret, at the contract's shortest and
// longest token, on each way it can end ---

// Test-held texts live outside operator new, so that every block the
// allocator sees is the code's own; wiped before they are freed.
class MallocText {
  public:
    explicit MallocText(std::size_t capacity)
        : data_(static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity))), cap_(capacity) {}
    MallocText(const MallocText&) = delete;
    MallocText& operator=(const MallocText&) = delete;
    ~MallocText() {
        OPENSSL_cleanse(data_, cap_);
        std::free(data_);
    }
    MallocText& operator<<(std::string_view more) {
        if (size_ + more.size() > cap_)
            std::abort();
        std::memcpy(data_ + size_, more.data(), more.size());
        size_ += more.size();
        return *this;
    }
    std::string_view view() const { return {data_, size_}; }
    char* data() { return data_; }
    std::size_t capacity() const { return cap_; }

  private:
    char* data_;
    std::size_t cap_;
    std::size_t size_ = 0;
};

// `n` characters of the cycle.
void put_secret(MallocText& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out << kCycle.substr(i % kCycle.size(), 1);
}

enum class Ending { Success, Refusal, Timeout, Cancel };
enum class Call { F4SendRequest, F4IssueToken, SignalingConnect, TurnFetch };

// A loopback TLS server of the test's own for one HTTPS exchange. It reads
// the whole request, writes `answer` (all but its last byte when it is to
// stall; nothing at all when it is empty) and then waits for the client to
// go. What it reads and writes lies outside operator new.
class HttpsPeer {
  public:
    HttpsPeer(asio::io_context& io, const testsupport::TestPki& pki, std::string_view answer,
              bool stall)
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
          answer_(answer),
          stall_(stall),
          answered_(io) {
        tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
        tls_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
        // What this server deciphers is the client's secret: none of it stays.
        SSL_CTX_set_options(tls_.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
        asio::co_spawn(io, serve(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool read_request() const { return read_request_; }
    // Done once the request is read and the answer (or its part) written.
    asio::awaitable<void> answered() { return answered_.wait(); }

  private:
    static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> serve() {
        auto [aec, sock] = co_await acceptor_.async_accept(kTuple);
        if (aec)
            co_return;
        asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), tls_);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec)
            co_return;
        MallocText in(32768);
        std::size_t used = 0;
        std::size_t want = std::string_view::npos;
        while (used < want && used < in.capacity()) {
            auto [ec, n] = co_await s.async_read_some(
                asio::buffer(in.data() + used, in.capacity() - used), kTuple);
            if (ec)
                co_return;
            used += n;
            const std::string_view got(in.data(), used);
            if (const auto end = got.find("\r\n\r\n");
                want == std::string_view::npos && end != std::string_view::npos) {
                std::size_t length = 0;
                if (const auto at = got.substr(0, end).find("Content-Length: ");
                    at != std::string_view::npos)
                    length = std::strtoull(in.data() + at + 16, nullptr, 10);
                want = end + 4 + length;
            }
        }
        read_request_ = true;
        const std::size_t n = stall_ && !answer_.empty() ? answer_.size() - 1 : answer_.size();
        if (n != 0) {
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer_.data(), n), kTuple);
            if (wec)
                co_return;
        }
        answered_.raise();
        // Until the client goes.
        co_await s.async_read_some(asio::buffer(in.data(), in.capacity()), kTuple);
    }

    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::string_view answer_;
    bool stall_;
    bool read_request_ = false;
    PeerSignal answered_;
};

void put_http(MallocText& out, std::string_view status, std::string_view body) {
    out << "HTTP/1.1 " << status
        << "\r\nContent-Type: application/json\r\nContent-Length: " << std::to_string(body.size())
        << "\r\nConnection: close\r\n\r\n"
        << body;
}

struct WipeCase {
    std::string name;
    Call call;
    std::size_t length;  // of the token, or of the session authorization's text
    Ending ending;
};

std::vector<WipeCase> wipe_cases() {
    std::vector<WipeCase> out;
    const std::pair<Call, const char*> calls[] = {{Call::F4SendRequest, "F4SendRequest"},
                                                  {Call::F4IssueToken, "F4IssueToken"},
                                                  {Call::SignalingConnect, "SignalingConnect"},
                                                  {Call::TurnFetch, "TurnFetch"}};
    const std::pair<Ending, const char*> endings[] = {{Ending::Success, "Success"},
                                                      {Ending::Refusal, "Refusal"},
                                                      {Ending::Timeout, "Timeout"},
                                                      {Ending::Cancel, "Cancel"}};
    for (const auto& [call, call_name] : calls)
        for (const std::size_t length : {std::size_t{16}, std::size_t{4096}})
            for (const auto& [ending, ending_name] : endings)
                out.push_back(
                    {std::string(call_name) + "_" + std::to_string(length) + "_" + ending_name,
                     call, length, ending});
    return out;
}

class SecretWipe : public ::testing::TestWithParam<WipeCase> {};

constexpr auto kShort = 300ms;  // the time-out cases' limit
constexpr std::string_view kExpiry = "2030-01-01T00:00:00Z";
constexpr std::string_view kId = "AAAAAAAAAAAAAAAAAAAAAA";

// What the call gave: success, its error, or cancelled by the test.
struct Outcome {
    bool cancelled = false;
    std::optional<NetError> error;
};

// Races the call with the peer's answer when the case cancels: the call is
// dropped once the secret is inside the client (the request sent, the
// answer or its part read).
template <class T>
asio::awaitable<Outcome> run_call(asio::awaitable<std::expected<T, NetError>> call, HttpsPeer& peer,
                                  bool cancel, bool answer_holds_it) {
    if (!cancel) {
        auto r = co_await std::move(call);
        co_return Outcome{false, r ? std::nullopt : std::optional<NetError>(r.error())};
    }
    auto client_holds_it = [&]() -> asio::awaitable<void> {
        co_await peer.answered();
        // The answer's bytes are inside the client once a block of its own
        // holds them; the request's secret is there all along.
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; answer_holds_it && i < 100000 && live_blocks_with_token() == 0; ++i)
            co_await asio::post(ex, asio::use_awaitable);
        // A cancel that finds the call between two operations is lost: let
        // it settle into its next read first.
        for (int i = 0; i < 100; ++i)
            co_await asio::post(ex, asio::use_awaitable);
    };
    auto r = co_await (std::move(call) || client_holds_it());
    if (r.index() == 1)
        co_return Outcome{true, std::nullopt};
    auto& done = std::get<0>(r);
    co_return Outcome{false, done ? std::nullopt : std::optional<NetError>(done.error())};
}

// Every buffer that held a token, a session authorization, a TURN
// credential or a token answer was wiped before it went back to the heap,
// and none is alive once the call is over.
TEST_P(SecretWipe, NoFreedBlockHoldsTheSecret) {
    static const auto pki = testsupport::make_test_pki();
    const WipeCase& c = GetParam();
    const bool stall = c.ending == Ending::Timeout || c.ending == Ending::Cancel;
    const auto limit = c.ending == Ending::Timeout ? std::chrono::nanoseconds(kShort)
                                                   : std::chrono::nanoseconds(10s);
    MallocText secret(c.length);
    put_secret(secret, c.length);
    MallocText answer(16384);
    MallocText body(16384);
    std::optional<Outcome> outcome;
    asio::io_context io;
    bool read_request = false;

    if (c.call == Call::SignalingConnect) {
        const AfterRequest after = c.ending == Ending::Success   ? AfterRequest::Accept
                                   : c.ending == Ending::Refusal ? AfterRequest::Refuse
                                                                 : AfterRequest::NeverAnswer;
        SignalingPeer peer(io, pki, after);
        F5Config config;
        config.url =
            *url::Url::parse("wss://127.0.0.1:" + std::to_string(peer.port()) + "/v1/agent/signal");
        config.tls = TlsOptions{false, {pki.ca_der}};
        config.connect_timeout = limit;
        config.reconnect = false;
        DeviceAuthContext auth;
        const std::string_view token = secret.view();
        auth.fetch_token = [token]() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
            co_return DeviceToken{proto::SecretText(token), false};
        };
        {
            Armed armed;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto client = f5_client_spawn(io.get_executor(), config, auth);
                    if (!client)
                        co_return;
                    Outcome seen;
                    if (c.ending == Ending::Cancel) {
                        co_await peer.request_read();
                        seen.cancelled = true;
                    } else {
                        while (auto event = co_await client->recv()) {
                            if (std::holds_alternative<F5Connected>(*event))
                                break;
                            if (const auto* d = std::get_if<F5Disconnect>(&*event);
                                d != nullptr && d->error)
                                seen.error = *d->error;
                            if (std::holds_alternative<F5Stopped>(*event))
                                break;
                        }
                    }
                    co_await client->shutdown();
                    outcome = seen;
                },
                asio::detached);
            io.run_for(20s);
            EXPECT_EQ(g_found.load(), 0) << "a freed block held the token";
        }
        read_request = peer.read_request();
    } else {
        // The answer each case's peer gives.
        if (c.call == Call::F4SendRequest) {
            if (c.ending == Ending::Success)
                put_http(answer, "201 Created", "{}");
            else if (c.ending == Ending::Refusal)
                put_http(answer, "401 Unauthorized", "");
        } else if (c.call == Call::F4IssueToken) {
            body << R"({"access_token":")" << secret.view()
                 << R"(","token_type":"Bearer","expires_at":")" << kExpiry << R"(","device_id":")"
                 << kId << R"(","tenant_id":")" << kId << R"(","restricted":false)"
                 << (c.ending == Ending::Refusal ? R"(,"extra":1})" : "}");
            put_http(answer, "200 OK", body.view());
        } else {
            // The credential in the answer is of the same cycle, at most
            // the grant's 512 characters.
            body
                << R"({"ice_servers":[{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":")"
                << secret.view().substr(0, 512) << R"("}],"expires_at":")"
                << (c.ending == Ending::Refusal ? "never" : kExpiry) << R"("})";
            put_http(answer, "200 OK", body.view());
        }
        HttpsPeer peer(io, pki, answer.view(), stall);
        const std::string origin = "https://127.0.0.1:" + std::to_string(peer.port());
        {
            Armed armed;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const bool cancel = c.ending == Ending::Cancel;
                    if (c.call == Call::TurnFetch) {
                        auto config = http_client_config_for_f7(*url::Url::parse(origin));
                        config.tls = TlsOptions{false, {pki.ca_der}};
                        config.timeout = limit;
                        auto client = TurnClient::create(config);
                        if (!client)
                            co_return;
                        // The session authorization whose base64url text is the secret.
                        auto authorization = proto::decode_base64url_exact(
                            secret.view(), secret.view().size() / 4 * 3);
                        if (!authorization)
                            co_return;
                        const std::array<std::uint8_t, 16> session_id{};
                        auto fetch =
                            fetch_turn_credentials(*client, session_id, std::move(*authorization));
                        outcome = co_await run_call(std::move(fetch), peer, cancel, true);
                        co_return;
                    }
                    auto config = HttpClientConfig::for_f4(*url::Url::parse(origin));
                    config.tls = TlsOptions{false, {pki.ca_der}};
                    config.timeout = limit;
                    auto client = F4Client::create(config);
                    if (!client)
                        co_return;
                    if (c.call == Call::F4IssueToken) {
                        const proto::TokenRequest request{std::vector<std::uint8_t>(64, 7)};
                        auto issue = f4_issue_token(*client, request);
                        outcome = co_await run_call(std::move(issue), peer, cancel, true);
                        co_return;
                    }
                    const std::optional<std::string_view> token = secret.view();
                    std::optional<std::string> json = std::string(R"({"purpose":"x"})");
                    auto send =
                        f4_send_request(*client, HttpMethod::Post, "/v1/agent/device/challenges",
                                        "emitirDesafioComTokenDispositivo", token, std::move(json),
                                        201, F4Answer::None);
                    outcome = co_await run_call(std::move(send), peer, cancel, false);
                },
                asio::detached);
            io.run_for(20s);
            EXPECT_EQ(g_found.load(), 0) << "a freed block held the secret";
        }
        read_request = peer.read_request();
    }

    EXPECT_TRUE(read_request) << "the call ended before its request reached the peer";
    ASSERT_TRUE(outcome) << "the call hung";
    switch (c.ending) {
        case Ending::Success:
            EXPECT_FALSE(outcome->cancelled);
            EXPECT_FALSE(outcome->error) << debug_text(*outcome->error);
            break;
        case Ending::Refusal:
            ASSERT_TRUE(outcome->error);
            if (c.call == Call::F4SendRequest || c.call == Call::SignalingConnect)
                EXPECT_EQ(*outcome->error, NetError::unauthorized()) << debug_text(*outcome->error);
            else
                EXPECT_EQ(outcome->error->kind, NetErrorKind::Protocol)
                    << debug_text(*outcome->error);
            break;
        case Ending::Timeout:
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(*outcome->error, NetError::timeout()) << debug_text(*outcome->error);
            break;
        case Ending::Cancel:
            EXPECT_TRUE(outcome->cancelled);
            break;
    }
    EXPECT_EQ(live_blocks_with_token(), 0) << "a live block held the secret at the end";
}

INSTANTIATE_TEST_SUITE_P(Calls, SecretWipe, ::testing::ValuesIn(wipe_cases()),
                         [](const auto& info) { return info.param.name; });

// --- The session authorization on its way in ---

// A session over the signalling client: the operator's side sends the
// session authorization at the contract's shortest whole-cycle size and at
// its largest (48 and 6144 bytes), the session's end, then an authorization
// outside the contract (which ends the connection). Neither its text nor its
// bytes may be in any block that goes back to the heap: the read buffer, each
// frame's text, the decoder's strings and bytes, the delivered message. And
// none is alive once the client is gone.
TEST(SessionAuthorizationWipe, NoFreedBlockHoldsItAfterASessionOverTheSignallingClient) {
    static const auto pki = testsupport::make_test_pki();
    MallocText shortest(64);
    MallocText largest(8192);
    MallocText refused(1024);
    put_secret(shortest, 64);
    put_secret(largest, 8192);
    put_secret(refused, 1024);
    auto authorization = [](MallocText& out, std::string_view text, std::string_view extra) {
        out << R"({"type":"authorization","session_id":")" << kId << R"(","cose_sign1":")" << text
            << "\"" << extra << "}";
    };
    MallocText first(256);
    MallocText second(8448);
    MallocText end(256);
    MallocText last(1280);
    authorization(first, shortest.view(), "");
    authorization(second, largest.view(), "");
    end << R"({"type":"session_end","session_id":")" << kId << R"(","reason":"ended_by_operator"})";
    authorization(last, refused.view(), R"(,"x":1)");

    asio::io_context io;
    SignalingPeer peer(io, pki, AfterRequest::Accept,
                       {first.view(), second.view(), end.view(), last.view()});
    F5Config config;
    config.url =
        *url::Url::parse("wss://127.0.0.1:" + std::to_string(peer.port()) + "/v1/agent/signal");
    config.tls = TlsOptions{false, {pki.ca_der}};
    config.reconnect = false;
    DeviceAuthContext auth;
    auth.fetch_token = []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
        co_return DeviceToken{proto::SecretText(kToken), false};
    };

    std::vector<std::size_t> sizes;
    std::size_t whole = 0;  // authorizations delivered with all their bytes
    std::size_t ends = 0;
    std::optional<F5Disconnect> why;
    bool ended = false;
    sizes.reserve(8);
    {
        Armed armed;
        g_bytes_armed = true;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto client = f5_client_spawn(io.get_executor(), config, auth);
                if (!client)
                    co_return;
                while (auto event = co_await client->recv()) {
                    if (const auto* m = std::get_if<proto::Message>(&*event)) {
                        if (const auto* a = m->get_if<proto::Authorization>()) {
                            sizes.push_back(a->cose_sign1.size());
                            const std::size_t n = a->cose_sign1.size();
                            bool same = n % kBytesPeriod == 0;
                            for (std::size_t i = 0; same && i < n; ++i)
                                same = a->cose_sign1[i] == kCycleBytes[i % kBytesPeriod];
                            whole += same ? 1 : 0;
                        }
                        if (m->is<proto::SessionEnd>())
                            ++ends;
                    }
                    if (const auto* d = std::get_if<F5Disconnect>(&*event))
                        why = *d;
                    if (std::holds_alternative<F5Stopped>(*event))
                        break;
                }
                co_await client->shutdown();
                ended = true;
            },
            asio::detached);
        io.run_for(20s);
        g_bytes_armed = false;
        EXPECT_EQ(g_found.load(), 0) << "a freed block held the session authorization";
    }
    EXPECT_TRUE(ended) << "the client hung";
    EXPECT_EQ(sizes, (std::vector<std::size_t>{48, 6144}));
    EXPECT_EQ(whole, 2u) << "an authorization arrived changed";
    EXPECT_EQ(ends, 1u);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, F5Disconnect::Kind::ProtocolViolation) << debug_text(*why);
    g_bytes_armed = true;
    EXPECT_EQ(live_blocks_with_token(), 0) << "a live block held it at the end";
    g_bytes_armed = false;
}

}  // namespace
}  // namespace zel::agent_net
