#include "zel/agent_net/f1_client.hpp"

#include "zel/agent_net/authz_keys.hpp"
#include "zel/base/log.hpp"

namespace zel::agent_net {

std::expected<F1Client, NetError> F1Client::create(const url::Url& origin, const TlsOptions& tls,
                                                   std::chrono::nanoseconds timeout) {
    if (origin.scheme() != "https" || origin.query() || origin.fragment())
        return std::unexpected(NetError::config("a origem F1 tem de ser https sem consulta"));
    auto endpoint = origin.join("/v1/auth/authz-keys");
    if (!endpoint)
        return std::unexpected(NetError::config("origem F1 inválida"));
    auto config = tls.client_config();
    if (!config)
        return std::unexpected(config.error());
    HttpsClientSettings settings;
    settings.tls = *config;
    settings.user_agent = std::nullopt;
    settings.timeout = timeout;
    settings.body_limit = kAuthzKeysBodyLimit;
    settings.proxy = ProxyRule::None;
    settings.source = "servers.auth_api";
    return F1Client(std::move(*endpoint), std::make_shared<const HttpsClient>(std::move(settings)));
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>>
F1Client::fetch_authz_keys() const {
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = endpoint_;
    auto client = client_;  // the client may be dropped while this runs
    auto response = co_await client->request(std::move(request));
    if (!response) {
        if (response.error().status)
            log::debug(kF1LogTarget, "F1 authz-keys", {{"status", *response.error().status}});
        co_return std::unexpected(NetError::from_http_error(std::move(response.error())));
    }
    log::debug(kF1LogTarget, "F1 authz-keys", {{"status", response->status}});
    const auto& body = response->body;
    co_return judge_authz_keys_answer(
        response->status, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

}  // namespace zel::agent_net
