#pragma once
// One verified TLS connection to an https or wss target: name resolution,
// TCP connect, the proxy tunnel of the rule, and the handshake with the
// server name checked, all before `deadline`. The HTTPS engine uses it; so
// can a WebSocket client (wrap the stream in beast::websocket::stream).

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "zel/agent_net/https_client.hpp"

namespace zel::agent_net {

// Raised when the call that owns a connection has been cancelled.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// The TCP layer beneath a call's TLS stream. Once the call's flag is up it
// starts nothing more: the socket is closed and the step fails at once. A
// cancellation reaches only the operation pending at that moment, so a
// composed read whose completion was already queued (the TLS record loop,
// an HTTP or WebSocket parser's loop) would go on reading otherwise.
class AbortableTcp {
  public:
    using next_layer_type = boost::beast::tcp_stream;
    using lowest_layer_type = next_layer_type::socket_type;
    using executor_type = next_layer_type::executor_type;

    AbortableTcp(next_layer_type&& next, AbortFlag aborted)
        : next_(std::move(next)), aborted_(std::move(aborted)) {}
    AbortableTcp(AbortableTcp&&) = default;
    AbortableTcp& operator=(AbortableTcp&&) = default;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        close_if_aborted();
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        close_if_aborted();
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    void close_if_aborted() {
        if (aborted_ && aborted_->load() && next_.socket().is_open())
            next_.close();
    }

    next_layer_type next_;
    AbortFlag aborted_;
};

// A WebSocket stream over our TLS stream closes its connection through these.
inline void teardown(boost::beast::role_type role, AbortableTcp& s,
                     boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, AbortableTcp& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using TlsStream = boost::beast::ssl_stream<AbortableTcp>;

// `target` must be https or wss with a host (port 443 when none is given).
// The stream's expiry stays at `deadline`; move it for later operations.
// With `aborted` raised, the connection fails its next step. A failed
// lookup of the target's name names the host and `source`, where it came
// from ("servers.signaling").
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, HttpError>>
connect_tls(const TlsClientConfig& tls, ProxyRule proxy, const url::Url& target,
            std::chrono::steady_clock::time_point deadline, AbortFlag aborted = {},
            std::string_view source = {});

}  // namespace zel::agent_net
