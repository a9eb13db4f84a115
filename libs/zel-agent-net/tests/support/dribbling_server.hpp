#pragma once
// A slow peer for cancellation tests: a loopback TLS server on its own
// thread that reads each request's head (and its Content-Length body) and
// then sends its answer a few bytes at a time, each piece a TLS record of
// its own, `records` pieces together as one burst every `every`. After
// `bursts` bursts it sends nothing more and keeps the connection open, so a
// call that is not cancelled runs to its own limit. It notes when the
// client lets the connection go.
//
// CancelAtBurst cancels a call at one chosen moment of such an answer: the
// client's thread is held while burst `burst` goes out, then the cancel is
// posted `hops` handlers deep and the thread let go, so that the burst's
// reads and the cancel wait in the client's queue together, in one of the
// orders a real cancel meets (a read pending, or a completed read waiting).

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "test_ca.hpp"

namespace zel::testsupport {

struct Dribble {
    std::string answer;
    std::size_t bytes = 4;
    std::size_t records = 2;
    std::chrono::milliseconds every{10};
    std::size_t bursts = 12;
    // On the server's thread, just before (false) and after (true) each burst.
    std::function<void(std::size_t burst, bool sent)> hook;
};

class DribblingServer {
  public:
    explicit DribblingServer(const TestPki& pki) {
        tls_.use_certificate_chain(boost::asio::buffer(pki.server_cert_pem));
        tls_.use_private_key(boost::asio::buffer(pki.server_key_pem),
                             boost::asio::ssl::context::pem);
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DribblingServer() {
        io_.stop();
        thread_.join();
    }
    DribblingServer(const DribblingServer&) = delete;
    DribblingServer& operator=(const DribblingServer&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

    // The schedule of the next connections.
    void answer_with(Dribble d) {
        std::lock_guard lock(mutex_);
        next_ = std::move(d);
    }

    // When the `n`th connection was let go by the client, within `limit`.
    std::optional<std::chrono::steady_clock::time_point> wait_dropped(
        std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return dropped_ >= n; }))
            return std::nullopt;
        return dropped_at_;
    }

  private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            if (ec)
                co_return;
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        Stream s(std::move(socket), tls_);
        Dribble d;
        {
            std::lock_guard lock(mutex_);
            d = next_;
        }
        auto [hec] = co_await s.async_handshake(boost::asio::ssl::stream_base::server, kTuple);
        if (hec)
            co_return;
        // The request's head, and its body when it announces one.
        std::string in;
        std::size_t want = std::string::npos;
        std::array<char, 4096> chunk{};
        while (in.size() < want) {
            auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(chunk), kTuple);
            if (ec)
                co_return;
            in.append(chunk.data(), n);
            if (const auto end = in.find("\r\n\r\n");
                want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                if (const auto at = in.substr(0, end).find("Content-Length: ");
                    at != std::string::npos)
                    length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
                want = end + 4 + length;
            }
        }
        bool gone = false;
        boost::asio::co_spawn(
            io_,
            [this, &s, &gone]() -> boost::asio::awaitable<void> {
                std::array<char, 256> sink{};
                for (;;) {
                    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(sink), kTuple);
                    if (ec)
                        break;
                }
                gone = true;
                std::lock_guard lock(mutex_);
                ++dropped_;
                dropped_at_ = std::chrono::steady_clock::now();
                cv_.notify_all();
            },
            boost::asio::detached);
        using Cork = boost::asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
        boost::asio::steady_timer pause(io_);
        std::size_t at = 0;
        for (std::size_t burst = 0; burst < d.bursts && !gone; ++burst) {
            pause.expires_after(d.every);
            co_await pause.async_wait(kTuple);
            if (gone)
                break;
            if (d.hook)
                d.hook(burst, false);
            // Corked: the burst's records reach the client together.
            boost::system::error_code ec;
            s.next_layer().set_option(Cork(true), ec);
            for (std::size_t r = 0; r < d.records && at < d.answer.size() && !ec; ++r) {
                const std::size_t n = std::min(d.bytes, d.answer.size() - at);
                auto [wec, wn] = co_await boost::asio::async_write(
                    s, boost::asio::buffer(d.answer.data() + at, n), kTuple);
                ec = wec;
                at += n;
            }
            boost::system::error_code ignored;
            s.next_layer().set_option(Cork(false), ignored);
            if (d.hook)
                d.hook(burst, true);
            if (ec)
                break;
        }
        // Until the client goes.
        while (!gone) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(kTuple);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{
        io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Dribble next_;
    std::size_t dropped_ = 0;
    std::chrono::steady_clock::time_point dropped_at_;
    std::thread thread_;
};

class CancelAtBurst {
  public:
    CancelAtBurst(boost::asio::io_context& client, std::size_t burst, int hops,
                  std::function<void()> cancel)
        : client_(client), burst_(burst), hops_(hops), cancel_(std::move(cancel)) {}

    // `d` with the cancel hooked in.
    Dribble hooked(Dribble d) {
        d.hook = [this](std::size_t b, bool sent) {
            if (b != burst_)
                return;
            if (!sent) {
                boost::asio::post(client_, [this] { held_.acquire(); });
                return;
            }
            post_hops(hops_);
            held_.release();
        };
        return d;
    }

    // When the cancel ran on the client's thread; none before it did.
    std::optional<std::chrono::steady_clock::time_point> cancelled_at() const {
        const auto t = at_.load();
        if (t == 0)
            return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
    }

  private:
    void post_hops(int n) {
        boost::asio::post(client_, [this, n] {
            if (n > 1) {
                post_hops(n - 1);
                return;
            }
            at_ = std::chrono::steady_clock::now().time_since_epoch().count();
            cancel_();
        });
    }

    boost::asio::io_context& client_;
    std::size_t burst_;
    int hops_;
    std::function<void()> cancel_;
    std::binary_semaphore held_{0};
    std::atomic<std::chrono::steady_clock::rep> at_{0};
};

}  // namespace zel::testsupport
