#pragma once
// The HTTPS request engine: one coroutine per request on its own
// connection, one deadline for the whole request (connect, proxy tunnel,
// TLS handshake, head and body), no redirects followed, bounded bodies.
// Errors never carry the request URL (a failed lookup names the host).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_net/tls_options.hpp"
#include "zel/proto/secret.hpp"
#include "zel/url/url.hpp"

namespace zel::agent_net {

enum class HttpErrorKind : std::uint8_t {
    Timeout,       // the whole-request deadline passed
    Failure,       // network, proxy, TLS or HTTP failure
    BodyTooLarge,  // declared or received body above the limit
};

struct [[nodiscard]] HttpError {
    HttpErrorKind kind = HttpErrorKind::Failure;
    std::string text;                     // "conexão: Connection refused", never a URL
    std::optional<std::uint16_t> status;  // when the head had arrived
};

enum class HttpMethod : std::uint8_t { Get, Post };

// "Bearer {}" with the token (or with the base64url text of its bytes),
// built in a buffer of its own sized once: the one form in which a secret
// goes to the engine.
[[nodiscard]] proto::WipedString bearer_value(std::string_view token);
[[nodiscard]] proto::WipedString bearer_value_base64url(std::span<const std::uint8_t> token_bytes);

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    url::Url url;
    // Sent as "Authorization"; never logged, never in an error text. The
    // engine's every copy of it is zeroed before its memory is released.
    std::optional<proto::WipedString> sensitive_authorization;
    std::optional<std::string> content_type;
    std::string body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    // May hold a token or a credential: zeroed, with every buffer it was
    // read through, before its memory is released.
    proto::WipedString body;

    // The first value of a header (name in lower case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct DownloadResult {
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;  // written to the file (0 unless the status was 200)
};

// What a streamed GET does with its answer. `head` sees the status and the
// declared length before any of the body is read; `chunk` sees each piece
// of the body as it arrives. Either ends the request with its error. The
// stream sets no body limit of its own: each caller judges sizes with its
// own text.
struct StreamedBody {
    std::function<std::expected<void, HttpError>(std::uint16_t status,
                                                 std::optional<std::uint64_t> length)>
        head;
    std::function<std::expected<void, HttpError>(std::span<const std::uint8_t> piece)> chunk;
};

// How a client reaches its servers.
enum class ProxyRule : std::uint8_t {
    None,    // always direct
    System,  // HTTPS_PROXY / ALL_PROXY (either case) minus NO_PROXY
};

struct HttpsClientSettings {
    std::shared_ptr<const TlsClientConfig> tls;
    std::optional<std::string> user_agent;  // none: no User-Agent header
    std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
    std::uint64_t body_limit = 1'048'576;
    ProxyRule proxy = ProxyRule::None;
    // Where the servers' names come from ("servers.agent_api"), named with
    // the host in a failed lookup's error.
    std::string source;
};

// The proxy chosen for an https target from an environment lookup; none
// when the target is excluded by NO_PROXY or no proxy is set.
using EnvLookup = std::optional<std::string> (*)(const char* name);
[[nodiscard]] std::optional<url::Url> system_proxy_for(const url::Url& target,
                                                       EnvLookup lookup = nullptr);

class HttpsClient {
  public:
    explicit HttpsClient(HttpsClientSettings settings) : settings_(std::move(settings)) {}

    const HttpsClientSettings& settings() const { return settings_; }

    // Sends one request and reads the whole answer (whatever its status)
    // within the deadline and the body limit. Cancelling the awaiting
    // coroutine abandons the request.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> request(
        HttpRequest request) const;

    // A GET whose body goes to `body` piece by piece, read `chunk_size`
    // bytes at a time: the status once the whole body has gone.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, HttpError>> get_streamed(
        url::Url url, StreamedBody body, std::size_t chunk_size,
        std::optional<proto::WipedString> sensitive_authorization = std::nullopt) const;

    // GET streamed into `file` (created or truncated) with its own size
    // limit; the file is written only for a 200 answer and removed when the
    // download fails. Other statuses give their status and no file.
    [[nodiscard]] boost::asio::awaitable<std::expected<DownloadResult, HttpError>> download(
        url::Url url, std::filesystem::path file, std::uint64_t size_limit,
        std::optional<proto::WipedString> sensitive_authorization = std::nullopt) const;

  private:
    HttpsClientSettings settings_;
};

}  // namespace zel::agent_net
