/*
 * Fetches TURN credentials with one HTTPS POST, run in the background of a session that later
 * collects the result or drops it. fetch_turn_credentials does the exchange and maps the status
 * code to a TurnFetchResult. TurnCredentials spawns it and shares a task object with the
 * completion handler, which passes the result back through a channel. collect yields nothing
 * unless spawn_fetch has started a task, and the grant is stored only when a successful result is
 * given to log_outcome.
 */
#include "zel/agent_net/f7_client.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/base/debug_text.hpp"
#include "zel/base/log.hpp"
#include "zel/base/try.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/proto/secret.hpp"

namespace zel::agent_net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
// Held by shared_ptr from TurnCredentials, the completion handler and a pending abort, so the
// signal and the channel outlive whichever of them goes first.
struct TurnFetchTask {
    // Room for one result lets the fetch finish before anyone waits in collect.
    explicit TurnFetchTask(asio::any_io_executor ex) : executor(ex), result(ex, 1) {}
    asio::any_io_executor executor;
    asio::cancellation_signal cancel;  // emitted on `executor` only
    bool ended = false;                // likewise touched there only
    asio::experimental::concurrent_channel<void(error_code, TurnFetchResult)> result;
};
}  // namespace detail

namespace {

// Overwrites the bytes when the fetch ends, cancellation included.
struct WipedBytes {
    // A reference: the vector must outlive this guard, as a coroutine parameter outlives the
    // frame's locals.
    std::vector<std::uint8_t>& bytes;
    ~WipedBytes() {
        if (!bytes.empty())
            proto::secure_zero(bytes.data(), bytes.size());
    }
};

}  // namespace

HttpClientConfig http_client_config_for_f7(url::Url origin) {
    HttpClientConfig c;
    c.origin = std::move(origin);
    c.tls = TlsOptions{true, {}};
    c.user_agent = std::string(kF7UserAgent);
    c.timeout = std::chrono::seconds(10);
    c.body_limit = 65536;
    c.use_system_proxy = true;
    return c;
}

// Checks the origin and builds the TLS configuration before any client exists, so a bad setting
// shows up here and not at the first fetch.
std::expected<TurnClient, NetError> TurnClient::create(const HttpClientConfig& config) {
    ZEL_TRY_VOID(check_https_origin(config.origin));
    auto tls = config.tls.client_config();
    if (!tls)
        return std::unexpected(tls.error());
    HttpsClientSettings settings;
    settings.tls = *tls;
    settings.user_agent = config.user_agent;
    settings.timeout = config.timeout;
    settings.body_limit = config.body_limit;
    settings.proxy = config.use_system_proxy ? ProxyRule::System : ProxyRule::None;
    settings.source = config.source;
    auto endpoint = config.origin.join("/v1/turn/credentials");
    if (!endpoint)
        return std::unexpected(NetError::config("caminho F7 inválido"));
    return TurnClient(std::move(*endpoint),
                      std::make_shared<const HttpsClient>(std::move(settings)), config.body_limit);
}

std::string debug_text(const TurnClient& client) {
    return fmt::format("TurnClient {{ endpoint: {} }}",
                       base::debug_quoted(client.endpoint().serialization()));
}

