#include "f5_connection.hpp"

#include "abortable_call.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zel::agent_net::detail {
namespace {

namespace ws = beast::websocket;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

NetError from_handshake_error(const boost::system::error_code& ec, const ws::response_type& res) {
    if (ec == ws::error::upgrade_declined) {
        const auto status = static_cast<std::uint16_t>(res.result_int());
        if (status == 401)
            return NetError::unauthorized();
        if (status == 429)
            return NetError::rate_limited(std::nullopt);
        if (status >= 500 && status <= 599)
            return NetError::server(status);
        return NetError::unexpected_status(status);
    }
    return from_ws_error(ec);
}

std::uint16_t close_code_of(const F5Socket& s) {
    const auto code = static_cast<std::uint16_t>(s.reason().code);
    return code == 0 ? std::uint16_t{1005} : code;
}

// Everything that connect_timeout bounds.
asio::awaitable<std::expected<void, NetError>> open(const F5Config& config, F5Connection& conn,
                                                    const proto::WipedString& bearer,
                                                    AbortFlag aborted) {
    const std::string host_text(config.url.host_text());
    const std::uint16_t port = config.url.port().value_or(443);
    // No proxy for signalling: a direct connection.
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.connect_timeout);
    auto stream = co_await connect_tls(*conn.tls, ProxyRule::None, config.url, deadline,
                                       std::move(aborted), "servers.signaling");
    if (!stream)
        co_return std::unexpected(NetError::from_http_error(std::move(stream.error())));
    auto& tcp = beast::get_lowest_layer(**stream);
    tcp.expires_never();  // the whole attempt is bounded by our own timer
    boost::system::error_code nec;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), nec);
    conn.ws = std::make_unique<F5Socket>(std::move(**stream));

    ws::stream_base::timeout t{};
    t.handshake_timeout = beast::websocket::stream_base::none();
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    conn.ws->set_option(t);
    conn.ws->read_message_max(0);  // no limit of its own: read_message enforces ours
    // The handshake request holds its own copy of the Authorization value
    // and is freed as it is when the handshake ends; the write layer wipes
    // that copy when the request's write completes, whatever its outcome,
    // while the request still lives.
    auto& writes = conn.ws->next_layer();
    conn.ws->set_option(ws::stream_base::decorator([&bearer, &writes](ws::request_type& req) {
        req.erase(http::field::user_agent);
        req.set(http::field::authorization, bearer);
        req.set(http::field::sec_websocket_protocol, kF5Subprotocol);
        // The fields own this storage; the view is const only by interface.
        const auto stored = req[http::field::authorization];
        writes.wipe_after_write({const_cast<char*>(stored.data()), stored.size()});
    }));

    std::string target = config.url.path();
    if (target.empty())
        target = "/";
    std::string host_header = config.url.port() ? fmt::format("{}:{}", host_text, port) : host_text;
    ws::response_type res;
    auto [hec] = co_await conn.ws->async_handshake(res, host_header, target, kTuple);
    writes.forget_secret();  // the request is gone
    if (hec)
        co_return std::unexpected(from_handshake_error(hec, res));
    auto proto = res.find(http::field::sec_websocket_protocol);
    if (proto == res.end())
        co_return std::unexpected(NetError::protocol("subprotocolo ausente na resposta"));
    if (proto->value() != kF5Subprotocol)
        co_return std::unexpected(NetError::protocol("subprotocolo inesperado"));

    auto hello = proto::encode_message(
        proto::Message{proto::Hello{config.protocol_version, proto::Role::Agent}},
        static_cast<std::size_t>(config.max_message));
    if (!hello)
        co_return std::unexpected(NetError::too_large());
    conn.ws->text(true);
    auto [wec, wn] = co_await conn.ws->async_write(asio::buffer(*hello), kTuple);
    (void)wn;
    if (wec)
        co_return std::unexpected(from_ws_error(wec));

    MessageStore store(static_cast<std::size_t>(config.max_message));
    for (;;) {
        auto [ec, too_large, size] =
            co_await read_message(*conn.ws, store, static_cast<std::size_t>(config.max_message));
        if (too_large)
            co_return std::unexpected(NetError::too_large());
        if (ec == ws::error::closed)
            co_return std::unexpected(NetError::closed(close_code_of(*conn.ws)));
        if (ec)
            co_return std::unexpected(from_ws_error(ec));
        if (conn.ws->got_binary())
            co_return std::unexpected(NetError::protocol("quadro binário"));
        auto msg =
            proto::decode_message(store.text(size), static_cast<std::size_t>(config.max_message));
        if (!msg)
            co_return std::unexpected(NetError::protocol(proto::to_text(msg.error())));
        if (const auto* ack = msg->get_if<proto::HelloAck>()) {
            if (ack->protocol_version > config.protocol_version)
                co_return std::unexpected(NetError::version_rejected());
            conn.protocol_version = ack->protocol_version;
            co_return std::expected<void, NetError>{};
        }
        if (const auto* err = msg->get_if<proto::ErrorMessage>();
            err != nullptr && err->code.text() == "versao_protocolo_nao_suportada")
            co_return std::unexpected(NetError::version_rejected());
        co_return std::unexpected(NetError::protocol(
            fmt::format("esperado hello_ack, recebido {}", proto::f5_message_kind_name(*msg))));
    }
}

}  // namespace

