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
#include <span>
#include <string_view>
#include <vector>

#include "wiped_write_stream.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/tls_connect.hpp"

namespace zel::agent_net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Our write layer keeps the TLS stream from keeping copies of what it sends.
using F5Socket = beast::websocket::stream<WipedWriteStream<TlsStream>>;

struct F5Connection {
    F5Connection() = default;
    F5Connection(F5Connection&&) = default;
    F5Connection& operator=(F5Connection&&) = delete;
    ~F5Connection() { release(); }

    // Wipes what the stream's read buffer received, then lets the stream
    // go. No operation may be pending on it.
    void release() {
        if (!ws)
            return;
        ws->next_layer().wipe_reads();
        ws.reset();
    }

    std::shared_ptr<const TlsClientConfig> tls;  // outlives the stream
    std::unique_ptr<F5Socket> ws;
    std::uint64_t protocol_version = 0;
};

// Where one connection's messages are read, each over the last: sized once
// for the largest, so it never moves, and zeroed when freed. A message may
// carry a session authorization.
class MessageStore {
  public:
    explicit MessageStore(std::size_t limit) : bytes_(limit + 1) {}
    std::span<char> room() { return bytes_; }
    std::string_view text(std::size_t n) const { return {bytes_.data(), n}; }

  private:
    std::vector<char, proto::ZeroingAllocator<char>> bytes_;
};

NetError from_ws_error(const boost::system::error_code& ec);

// One whole message of at most `limit` bytes. The limit is ours, not the
// WebSocket stream's: the stream reports its own limit only through the
// failed teardown that follows it. Past the limit: too_large is set and
// nothing more is read.
struct LimitedRead {
    boost::system::error_code ec;
    bool too_large = false;
    std::size_t size = 0;  // of the message, in `store`
};
asio::awaitable<LimitedRead> read_message(F5Socket& ws, MessageStore& store, std::size_t limit);

// The connection under `connect_timeout`, hello exchange included.
asio::awaitable<std::expected<F5Connection, NetError>> f5_connect(const F5Config& config,
                                                                  const proto::SecretText& token);

}  // namespace zel::agent_net::detail
