#include <fmt/format.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <random>

#include "f5_connection.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/log.hpp"
#include "zel/base/try.hpp"

namespace zel::agent_net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wsn = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "zel_agent_net::f5";

namespace detail {

struct F5Shared : std::enable_shared_from_this<F5Shared> {
    explicit F5Shared(asio::any_io_executor ex)
        : strand(ex),
          outbound(ex, kF5OutboundCapacity),
          events(ex, kF5EventCapacity),
          stop_changed(ex, 1),
          done(ex, 1) {}
    asio::any_io_executor strand;  // the driver's
    asio::experimental::concurrent_channel<void(error_code, std::string)> outbound;
    asio::experimental::concurrent_channel<void(error_code, F5Event)> events;
    std::atomic<bool> stop{false};
    asio::experimental::concurrent_channel<void(error_code)> stop_changed;
    asio::experimental::concurrent_channel<void(error_code)> done;
    std::atomic<bool> stopped_taken{false};
    std::atomic<bool> shutdown_started{false};
    std::uint64_t max_message = 0;

    // The stop comes from other chains' threads. Boost 1.81's channel
    // refuses a send after a cancelled receive (every lost race of a
    // wait on the stop) until a receiver waits again, so a wake sent
    // between the driver's look at the flag and its wait would be lost,
    // and the driver would wait out whatever it was doing. A second wake
    // from the driver's strand cannot fall there.
    void request_stop() {
        stop = true;
        stop_changed.try_send(error_code{});
        asio::post(strand,
                   [self = shared_from_this()] { self->stop_changed.try_send(error_code{}); });
    }
};

}  // namespace detail

std::expected<void, NetError> check_f5_settings(const F5Config& c) {
    if (c.url.scheme() != "wss")
        return std::unexpected(NetError::config("a sinalização exige wss://"));
    if (c.url.has_credentials())
        return std::unexpected(NetError::config("URL de sinalização com credenciais"));
    if (c.url.query() || c.url.fragment())
        return std::unexpected(NetError::config(
            "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"));
    if (c.max_message == 0 || c.ping_interval <= std::chrono::nanoseconds::zero())
        return std::unexpected(NetError::config("limites de sinalização inválidos"));
    return {};
}

std::string debug_text(const F5Disconnect& r) {
    using K = F5Disconnect::Kind;
    switch (r.kind) {
        case K::Closed:
            return fmt::format("Closed({})", r.code);
        case K::HeartbeatTimeout:
            return "HeartbeatTimeout";
        case K::MessageTooLarge:
            return "MessageTooLarge";
        case K::ProtocolViolation:
            return fmt::format("ProtocolViolation({})", base::debug_quoted(r.text));
        case K::Transport:
            return fmt::format("Transport({})", base::debug_quoted(r.text));
        case K::ConnectFailed:
            return fmt::format("ConnectFailed({})", debug_text(*r.error));
        case K::Shutdown:
            return "Shutdown";
    }
    return {};
}

namespace f5_rules {

bool stop_after_connection(const F5Config& c, const F5Disconnect& reason, bool session_end_seen) {
    if (reason.kind == F5Disconnect::Kind::Shutdown)
        return true;
    if (session_end_seen && c.reconnect)
        return c.stop_after_session_end;
    return !c.reconnect;
}

bool stop_after_failed_attempt(const F5Config& c, const NetError& e) {
    return !c.reconnect || e.kind == NetErrorKind::Config;
}

std::uint32_t counter_after_connection(const F5Config& c, std::uint32_t attempts,
                                       std::chrono::nanoseconds lasted) {
    return lasted >= c.stable_after ? 0 : attempts;
}

bool idle_expired(const F5Config& c, std::chrono::nanoseconds silent_for) {
    return silent_for >= c.idle_timeout;
}

std::chrono::nanoseconds rate_limit_wait(const NetError& e) {
    if (e.kind != NetErrorKind::RateLimited || !e.retry_after_secs)
        return {};
    // Saturate: a huge Retry-After must not wrap into a short wait.
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000);
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*e.retry_after_secs, kMaxSecs)));
}

}  // namespace f5_rules