asio::awaitable<LimitedRead> read_message(F5Socket& ws, MessageStore& store, std::size_t limit) {
    constexpr std::size_t kChunk = 64 * 1024;
    const auto room = store.room();
    // What the stream reads straight into our store is wiped with it.
    ws.next_layer().reads_own(room);
    std::size_t used = 0;
    for (;;) {
        const std::size_t n = std::min(kChunk, room.size() - used);
        auto [ec, got] = co_await ws.async_read_some(asio::buffer(room.data() + used, n), kTuple);
        used += got;
        if (ec)
            co_return LimitedRead{ec, false, 0};
        if (used > limit)
            co_return LimitedRead{{}, true, 0};
        if (ws.is_message_done())
            co_return LimitedRead{{}, false, used};
    }
}

NetError from_ws_error(const boost::system::error_code& ec) {
    if (ec == ws::error::closed || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated ||
        ec == beast::error::timeout /* never set: timeouts are ours */)
        return NetError::closed(1006);
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
        return NetError::too_large();
    if (ec == ws::error::bad_frame_payload)  // invalid UTF-8
        return NetError::transport(ec.message());
    if (ec == ws::condition::protocol_violation)
        return NetError::protocol(ec.message());
    return NetError::transport(ec.message());
}

asio::awaitable<std::expected<F5Connection, NetError>> f5_connect(const F5Config& config,
                                                                  const proto::SecretText& token) {
    if (config.url.scheme() != "wss" || !config.url.has_host())
        co_return std::unexpected(NetError::config("URL de sinalização inválida"));
    const auto bearer = bearer_value(token.expose());
    if (!valid_header_value(bearer))
        co_return std::unexpected(NetError::protocol("token com caracteres inválidos"));
    auto tls = config.tls.client_config();
    if (!tls)
        co_return std::unexpected(tls.error());

    F5Connection conn;
    conn.tls = *tls;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex);
    deadline.expires_after(config.connect_timeout);
    // A stop or the deadline that finds the handshake between two reads
    // still ends it.
    auto opening = run_abortable<std::expected<void, NetError>>(
        [&](AbortFlag aborted) { return open(config, conn, bearer, std::move(aborted)); });
    auto result = co_await (std::move(opening) || deadline.async_wait(kTuple));
    if (result.index() == 1)
        co_return std::unexpected(NetError::timeout());
    auto& opened = std::get<0>(result);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    co_return std::move(conn);
}

}  // namespace zel::agent_net::detail