// Takes its arguments by value because the spawned coroutine outlives the caller's own; the client
// copy also keeps the HTTPS client in use alive.
asio::awaitable<TurnFetchResult> fetch_turn_credentials(TurnClient client,
                                                        std::array<std::uint8_t, 16> session_id,
                                                        std::vector<std::uint8_t> authorization) {
    // Set up before the first return, so every way out of the coroutine wipes the bytes.
    WipedBytes wipe_authz{authorization};
    if (authorization.empty())
        co_return std::unexpected(NetError::config("session-authz vazia"));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = client.endpoint();
    request.sensitive_authorization = bearer_value_base64url(authorization);
    request.content_type = "application/json";
    // The base64url alphabet has no quote or backslash, so the id needs no JSON escaping.
    request.body = fmt::format(R"({{"session_id":"{}"}})", proto::encode_base64url(session_id));
    auto response = co_await client.client()->request(std::move(request));
    if (!response)
        co_return std::unexpected(NetError::from_http_error(std::move(response.error())));
    const std::uint16_t status = response->status;
    log::debug(kF7LogTarget, "F7", {{"status", status}});
    // Read for any status but passed on only with a 429.
    std::optional<std::uint64_t> retry_after;
    if (auto v = response->header("retry-after"))
        retry_after = parse_retry_after(*v);
    const auto& body = response->body;
    if (status == 200)
        co_return validate_turn_grant(
            {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    if (status == 400)
        co_return std::unexpected(NetError::bad_request(std::nullopt));
    if (status == 401)
        co_return std::unexpected(NetError::unauthorized());
    if (status == 429)
        co_return std::unexpected(NetError::rate_limited(retry_after));
    // 503 becomes a server error carrying its code; 404, or a redirect such as 302, falls through
    // to unexpected_status.
    if (status >= 500 && status <= 599)
        co_return std::unexpected(NetError::server(status));
    co_return std::unexpected(NetError::unexpected_status(status));
}

TurnCredentials::~TurnCredentials() {
    abort_task();
}

void TurnCredentials::spawn_fetch(asio::any_io_executor executor,
                                  std::array<std::uint8_t, 16> session_id,
                                  std::vector<std::uint8_t> authorization) {
    // No coroutine will take over the bytes here, so they are wiped on the spot.
    if (!turn_client_) {
        if (!authorization.empty())
            proto::secure_zero(authorization.data(), authorization.size());
        return;
    }
    // One fetch is tracked at a time; a new one cancels the one before.
    abort_task();
    auto task = std::make_shared<detail::TurnFetchTask>(executor);
    // The handler's copy of `task` keeps the cancellation signal alive for as long as the
    // coroutine may use its slot.
    asio::co_spawn(
        executor, fetch_turn_credentials(*turn_client_, session_id, std::move(authorization)),
        asio::bind_cancellation_slot(task->cancel.slot(),
                                     [task](std::exception_ptr failed, TurnFetchResult result) {
                                         // Set first, so an abort that arrives after the end does
                                         // not emit.
                                         task->ended = true;
                                         // A cancelled fetch yields nothing.
                                         if (failed)
                                             return;
                                         task->result.try_send(error_code{}, std::move(result));
                                     }));
    task_ = std::move(task);
}

// Races the channel against a timer. On a timeout the task stays in place and the fetch runs on,
// so a later call can still collect it.
asio::awaitable<std::optional<TurnFetchResult>> TurnCredentials::collect(
    std::chrono::nanoseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!task_)
        co_return std::nullopt;
    // An own reference keeps the channel alive while suspended, even if task_ is replaced
    // meanwhile.
    auto task = task_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // With as_tuple neither side throws, so the first to finish wins, even with an error; `||`
    // would otherwise wait for the other side after a throw.
    auto r = co_await (task->result.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1)
        co_return std::nullopt;
    auto [ec, result] = std::move(std::get<0>(r));
    if (ec)
        co_return std::nullopt;
    // A fetch spawned during the wait has put another task here, which must stay.
    if (task_ == task)
        task_.reset();
    co_return std::move(result);
}

// Success replaces grant_; failure leaves an earlier grant as it was. The log gets the server
// count and expiry, not the credentials.
bool TurnCredentials::log_outcome(TurnFetchResult result) {
    if (result) {
        log::debug(kF7LogTarget, "F7: credenciais TURN",
                   {{"servidores", result->servers.size()}, {"expira", result->expires_at}});
        grant_ = std::move(*result);
        return true;
    }
    log::warn(kF7LogTarget, "F7: credenciais TURN indisponíveis",
              {{"erro", to_text(result.error())}});
    return false;
}

void TurnCredentials::abort_task() {
    if (!task_)
        return;
    // The move empties task_, so a second abort does nothing, and the lambda's copy lets the
    // destructor return before the signal is emitted.
    auto task = std::move(task_);
    // The signal is the task's: emitted on its executor, at once when the
    // session already runs there.
    asio::dispatch(task->executor, [task] {
        if (!task->ended)
            task->cancel.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace zel::agent_net
