#include "zel/update/http.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zel/agent_net/net_error.hpp"
#include "zel/agent_net/tls_connect.hpp"
#include "zel/update/package.hpp"
#include "zel/url/http_target.hpp"
#include "zel/url/url.hpp"

namespace zel::update::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTooLarge = "pacote maior que o declarado";
constexpr std::size_t kChunk = 64 * 1024;

UpdateError read_failure(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out)
        return UpdateError::download("tempo esgotado");
    return UpdateError::download(fmt::format("http: {}", ec.message()));
}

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
    const auto& settings = client.settings();
    const auto deadline = Clock::now() + settings.timeout;
    auto url = url::Url::parse(url_text);
    if (!url)
        co_return std::unexpected(UpdateError::download("url inválida"));
    if (url->scheme() != "https")
        co_return std::unexpected(UpdateError::download("só https é aceito"));

    auto connected = co_await agent_net::connect_tls(*settings.tls, settings.proxy, *url, deadline);
    if (!connected)
        co_return std::unexpected(UpdateError::download(connected.error().text));
    auto& stream = **connected;

    // Nothing of this system's own: no token, no device identity.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url::request_target(*url), 11};
    req.set(bhttp::field::host, url::host_header(*url));
    req.set(bhttp::field::user_agent, kUserAgent);
    req.keep_alive(false);
    beast::get_lowest_layer(stream).expires_at(deadline);
    if (auto [ec, n] = co_await bhttp::async_write(stream, req, kTuple); ec)
        co_return std::unexpected(read_failure(ec));

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);  // judged here, chunk by chunk
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple); ec)
        co_return std::unexpected(read_failure(ec));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299)
        co_return std::unexpected(UpdateError::download(fmt::format("HTTP {}", status)));
    if (auto len = parser.content_length(); len && *len > declared_size)
        co_return std::unexpected(UpdateError::download(kTooLarge));

    std::vector<std::uint8_t> body;
    body.reserve(static_cast<std::size_t>(std::min(declared_size, kInitialReserve)));
    std::array<std::uint8_t, kChunk> chunk;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (ec && ec != bhttp::error::need_buffer)
            co_return std::unexpected(read_failure(ec));
        const std::size_t got = chunk.size() - parser.get().body().size;
        if (body.size() + got > declared_size)
            co_return std::unexpected(UpdateError::download(kTooLarge));
        make_room(body, got, declared_size);
        body.insert(body.end(), chunk.data(), chunk.data() + got);
    }
    beast::get_lowest_layer(stream).close();
    co_return body;
}

asio::awaitable<std::expected<std::filesystem::path, UpdateError>> prepare_package(
    const Updater& updater, const identity::ManifestArtifact& artifact,
    const UpdateClient& client) {
    auto reusable = find_reusable_package(updater, artifact);
    if (!reusable)
        co_return std::unexpected(reusable.error());
    if (*reusable)
        co_return std::move(**reusable);
    // Refused before a byte is fetched: a package the disk cannot hold.
    if (auto room = check_free_space(staging_dir(updater), artifact.size); !room)
        co_return std::unexpected(room.error());
    auto body = co_await download_package(client, artifact.url, artifact.size);
    if (!body)
        co_return std::unexpected(body.error());
    co_return stage_package(updater, artifact, *body);
}

}  // namespace zel::update::http
