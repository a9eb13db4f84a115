#include "zel/agent_net/f4.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "zel/base/debug_text.hpp"
#include "zel/base/log.hpp"
#include "zel/identity/device/https_origin.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/proto/json_value.hpp"
#include "zel/proto/problem.hpp"
#include "zel/proto/secret.hpp"
#include "zel/url/form_urlencoded.hpp"

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

NetError map_status(std::uint16_t status, std::string_view body,
                    std::optional<std::uint64_t> retry_after) {
    if (status == 400) {
        std::optional<std::string> code;
        if (auto problem = proto::parse_problem(body))
            code = (*problem)->code.text();
        return NetError::bad_request(std::move(code));
    }
    if (status == 401)
        return NetError::unauthorized();
    if (status == 429)
        return NetError::rate_limited(retry_after);
    if (status >= 500 && status <= 599)
        return NetError::server(status);
    return NetError::unexpected_status(status);
}

// By reference: the body may be a token answer, and a copy of it would
// outlive its wipe.
template <class T, class Parse>
std::expected<T, NetError> read_answer(const std::expected<proto::WipedString, NetError>& body,
                                       std::string_view op, Parse parse) {
    if (!body)
        return std::unexpected(body.error());
    auto parsed = parse(*body);
    if (!parsed)
        return std::unexpected(
            NetError::protocol(fmt::format("{}: {}", op, proto::to_text(parsed.error()))));
    return std::move(*parsed);
}

std::string pairing_path(const proto::Id16& id, std::string_view tail) {
    return fmt::format("/v1/agent/pairings/{}{}", proto::encode_base64url(id), tail);
}

}  // namespace

HttpClientConfig HttpClientConfig::for_f4(url::Url origin) {
    return HttpClientConfig{std::move(origin),
                            TlsOptions{true, {}},
                            std::string(kAgentUserAgent),
                            std::chrono::seconds(30),
                            1'048'576,
                            true,
                            "servers.agent_api"};
}

std::expected<std::string, NetError> check_https_origin(const url::Url& origin) {
    if (origin.scheme() != "https")
        return std::unexpected(NetError::config("a origem F4 tem de ser https"));
    if (origin.has_credentials())
        return std::unexpected(NetError::config("origem com credenciais"));
    if (origin.path() != "/" || origin.query() || origin.fragment())
        return std::unexpected(NetError::config("origem com caminho, consulta ou fragmento"));
    auto canonical = identity::canonical_https_origin(origin.origin().serialization());
    if (!canonical)
        return std::unexpected(NetError::config("origem não canônica"));
    return std::move(*canonical);
}

std::expected<F4Client, NetError> F4Client::create(const HttpClientConfig& config) {
    auto audience = check_https_origin(config.origin);
    if (!audience)
        return std::unexpected(audience.error());
    auto tls = config.tls.client_config();
    if (!tls)
        return std::unexpected(tls.error());
    HttpsClientSettings settings{*tls,
                                 config.user_agent,
                                 config.timeout,
                                 config.body_limit,
                                 config.use_system_proxy ? ProxyRule::System : ProxyRule::None,
                                 config.source};
    return F4Client(config.origin, std::move(*audience), HttpsClient(std::move(settings)));
}

std::string debug_text(const F4Client& client) {
    return fmt::format("F4Client {{ audience: {}, .. }}", base::debug_quoted(client.audience()));
}

std::expected<url::Url, NetError> f4_join_path(const url::Url& origin, std::string_view path) {
    auto joined = origin.join(path);
    if (!joined)
        return std::unexpected(NetError::config("caminho inválido"));
    return std::move(*joined);
}

std::expected<std::vector<std::uint8_t>, NetError> signed_proof_body(
    std::span<const std::uint8_t> bytes) {
    const std::size_t text = proto::base64url_length(bytes.size());
    if (bytes.empty() || text < 64 || text > 1024)
        return std::unexpected(NetError::too_large());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E)))
            return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

asio::awaitable<std::expected<proto::WipedString, NetError>> f4_send_request(
    const F4Client& client, HttpMethod method, std::string_view path, std::string_view op,
    std::optional<std::string_view> token, std::optional<std::string> json_body,
    std::uint16_t expected_status, F4Answer answer) {
    auto url = f4_join_path(client.origin(), path);
    if (!url)
        co_return std::unexpected(url.error());
    HttpRequest request{method, std::move(*url), std::nullopt, std::nullopt, {}};
    if (token) {
        auto header = bearer_value(*token);
        if (!valid_header_value(header))
            co_return std::unexpected(NetError::protocol("token com caracteres inválidos"));
        request.sensitive_authorization = std::move(header);
    }
    if (json_body) {
        request.body = std::move(*json_body);
        request.content_type = "application/json";
    }
    auto sending = client.client().request(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
        if (response.error().status)
            log::debug(kF4LogTarget, "F4", {{"op", op}, {"status", *response.error().status}});
        co_return std::unexpected(NetError::from_http_error(std::move(response.error())));
    }
    log::debug(kF4LogTarget, "F4", {{"op", op}, {"status", response->status}});
    std::optional<std::uint64_t> retry_after;
    if (auto v = response->header("retry-after"))
        retry_after = parse_retry_after(*v);
    if (response->status != expected_status)
        co_return std::unexpected(map_status(response->status, response->body, retry_after));
    if (expected_status == 204) {
        if (answer == F4Answer::Json)
            co_return std::unexpected(NetError::protocol(fmt::format("{}: corpo ausente", op)));
        co_return proto::WipedString();
    }
    if (answer == F4Answer::None) {
        if (auto v = proto::parse_json_value(response->body); !v)
            co_return std::unexpected(
                NetError::protocol(fmt::format("{}: {}", op, proto::to_text(v.error()))));
        co_return proto::WipedString();
    }
    co_return std::move(response->body);
}