namespace {

using detail::F5Shared;
using detail::F5Socket;

enum class Delivered { Ok, Gone, Stopped };

// Completes once the stop flag is set; leaves it set for the next waiter.
asio::awaitable<void> wait_stop(F5Shared& s) {
    if (!s.stop)
        co_await s.stop_changed.async_receive(kTuple);
    s.stop_changed.try_send(error_code{});
}

// Waits for room; a stop ends the wait too (the event is dropped then), so a
// full queue that nobody drains cannot hold a shutdown.
asio::awaitable<Delivered> deliver(F5Shared& s, F5Event event) {
    if (s.stop)
        co_return s.events.try_send(error_code{}, std::move(event)) ? Delivered::Ok
                                                                    : Delivered::Stopped;
    auto r = co_await (s.events.async_send(error_code{}, std::move(event), kTuple) || wait_stop(s));
    if (r.index() == 1)
        co_return Delivered::Stopped;
    co_return std::get<0>(std::get<0>(r)) ? Delivered::Gone : Delivered::Ok;
}

// Sleeps `d` unless the stop flag is set first; true when it slept.
asio::awaitable<bool> sleep_unless_stopped(F5Shared& s, std::chrono::nanoseconds d) {
    if (s.stop)
        co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    auto r = co_await (t.async_wait(kTuple) || wait_stop(s));
    co_return r.index() == 0;
}

struct ReadItem {
    proto::WipedString data;  // may carry a session authorization
    bool binary = false;
    bool too_large = false;
};
using ReadChannel = asio::experimental::channel<void(error_code, ReadItem)>;

// Keeps one read pending on the socket so that control frames (pings, the
// server's close) are answered while the driver is busy elsewhere.
asio::awaitable<void> read_loop(F5Socket& ws, ReadChannel& out, std::size_t limit) {
    detail::MessageStore store(limit);
    for (;;) {
        auto [ec, too_large, size] = co_await detail::read_message(ws, store, limit);
        ReadItem item;
        item.too_large = too_large;
        if (!ec && !too_large) {
            item.binary = ws.got_binary();
            item.data.assign(store.text(size));
        }
        auto [sec] = co_await out.async_send(ec, std::move(item), kTuple);
        if (sec || ec || too_large)
            co_return;
    }
}

struct Ended {
    F5Disconnect reason;
    std::optional<wsn::close_code> close;  // the close frame the driver sends
};

Ended from_read_error(const error_code& ec, const F5Socket& ws) {
    if (ec == wsn::error::closed) {
        const auto code = static_cast<std::uint16_t>(ws.reason().code);
        return {F5Disconnect::closed(code == 0 ? std::uint16_t{1005} : code), {}};
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return {F5Disconnect::closed(1006), {}};
    NetError e = detail::from_ws_error(ec);
    switch (e.kind) {
        case NetErrorKind::Protocol:
            return {F5Disconnect::protocol_violation(e.text), {}};
        case NetErrorKind::TooLarge:
            return {F5Disconnect::message_too_large(), wsn::close_code::too_big};
        case NetErrorKind::Closed:
            return {F5Disconnect::closed(e.status), {}};
        default:
            return {F5Disconnect::transport(to_text(e)), {}};
    }
}

// A write that fails because the stream was closed under it (the server's
// close frame or the end of the stream, met by the reader) ends the
// connection with the reader's reason, not as a write failure.
asio::awaitable<Ended> after_write_error(const error_code& ec, ReadChannel& reads,
                                         std::optional<std::pair<error_code, ReadItem>>& pending,
                                         F5Socket& ws) {
    const Ended failed{F5Disconnect::transport(to_text(detail::from_ws_error(ec))), {}};
    if (ec != asio::error::operation_aborted && ec != wsn::error::closed)
        co_return failed;
    if (!pending) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::seconds(2));
        auto r = co_await (reads.async_receive(kTuple) || t.async_wait(kTuple));
        if (r.index() == 0) {
            auto [rec, item] = std::move(std::get<0>(r));
            pending.emplace(rec, std::move(item));
        }
    }
    if (pending && pending->first)
        co_return from_read_error(pending->first, ws);
    co_return failed;
}

