#pragma once
// A write layer between a WebSocket stream and its TLS stream. Every write
// reaches the TLS stream as one buffer of our own, wiped as soon as that
// write completes (success, error or cancel): beast's ssl_stream coalesces a
// write of several buffers (an HTTP header is many) into a buffer it keeps
// for the connection's life and never wipes, and one buffer is never
// coalesced. The same completion can wipe a span of the caller's (the
// Authorization value inside the handshake request, which the WebSocket
// client frees as it is once the handshake ends).
//
// Reads pass through as they are, but every area they fill outside the
// caller's own buffer (the WebSocket stream's read buffer, which holds each
// frame on its way and goes back to the heap unwiped with the stream) is
// noted, so that wipe_reads() can zero it before the stream is released.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "zel/proto/secret.hpp"

namespace zel::agent_net::detail {

template <class Next>
class WipedWriteStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit WipedWriteStream(Next&& next) : next_(std::move(next)) {}
    WipedWriteStream(WipedWriteStream&&) = default;
    WipedWriteStream& operator=(WipedWriteStream&&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // `secret` lies inside the data of the next write and lives until that
    // write's handler runs. It is wiped when a write fails, or once a write
    // has taken all it was offered (then the caller reads it no more); a
    // partial write keeps it for the rest.
    void wipe_after_write(std::span<char> secret) { secret_ = secret; }
    // The caller's span no longer lives: never touch it.
    void forget_secret() { secret_ = {}; }

    // Reads into `own` wipe themselves; the notes skip them.
    void reads_own(std::span<const char> own) { own_ = own; }
    // Zeroes what the stream's own buffer received; no read may be pending,
    // and the stream must still be alive.
    void wipe_reads() {
        for (const auto& area : read_areas_)
            OPENSSL_cleanse(area.data(), area.size());
        read_areas_.clear();
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            note_read(static_cast<char*>(boost::asio::mutable_buffer(*it).data()),
                      boost::asio::mutable_buffer(*it).size());
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

  private:
    // A TLS record's plaintext: the TLS stream writes no more at once.
    static constexpr std::size_t kMaxWrite = 16 * 1024;

    template <class ConstBuffers>
    struct WriteOp {
        WipedWriteStream& s;
        ConstBuffers buffers;
        std::size_t offered = 0;
        std::size_t copied = 0;

        template <class Self>
        void operator()(Self& self) {
            offered = boost::asio::buffer_size(buffers);
            copied = std::min(offered, kMaxWrite);
            // Grows while empty of data, so no copy goes back to the heap.
            if (s.buffer_.size() < copied)
                s.buffer_.resize(copied);
            boost::asio::buffer_copy(boost::asio::buffer(s.buffer_.data(), copied), buffers);
            s.next_.async_write_some(boost::asio::buffer(s.buffer_.data(), copied),
                                     std::move(self));
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            OPENSSL_cleanse(s.buffer_.data(), copied);
            if (!s.secret_.empty() && (ec || (offered != 0 && n == offered))) {
                OPENSSL_cleanse(s.secret_.data(), s.secret_.size());
                s.secret_ = {};
            }
            self.complete(ec, n);
        }
    };

    // The stream's read buffer is one block inside the stream: its areas
    // overlap or touch, and grow into a few spans at most.
    void note_read(char* p, std::size_t n) {
        if (n == 0)
            return;
        if (!own_.empty() && p >= own_.data() && p + n <= own_.data() + own_.size())
            return;
        for (auto& area : read_areas_) {
            char* lo = area.data();
            char* hi = lo + area.size();
            if (p <= hi && p + n >= lo) {
                char* from = std::min(lo, p);
                char* to = std::max(hi, p + n);
                area = {from, static_cast<std::size_t>(to - from)};
                return;
            }
        }
        read_areas_.emplace_back(p, n);
    }

    Next next_;
    std::span<const char> own_;
    std::vector<std::span<char>> read_areas_;
    // Holds data only while a write is pending; zeroed when freed, for the
    // stream that goes away with its write unfinished.
    std::vector<char, proto::ZeroingAllocator<char>> buffer_;
    std::span<char> secret_;
};

// The WebSocket stream closes its connection through these (found by ADL).
template <class Next>
void teardown(boost::beast::role_type role, WipedWriteStream<Next>& s,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WipedWriteStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zel::agent_net::detail