asio::awaitable<std::expected<proto::ChallengeResponse, NetError>> f4_request_challenge(
    const F4Client& client, const proto::DeviceChallengeRequest& request) {
    constexpr std::string_view op = "emitirDesafioDispositivo";
    auto body =
        co_await f4_send_request(client, HttpMethod::Post, "/v1/agent/auth/challenges", op,
                                 std::nullopt, proto::to_json(request), 201, F4Answer::Json);
    co_return read_answer<proto::ChallengeResponse>(body, op, proto::parse_challenge_response);
}

asio::awaitable<std::expected<proto::DeviceTokenRaw, NetError>> f4_issue_token(
    const F4Client& client, const proto::TokenRequest& request) {
    constexpr std::string_view op = "emitirTokenDispositivo";
    auto body =
        co_await f4_send_request(client, HttpMethod::Post, "/v1/agent/auth/tokens", op,
                                 std::nullopt, proto::to_json(request), 200, F4Answer::Json);
    co_return read_answer<proto::DeviceTokenRaw>(body, op, proto::parse_device_token);
}

asio::awaitable<std::expected<proto::ChallengeResponse, NetError>> f4_token_challenge(
    const F4Client& client, std::string_view token, const proto::TokenChallengeRequest& request) {
    constexpr std::string_view op = "emitirDesafioComTokenDispositivo";
    std::optional<std::string> json = proto::to_json(request);
    auto body = co_await f4_send_request(client, HttpMethod::Post, "/v1/agent/device/challenges",
                                         op, token, std::move(json), 201, F4Answer::Json);
    co_return read_answer<proto::ChallengeResponse>(body, op, proto::parse_challenge_response);
}

asio::awaitable<std::expected<proto::PairingAccepted, NetError>> f4_register_pairing(
    const F4Client& client, const proto::PairingRequest& request) {
    constexpr std::string_view op = "registrarPareamento";
    auto body =
        co_await f4_send_request(client, HttpMethod::Post, "/v1/agent/pairings", op, std::nullopt,
                                 proto::to_json(request), 202, F4Answer::Json);
    co_return read_answer<proto::PairingAccepted>(body, op, proto::parse_pairing_accepted);
}

asio::awaitable<std::expected<proto::PairingStatusResponse, NetError>> f4_pairing_status(
    const F4Client& client, const proto::Id16& pairing_id) {
    constexpr std::string_view op = "consultarPareamento";
    const std::string path = pairing_path(pairing_id, "");
    std::optional<std::string> no_body;
    auto body = co_await f4_send_request(client, HttpMethod::Get, path, op, std::nullopt,
                                         std::move(no_body), 200, F4Answer::Json);
    co_return read_answer<proto::PairingStatusResponse>(body, op, proto::parse_pairing_status);
}

asio::awaitable<std::expected<void, NetError>> f4_accept_pairing(
    const F4Client& client, std::string_view token, const proto::Id16& pairing_id,
    const proto::AcceptanceRequest& request) {
    auto body = co_await f4_send_request(
        client, HttpMethod::Post, pairing_path(pairing_id, "/acceptance"), "aceitarPareamentoLocal",
        token, proto::to_json(request), 204, F4Answer::None);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<void, NetError>> f4_refuse_pairing(const F4Client& client,
                                                                 std::string_view token,
                                                                 const proto::Id16& pairing_id) {
    auto body = co_await f4_send_request(
        client, HttpMethod::Post, pairing_path(pairing_id, "/refusal"), "recusarPareamentoLocal",
        token, proto::to_json(proto::EmptyBody{}), 204, F4Answer::None);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<proto::UpdateManifestResponse, NetError>> f4_update_manifest(
    const F4Client& client, std::string_view token, std::string_view current_version) {
    constexpr std::string_view op = "obterManifestoAtualizacao";
    const std::pair<std::string_view, std::string_view> query[] = {
        {"current_version", current_version}};
    const std::string path =
        fmt::format("/v1/agent/update-manifest?{}", url::form_urlencode(query));
    std::optional<std::string> no_body;
    auto body = co_await f4_send_request(client, HttpMethod::Get, path, op, token,
                                         std::move(no_body), 200, F4Answer::Json);
    co_return read_answer<proto::UpdateManifestResponse>(body, op,
                                                         proto::parse_update_manifest_response);
}

}  // namespace zel::agent_net
