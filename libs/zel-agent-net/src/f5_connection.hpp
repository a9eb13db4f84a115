#pragma once
// One signalling connection attempt and the mapping of WebSocket errors.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <expected>
#include <memory>

#include "wiped_write_stream.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/tls_connect.hpp"

namespace zel::agent_net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Our write layer keeps the TLS stream from keeping copies of what it sends.
using F5Socket = beast::websocket::stream<WipedWriteStream<TlsStream>>;

struct F5Connection {
    std::shared_ptr<const TlsClientConfig> tls;  // outlives the stream
    std::unique_ptr<F5Socket> ws;
    std::uint64_t protocol_version = 0;
};

NetError from_ws_error(const boost::system::error_code& ec);

// One whole message of at most `limit` bytes. The limit is ours, not the
// WebSocket stream's: the stream reports its own limit only through the
// failed teardown that follows it. Past the limit: too_large is set and
// nothing more is read.
struct LimitedRead {
    boost::system::error_code ec;
    bool too_large = false;
};
asio::awaitable<LimitedRead> read_message(F5Socket& ws, beast::flat_buffer& buffer,
                                          std::size_t limit);

// The connection under `connect_timeout`, hello exchange included.
asio::awaitable<std::expected<F5Connection, NetError>> f5_connect(const F5Config& config,
                                                                  const proto::SecretText& token);

}  // namespace zel::agent_net::detail
