#pragma once
// The device API client: settings, origin rule, the one request procedure
// every operation goes through (status mapping, bounded body, problem
// bodies, Retry-After), and the eight operations.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/net_error.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/proto/body.hpp"
#include "zel/url/url.hpp"

namespace zel::agent_net {

inline constexpr std::string_view kF4LogTarget = "zel_agent_net::f4";
inline constexpr std::string_view kAgentUserAgent = "kesto-agent/0.1.0";

struct HttpClientConfig {
    url::Url origin;
    TlsOptions tls;
    std::optional<std::string> user_agent;
    std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
    std::uint64_t body_limit = 1'048'576;
    bool use_system_proxy = true;
    std::string source;  // where `origin` came from, named in lookup errors

    // The device API (servers.agent_api): native roots, "kesto-agent/0.1.0",
    // 30 s, 1 MiB, system proxy.
    static HttpClientConfig for_f4(url::Url origin);
};

// The canonical origin text, or Config with the first rule broken.
[[nodiscard]] std::expected<std::string, NetError> check_https_origin(const url::Url& origin);

class F4Client {
  public:
    [[nodiscard]] static std::expected<F4Client, NetError> create(const HttpClientConfig& config);

    const url::Url& origin() const { return origin_; }
    const std::string& audience() const { return audience_; }
    const HttpsClient& client() const { return client_; }
    std::uint64_t body_limit() const { return client_.settings().body_limit; }

  private:
    F4Client(url::Url origin, std::string audience, HttpsClient client)
        : origin_(std::move(origin)), audience_(std::move(audience)), client_(std::move(client)) {}
    url::Url origin_;
    std::string audience_;
    HttpsClient client_;
};

// F4Client { audience: "https://api.example", .. }
std::string debug_text(const F4Client& client);

// A path (with an optional query) resolved against the origin; Config
// "caminho inválido" when it does not resolve.
[[nodiscard]] std::expected<url::Url, NetError> f4_join_path(const url::Url& origin,
                                                             std::string_view path);

// An owned copy of a signed object's bytes when its base64url text is 64
// to 1024 characters (48 to 768 bytes); TooLarge otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NetError> signed_proof_body(
    std::span<const std::uint8_t> bytes);

// Seconds of a Retry-After value: an unsigned decimal, one leading "+"
// allowed, white space trimmed; none for a date or anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

enum class F4Answer : std::uint8_t { None, Json };

// The generic request: join, headers ("Bearer {}" sensitive), send, log
// "F4" {op, status}, bounded body, status mapping. Gives the body of an
// expected answer (empty for a 204), already checked to be JSON when the
// operation has no answer type. The body is zeroed when released: it may
// be a token answer.
[[nodiscard]] boost::asio::awaitable<std::expected<proto::WipedString, NetError>> f4_send_request(
    const F4Client& client, HttpMethod method, std::string_view path, std::string_view op,
    std::optional<std::string_view> token, std::optional<std::string> json_body,
    std::uint16_t expected_status, F4Answer answer);

// The operations. A token is the `access_token` text of a token answer.
[[nodiscard]] boost::asio::awaitable<std::expected<proto::ChallengeResponse, NetError>>
f4_request_challenge(const F4Client& client, const proto::DeviceChallengeRequest& request);
[[nodiscard]] boost::asio::awaitable<std::expected<proto::DeviceTokenRaw, NetError>> f4_issue_token(
    const F4Client& client, const proto::TokenRequest& request);
[[nodiscard]] boost::asio::awaitable<std::expected<proto::ChallengeResponse, NetError>>
f4_token_challenge(const F4Client& client, std::string_view token,
                   const proto::TokenChallengeRequest& request);
[[nodiscard]] boost::asio::awaitable<std::expected<proto::PairingAccepted, NetError>>
f4_register_pairing(const F4Client& client, const proto::PairingRequest& request);
[[nodiscard]] boost::asio::awaitable<std::expected<proto::PairingStatusResponse, NetError>>
f4_pairing_status(const F4Client& client, const proto::Id16& pairing_id);
[[nodiscard]] boost::asio::awaitable<std::expected<void, NetError>> f4_accept_pairing(
    const F4Client& client, std::string_view token, const proto::Id16& pairing_id,
    const proto::AcceptanceRequest& request);
[[nodiscard]] boost::asio::awaitable<std::expected<void, NetError>> f4_refuse_pairing(
    const F4Client& client, std::string_view token, const proto::Id16& pairing_id);
[[nodiscard]] boost::asio::awaitable<std::expected<proto::UpdateManifestResponse, NetError>>
f4_update_manifest(const F4Client& client, std::string_view token,
                   std::string_view current_version);

}  // namespace zel::agent_net
