#include "test_https_server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zel::testsupport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const char* reason_of(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

TestReply TestReply::http(unsigned status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string content_type) {
    std::string raw = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
    if (status != 204)
        raw += fmt::format("Content-Length: {}\r\n", body.size());
    if (!body.empty() && !content_type.empty())
        raw += fmt::format("Content-Type: {}\r\n", content_type);
    for (const auto& [name, value] : headers)
        raw += fmt::format("{}: {}\r\n", name, value);
    raw += "Connection: close\r\n\r\n";
    if (status != 204)
        raw += body;
    return {std::move(raw), false};
}

struct TestHttpsServer::Impl {
    asio::io_context ioc;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    mutable std::mutex mutex;
    TestHandler handler;
    std::vector<TestRequest> seen;
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec)
            co_return;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(4 * 1024 * 1024);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec)
            co_return;
        auto& msg = parser.get();
        TestRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers[name] = std::string(f.value());
        }
        request.body = msg.body();
        TestHandler h;
        {
            std::lock_guard lock(mutex);
            seen.push_back(request);
            h = handler;
        }
        TestReply reply = h ? h(request) : TestReply::http(404);
        if (reply.stall) {
            if (!reply.raw.empty())
                co_await asio::async_write(stream, asio::buffer(reply.raw), kTuple);
            asio::steady_timer forever(ioc, std::chrono::hours(24));
            co_await forever.async_wait(kTuple);
            co_return;
        }
        co_await asio::async_write(stream, asio::buffer(reply.raw), kTuple);
        co_await stream.async_shutdown(kTuple);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec)
                co_return;
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
        }
    }
};

TestHttpsServer::TestHttpsServer(const TestPki& pki, TestHandler handler, TestServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    SSL_CTX* ctx = impl_->ssl.native_handle();
    if (options.min_tls_version || options.max_tls_version) {
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    }
    if (options.min_tls_version)
        SSL_CTX_set_min_proto_version(ctx, options.min_tls_version);
    if (options.max_tls_version)
        SSL_CTX_set_max_proto_version(ctx, options.max_tls_version);
    impl_->ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    impl_->ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestHttpsServer::~TestHttpsServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

std::string TestHttpsServer::origin() const {
    return fmt::format("https://127.0.0.1:{}", port_);
}

std::vector<TestRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t TestHttpsServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen.size();
}

void TestHttpsServer::set_handler(TestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::uint16_t unused_loopback_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    return port;
}

}  // namespace zel::testsupport
