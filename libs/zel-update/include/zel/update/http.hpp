#pragma once
// The package download: one GET of the URL that the signed manifest names,
// https only, no redirect followed, no credentials, one deadline for the
// whole request, and a body that never grows past the declared size.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/identity/update.hpp"
#include "zel/update/update_error.hpp"
#include "zel/update/updater.hpp"

namespace zel::update::http {

inline constexpr std::string_view kUserAgent = "kesto-update/0.1.0";
inline constexpr std::chrono::seconds kDownloadTimeout{300};
// Reserved before the first byte at most; the buffer grows beyond that.
inline constexpr std::uint64_t kInitialReserve = 64ull << 20;

class UpdateClient {
  public:
    const agent_net::HttpsClientSettings& settings() const { return settings_; }

  private:
    friend std::expected<UpdateClient, std::string> build_update_client(
        const agent_net::TlsOptions&, std::chrono::nanoseconds);
    explicit UpdateClient(agent_net::HttpsClientSettings s) : settings_(std::move(s)) {}
    agent_net::HttpsClientSettings settings_;
};

// The TLS configuration of `tls` (its NetError text when it cannot be
// built), the system's proxy settings, the user agent and `timeout` for the
// whole of each request.
[[nodiscard]] std::expected<UpdateClient, std::string> build_update_client(
    const agent_net::TlsOptions& tls, std::chrono::nanoseconds timeout = kDownloadTimeout);

// The body, at most `declared_size` bytes (possibly fewer: the caller's size
// check refuses that). Download "HTTP {status}" outside 200-299 without
// reading the body; "pacote maior que o declarado" for a declared length or
// a body above the size; the client's text for every other failure.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download_package(
    const UpdateClient& client, std::string_view url, std::uint64_t declared_size);

// A verified ".pkg" for `artifact`: the one of an earlier check when it
// still verifies, else downloaded, checked in memory and staged. What a
// killed install left beside the executable goes first; then a disk without
// the room the update asks for (check_room_for_update, for a reused package
// too) is refused before anything is fetched. `fetching` runs just before
// a download starts, and only then.
boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> prepare_package(
    const Updater& updater, const identity::ManifestArtifact& artifact, const UpdateClient& client,
    std::function<void()> fetching = {});

}  // namespace zel::update::http
