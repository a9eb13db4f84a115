#pragma once
// The TURN-credential client: relay credentials for one session, asked
// with the session's authorization. This host configures no origin for the
// service, so nothing builds a TurnClient and every fetch is a no-op.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/agent_net/f4.hpp"
#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/net_error.hpp"
#include "zel/agent_net/turn_grant.hpp"

namespace zel::agent_net {

inline constexpr std::string_view kF7LogTarget = "zel_agent_net::f7";
inline constexpr std::string_view kF7UserAgent = "kesto/0.1.0";

// Native roots, "kesto/0.1.0", 10 s, 64 KiB, system proxy.
HttpClientConfig http_client_config_for_f7(url::Url origin);

class TurnClient {
  public:
    [[nodiscard]] static std::expected<TurnClient, NetError> create(const HttpClientConfig& config);

    const url::Url& endpoint() const { return endpoint_; }
    std::uint64_t body_limit() const { return body_limit_; }
    // Copies share the HTTPS client.
    const std::shared_ptr<const HttpsClient>& client() const { return client_; }

  private:
    TurnClient(url::Url endpoint, std::shared_ptr<const HttpsClient> client, std::uint64_t limit)
        : endpoint_(std::move(endpoint)), client_(std::move(client)), body_limit_(limit) {}
    url::Url endpoint_;
    std::shared_ptr<const HttpsClient> client_;
    std::uint64_t body_limit_ = 0;
};

// TurnClient { endpoint: "https://.../v1/turn/credentials" }
std::string debug_text(const TurnClient& client);

using TurnFetchResult = std::expected<TurnGrant, NetError>;

// One POST; the authorization bytes are wiped when the fetch ends.
boost::asio::awaitable<TurnFetchResult> fetch_turn_credentials(
    TurnClient client, std::array<std::uint8_t, 16> session_id,
    std::vector<std::uint8_t> authorization);

namespace detail {
struct TurnFetchTask;
}

// One per session; touched only by the session's own task.
class TurnCredentials {
  public:
    explicit TurnCredentials(std::optional<TurnClient> client) : turn_client_(std::move(client)) {}
    TurnCredentials(const TurnCredentials&) = delete;
    TurnCredentials& operator=(const TurnCredentials&) = delete;
    // Cancels a running fetch first.
    ~TurnCredentials();

    // Without a client: nothing. Otherwise cancels a running fetch and starts
    // a new one on `executor`. The grant stays until a new one arrives.
    void spawn_fetch(boost::asio::any_io_executor executor, std::array<std::uint8_t, 16> session_id,
                     std::vector<std::uint8_t> authorization);

    bool fetch_running() const { return task_ != nullptr; }

    // The running fetch's result, waiting at most `limit`; nothing when
    // there is no fetch, it was cancelled, or the wait ran out (the fetch
    // then goes on). A collected fetch is released.
    boost::asio::awaitable<std::optional<TurnFetchResult>> collect(std::chrono::nanoseconds limit);

    // Stores a grant (true) or logs the error and keeps the old grant (false).
    [[nodiscard]] bool log_outcome(TurnFetchResult result);

    // Cancels and releases the running fetch, if any.
    void abort_task();

    const std::optional<TurnGrant>& grant() const { return grant_; }

  private:
    std::optional<TurnClient> turn_client_;
    std::optional<TurnGrant> grant_;
    std::shared_ptr<detail::TurnFetchTask> task_;
};

}  // namespace zel::agent_net
