#include "zel/update/http.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "zel/agent_net/net_error.hpp"
#include "zel/update/package.hpp"
#include "zel/update/swap.hpp"
#include "zel/url/url.hpp"

namespace zel::update::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTooLarge = "pacote maior que o declarado";
constexpr std::size_t kChunk = 64 * 1024;

// Room for `more` bytes, growing by doubling but never past the declared
// size, so a body that ends early never grew the buffer.
void make_room(std::vector<std::uint8_t>& body, std::size_t more, std::uint64_t declared) {
    const std::size_t needed = body.size() + more;
    if (needed <= body.capacity())
        return;
    const std::uint64_t doubled = std::max<std::uint64_t>(body.capacity() * 2, needed);
    body.reserve(static_cast<std::size_t>(std::min(doubled, declared)));
}

}  // namespace

std::expected<UpdateClient, std::string> build_update_client(const agent_net::TlsOptions& tls,
                                                             std::chrono::nanoseconds timeout) {
    auto config = tls.client_config();
    if (!config)
        return std::unexpected(agent_net::to_text(config.error()));
    agent_net::HttpsClientSettings settings;
    settings.tls = std::move(*config);
    settings.timeout = timeout;
    settings.user_agent = std::string(kUserAgent);
    settings.proxy = agent_net::ProxyRule::System;
    return UpdateClient(std::move(settings));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download_package(
    const UpdateClient& client, std::string_view url_text, std::uint64_t declared_size) {
    auto url = url::Url::parse(url_text);
    if (!url)
        co_return std::unexpected(UpdateError::download("url inválida"));
    if (url->scheme() != "https")
        co_return std::unexpected(UpdateError::download("só https é aceito"));

    const auto too_large = [](std::uint16_t status) {
        return std::unexpected(agent_net::HttpError{agent_net::HttpErrorKind::BodyTooLarge,
                                                    std::string(kTooLarge), status});
    };
    std::vector<std::uint8_t> body;
    std::uint16_t answered = 0;
    agent_net::StreamedBody sink;
    sink.head =
        [&](std::uint16_t status,
            std::optional<std::uint64_t> length) -> std::expected<void, agent_net::HttpError> {
        answered = status;
        if (status < 200 || status > 299)
            return std::unexpected(agent_net::HttpError{agent_net::HttpErrorKind::Failure,
                                                        fmt::format("HTTP {}", status), status});
        if (length && *length > declared_size)
            return too_large(status);
        body.reserve(static_cast<std::size_t>(std::min(declared_size, kInitialReserve)));
        return {};
    };
    sink.chunk =
        [&](std::span<const std::uint8_t> piece) -> std::expected<void, agent_net::HttpError> {
        if (body.size() + piece.size() > declared_size)
            return too_large(answered);
        make_room(body, piece.size(), declared_size);
        body.insert(body.end(), piece.begin(), piece.end());
        return {};
    };
    // Nothing of this system's own: no token, no device identity.
    const agent_net::HttpsClient https(client.settings());
    auto streamed = co_await https.get_streamed(std::move(*url), std::move(sink), kChunk);
    if (!streamed)
        co_return std::unexpected(UpdateError::download(std::move(streamed.error().text)));
    co_return body;
}

asio::awaitable<std::expected<std::filesystem::path, UpdateError>> prepare_package(
    const Updater& updater, const identity::ManifestArtifact& artifact, const UpdateClient& client,
    std::function<void()> fetching) {
    if (auto cleared = remove_install_leftovers(updater); !cleared)
        co_return std::unexpected(cleared.error());
    auto reusable = find_reusable_package(updater, artifact);
    if (!reusable)
        co_return std::unexpected(reusable.error());
    // What earlier checks left in staging is not counted against this one.
    if (auto cleared = clear_staging(updater, artifact.sha256); !cleared)
        co_return std::unexpected(cleared.error());
    // Refused before a byte is fetched or moved: an update the disks cannot
    // hold, a staged one included (it may still need its copy elsewhere).
    if (auto room = check_room_for_update(updater, artifact.size, reusable->has_value()); !room)
        co_return std::unexpected(room.error());
    if (*reusable)
        co_return std::move(**reusable);
    if (fetching)
        fetching();
    auto body = co_await download_package(client, artifact.url, artifact.size);
    if (!body)
        co_return std::unexpected(body.error());
    co_return stage_package(updater, artifact, *body);
}

}  // namespace zel::update::http