struct ConnectedState {
    Steady::time_point last_received;
    bool session_end_seen = false;
};

// Serves one established connection until it ends.
asio::awaitable<Ended> serve(F5Shared& s, const F5Config& c, F5Socket& ws, ConnectedState& st,
                             std::mt19937_64& rng) {
    auto ex = co_await asio::this_coro::executor;
    const auto limit = static_cast<std::size_t>(c.max_message);
    ws.control_callback(
        [&st](wsn::frame_type, beast::string_view) { st.last_received = Steady::now(); });

    ReadChannel reads(ex, 0);
    asio::experimental::channel<void(error_code)> reader_done(ex, 1);
    asio::co_spawn(ex, read_loop(ws, reads, limit),
                   [&](std::exception_ptr) { reader_done.try_send(error_code{}); });

    asio::steady_timer ticker(ex);
    ticker.expires_after(c.ping_interval);

    std::optional<std::string> pending_text;
    std::optional<std::pair<error_code, ReadItem>> pending_read;
    bool pending_tick = false;
    bool outbound_closed = false;

    std::optional<Ended> ended;
    for (;;) {
        if (s.stop) {
            ended = Ended{F5Disconnect::shutdown(), wsn::close_code::normal};
            break;
        }
        if (outbound_closed) {
            ended = Ended{F5Disconnect::shutdown(), wsn::close_code::normal};
            break;
        }

        // Take one ready source, chosen at random, else wait for the first.
        int ready[3];
        int n = 0;
        if (pending_text)
            ready[n++] = 0;
        if (pending_tick)
            ready[n++] = 1;
        if (pending_read)
            ready[n++] = 2;
        if (n == 0) {
            auto [order, e_stop, e_out, text, e_tick, e_read, item] =
                co_await asio::experimental::make_parallel_group(
                    s.stop_changed.async_receive(asio::deferred),
                    s.outbound.async_receive(asio::deferred), ticker.async_wait(asio::deferred),
                    reads.async_receive(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            if (!e_stop)
                s.stop_changed.try_send(error_code{});
            if (!e_out)
                pending_text = std::move(text);
            else if (e_out != asio::error::operation_aborted &&
                     e_out != asio::experimental::error::channel_cancelled)
                outbound_closed = true;
            if (!e_tick)
                pending_tick = true;
            if (e_read != asio::error::operation_aborted &&
                e_read != asio::experimental::error::channel_cancelled)
                pending_read.emplace(e_read, std::move(item));
            continue;
        }
        const int pick = ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];

        if (pick == 0) {
            std::string text = std::move(*pending_text);
            pending_text.reset();
            if (text.size() > limit)
                continue;  // send() refuses these already
            ws.text(true);
            auto [ec, w] = co_await ws.async_write(asio::buffer(text), kTuple);
            (void)w;
            if (ec) {
                ended = co_await after_write_error(ec, reads, pending_read, ws);
                break;
            }
        } else if (pick == 1) {
            pending_tick = false;
            if (f5_rules::idle_expired(c, Steady::now() - st.last_received)) {
                ended = Ended{F5Disconnect::heartbeat_timeout(), wsn::close_code::going_away};
                break;
            }
            auto [ec] = co_await ws.async_ping({}, kTuple);
            if (ec) {
                ended = co_await after_write_error(ec, reads, pending_read, ws);
                break;
            }
            ticker.expires_after(c.ping_interval);
        } else {
            auto [ec, item] = std::move(*pending_read);
            pending_read.reset();
            if (ec) {
                ended = from_read_error(ec, ws);
                break;
            }
            st.last_received = Steady::now();
            if (item.too_large) {
                ended = Ended{F5Disconnect::message_too_large(), wsn::close_code::too_big};
                break;
            }
            if (item.binary) {
                ended = Ended{F5Disconnect::protocol_violation("quadro binário"),
                              wsn::close_code::unknown_data};
                break;
            }
            auto msg = proto::decode_message({item.data.data(), item.data.size()}, limit);
            if (!msg) {
                if (msg.error().kind == proto::F5CodecError::TooLarge) {
                    ended = Ended{F5Disconnect::message_too_large(), wsn::close_code::too_big};
                    break;
                }
                {
                    ended = Ended{F5Disconnect::protocol_violation(proto::to_text(msg.error())),
                                  wsn::close_code::policy_error};
                    break;
                }
            }
            if (msg->is<proto::SessionEnd>())
                st.session_end_seen = true;
            log::debug(kTarget, "F5 recebido", {{"type", proto::f5_message_kind_name(*msg)}});
            auto d = co_await deliver(s, F5Event{std::move(*msg)});
            if (d != Delivered::Ok) {
                ended = Ended{F5Disconnect::shutdown(), wsn::close_code::normal};
                break;
            }
        }
    }
    // Stop the reader before the socket goes away.
    reads.close();
    reads.cancel();
    if (ended->close) {
        asio::steady_timer t(ex);
        t.expires_after(std::chrono::seconds(2));
        co_await (ws.async_close(wsn::close_reason(*ended->close), kTuple) || t.async_wait(kTuple));
    }
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_await reader_done.async_receive(kTuple);
    ws.control_callback();
    co_return std::move(*ended);
}

// One attempt: a fresh token, then the connection; nothing when stopped.
asio::awaitable<std::optional<std::expected<detail::F5Connection, NetError>>> attempt(
    F5Shared& s, const F5Config& c, DeviceAuthContext& auth) {
    auto body = [&]() -> asio::awaitable<std::expected<detail::F5Connection, NetError>> {
        if (!auth.fetch_token)
            co_return std::unexpected(NetError::config("autenticação do dispositivo ausente"));
        auto token = co_await auth.fetch_token();
        if (!token)
            co_return std::unexpected(std::move(token.error()));
        if (token->restricted)
            co_return std::unexpected(NetError::wrong_token_scope());
        if (auto ok = check_f5_settings(c); !ok)
            co_return std::unexpected(ok.error());
        co_return co_await detail::f5_connect(c, token->access_token);
    };
    if (s.stop)
        co_return std::nullopt;
    auto r = co_await (body() || wait_stop(s));
    if (r.index() == 1)
        co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

asio::awaitable<void> drain_outbound(F5Shared& s) {
    while (
        s.outbound.try_receive([](error_code, std::string text) { proto::secure_clear(text); })) {
    }
    co_return;
}

asio::awaitable<void> f5_driver_run(std::shared_ptr<F5Shared> shared, F5Config c,
                                    DeviceAuthContext auth) {
    F5Shared& s = *shared;
    std::mt19937_64 rng(std::random_device{}());
    std::uint32_t attempts = 0;
    for (;;) {
        if (s.stop)
            break;
        auto result = co_await attempt(s, c, auth);
        if (!result)
            break;
        bool stop_now = false;
        if (*result) {
            detail::F5Connection conn = std::move(**result);
            log::info(kTarget, "F5 conectado", {{"protocol_version", conn.protocol_version}});
            const auto connected_at = Steady::now();
            co_await drain_outbound(s);
            if (co_await deliver(s, F5Connected{conn.protocol_version}) != Delivered::Ok)
                break;
            ConnectedState st{Steady::now(), false};
            Ended ended = co_await serve(s, c, *conn.ws, st, rng);
            conn.release();
            log::warn(kTarget, "F5 desconectado",
                      {{"reason", log::Display{debug_text(ended.reason)}}});
            attempts =
                f5_rules::counter_after_connection(c, attempts, Steady::now() - connected_at);
            stop_now = f5_rules::stop_after_connection(c, ended.reason, st.session_end_seen);
            if (co_await deliver(s, F5Disconnect{ended.reason}) != Delivered::Ok)
                break;
        } else {
            NetError e = std::move(result->error());
            const std::string text = to_text(e);
            log::warn(kTarget, "F5: falha ao conectar", {{"error", text}});
            stop_now = f5_rules::stop_after_failed_attempt(c, e);
            const auto wait = f5_rules::rate_limit_wait(e);
            if (co_await deliver(s, F5Disconnect::connect_failed(std::move(e))) != Delivered::Ok)
                break;
            if (wait > std::chrono::nanoseconds::zero() && !co_await sleep_unless_stopped(s, wait))
                break;
        }
        if (stop_now)
            break;
        const auto delay = backoff_delay(c.backoff, attempts);
        if (attempts != UINT32_MAX)
            ++attempts;
        log::debug(kTarget, "F5: nova tentativa",
                   {{"wait_ms", static_cast<std::uint64_t>(delay.count())}, {"attempt", attempts}});
        if (!co_await sleep_unless_stopped(s, delay))
            break;
    }
    // Stopped last; when stopping, a full queue is not waited on.
    // The queue closes first, so that a send after Stopped already fails.
    s.outbound.close();
    co_await drain_outbound(s);
    co_await deliver(s, F5Stopped{});
}

}  // namespace

F5Client::F5Client(std::shared_ptr<detail::F5Shared> shared) : shared_(std::move(shared)) {}
F5Client::F5Client(F5Client&&) noexcept = default;
F5Client& F5Client::operator=(F5Client&& o) noexcept {
    if (this != &o) {
        if (shared_)
            shared_->request_stop();
        shared_ = std::move(o.shared_);
    }
    return *this;
}
F5Client::~F5Client() {
    if (shared_)
        shared_->request_stop();
}

std::uint64_t F5Client::max_message() const {
    return shared_ ? shared_->max_message : 0;
}

asio::awaitable<std::expected<void, NetError>> F5Client::send(const proto::Message& message) {
    const auto shared = shared_;
    if (!shared)
        co_return std::unexpected(NetError::closed(1000));
    auto text = proto::encode_message(message, static_cast<std::size_t>(shared->max_message));
    if (!text) {
        if (text.error().kind == proto::F5CodecError::TooLarge)
            co_return std::unexpected(NetError::too_large());
        co_return std::unexpected(NetError::protocol(text.error().reason));
    }
    auto [ec] = co_await shared->outbound.async_send(error_code{}, std::move(*text), kTuple);
    if (ec)
        co_return std::unexpected(NetError::closed(1000));
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::optional<F5Event>> F5Client::recv() {
    // A shutdown may run on another thread while this waits: the state is
    // held here, and the handle is never emptied under it.
    const auto shared = shared_;
    if (!shared || shared->stopped_taken)
        co_return std::nullopt;
    auto [ec, event] = co_await shared->events.async_receive(kTuple);
    if (ec)
        co_return std::nullopt;
    if (std::holds_alternative<F5Stopped>(event))
        shared->stopped_taken = true;
    co_return std::move(event);
}

asio::awaitable<void> F5Client::shutdown() {
    const auto shared = shared_;
    if (!shared || shared->shutdown_started.exchange(true))
        co_return;
    shared->request_stop();
    co_await shared->done.async_receive(kTuple);
    shared->events.close();
    shared->outbound.close();  // the handle is spent: a later send is Closed
}

std::expected<F5Client, NetError> f5_client_spawn(asio::any_io_executor executor, F5Config config,
                                                  DeviceAuthContext auth) {
    ZEL_TRY_VOID(check_f5_settings(config));
    auto strand = asio::make_strand(executor);
    auto shared = std::make_shared<F5Shared>(strand);
    shared->max_message = config.max_message;
    asio::co_spawn(strand, f5_driver_run(shared, std::move(config), std::move(auth)),
                   [shared](std::exception_ptr) { shared->done.try_send(error_code{}); });
    return F5Client(shared);
}

}  // namespace zel::agent_net
