#include "test_signaling_relay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zel::testsupport {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using Socket = ws::stream<asio::ssl::stream<asio::ip::tcp::socket>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLimit = 278528;
}  // namespace

struct TestSignalingRelay::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};
    std::function<bool(std::string_view)> token_ok;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t hellos = 0;
    std::deque<proto::Message> inbox;
    std::shared_ptr<Socket> current;  // touched on the io thread only
    std::deque<std::string> outbox;   // io thread only
    bool writing = false;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
        auto s = std::make_shared<Socket>(std::move(sock), tls);
        auto [hec] = co_await s->next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(s->next_layer(), buffer, req, kTuple);
        if (rec || !ws::is_upgrade(req)) co_return;
        const std::string auth(req[http::field::authorization]);
        if (!auth.starts_with("Bearer ") || !token_ok(std::string_view(auth).substr(7))) {
            http::response<http::string_body> refuse{http::status::unauthorized, req.version()};
            refuse.prepare_payload();
            (void)co_await http::async_write(s->next_layer(), refuse, kTuple);
            co_return;
        }
        s->set_option(ws::stream_base::decorator([](ws::response_type& res) {
            res.set(http::field::sec_websocket_protocol, "kesto.f5.v1");
        }));
        auto [aec] = co_await s->async_accept(req, kTuple);
        if (aec) co_return;
        s->text(true);
        bool greeted = false;
        for (;;) {
            beast::flat_buffer frame;
            auto [ec, n] = co_await s->async_read(frame, kTuple);
            if (ec) break;
            const std::string text = beast::buffers_to_string(frame.data());
            auto msg = proto::decode_message(text, kLimit);
            if (!msg) continue;
            if (!greeted) {
                if (!msg->get_if<proto::Hello>()) break;
                greeted = true;
                current = s;
                outbox.push_front(*proto::encode_message(proto::Message{proto::HelloAck{1}}, kLimit));
                pump();
                std::lock_guard lock(mutex);
                ++hellos;
                changed.notify_all();
                continue;
            }
            std::lock_guard lock(mutex);
            inbox.push_back(std::move(*msg));
            changed.notify_all();
        }
        if (current == s) current.reset();
    }

    // Writes the queue in order on the current connection.
    void pump() {
        if (writing || !current || outbox.empty()) return;
        writing = true;
        auto s = current;
        auto text = std::make_shared<std::string>(std::move(outbox.front()));
        outbox.pop_front();
        s->async_write(asio::buffer(*text), [self = shared_from_this(), s, text](
                                                beast::error_code, std::size_t) {
            self->writing = false;
            self->pump();
        });
    }
};

TestSignalingRelay::TestSignalingRelay(const TestPki& pki,
                                       std::function<bool(std::string_view)> token_ok)
    : impl_(std::make_shared<Impl>()) {
    impl_->token_ok = std::move(token_ok);
    impl_->tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    impl_->tls.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestSignalingRelay::~TestSignalingRelay() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string TestSignalingRelay::url() const {
    return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
           "/v1/agent/signal";
}

std::size_t TestSignalingRelay::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hellos;
}

bool TestSignalingRelay::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->hellos >= n; });
}

bool TestSignalingRelay::send_text(std::string text) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(impl_->io, [impl = impl_, text = std::move(text), done]() mutable {
        if (!impl->current) {
            done->set_value(false);
            return;
        }
        impl->outbox.push_back(std::move(text));
        impl->pump();
        done->set_value(true);
    });
    return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
}

bool TestSignalingRelay::send(const proto::Message& message) {
    auto text = proto::encode_message(message, kLimit);
    return text && send_text(std::move(*text));
}

std::optional<proto::Message> TestSignalingRelay::next(std::chrono::milliseconds limit) {
    return next_where([](const proto::Message&) { return true; }, limit);
}

std::optional<proto::Message> TestSignalingRelay::next_where(
    const std::function<bool(const proto::Message&)>& pick, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(impl_->mutex);
    for (;;) {
        while (!impl_->inbox.empty()) {
            auto m = std::move(impl_->inbox.front());
            impl_->inbox.pop_front();
            if (pick(m)) return m;
        }
        if (impl_->changed.wait_until(lock, until) == std::cv_status::timeout && impl_->inbox.empty())
            return std::nullopt;
    }
}

}  // namespace zel::testsupport
