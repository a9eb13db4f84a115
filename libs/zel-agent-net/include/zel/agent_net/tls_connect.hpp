#pragma once
// One verified TLS connection to an https or wss target: name resolution,
// TCP connect, the proxy tunnel of the rule, and the handshake with the
// server name checked, all before `deadline`. The HTTPS engine uses it; so
// can a WebSocket client (wrap the stream in beast::websocket::stream).

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "zel/agent_net/https_client.hpp"

namespace zel::agent_net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// `target` must be https or wss with a host (port 443 when none is given).
// The stream's expiry stays at `deadline`; move it for later operations.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, HttpError>> connect_tls(
    const TlsClientConfig& tls, ProxyRule proxy, const url::Url& target,
    std::chrono::steady_clock::time_point deadline);

}  // namespace zel::agent_net
