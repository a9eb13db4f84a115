#pragma once
// The service's update task: once, after a start that runs a freshly
// installed version, it confirms that version's health; then every six
// hours it checks the device API for a signed release and installs it,
// after which it asks the service to stop so that it restarts into the new
// executable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_net/f4.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/update.hpp"
#include "zel/proto/config.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {

inline constexpr std::string_view kServiceLogTarget = "kesto_host::service::win";
// The running version as the device API is told it.
inline constexpr std::string_view kRunningVersion = "0.1.0";
inline constexpr std::string_view kUpdateAppliedReason = "atualização aplicada; reinício";

struct UpdateTimings {
    std::chrono::nanoseconds health_wait = std::chrono::seconds(120);
    std::chrono::nanoseconds first_check = std::chrono::seconds(600);
    std::chrono::nanoseconds period = std::chrono::seconds(21600);
    std::chrono::nanoseconds download = std::chrono::seconds(300);  // the package client's deadline
};

// The timings this build runs with, defined with the build identity
// (release_keys.hpp) in the library the executable links: the fixed ones
// above for the program.
UpdateTimings build_update_timings();

// The device-API client of one check, from the configuration; its error
// text. The default is the device API's own settings on `agent_api`.
using F4ClientBuilder =
    std::function<std::expected<agent_net::F4Client, std::string>(const proto::Config&)>;
[[nodiscard]] std::expected<agent_net::F4Client, std::string> default_f4_client(
    const proto::Config& config);

// Where a check's requests go: the device API, and the TLS roots of the
// package download (the system's alone).
struct UpdateCheckNet {
    F4ClientBuilder build_f4 = default_f4_client;
    agent_net::TlsOptions download_tls{true, {}};
    std::chrono::nanoseconds download_timeout = std::chrono::seconds(300);
};

// Ends the service: writes the reason under the stop signal's lock, then
// raises its flag.
using StopRequest = std::function<void(std::string reason)>;

struct UpdateTask {
    proto::Config config;
    std::shared_ptr<const Updater> updater;
    std::shared_ptr<const crypto::Ed25519SigningKey> device_key;
    identity::Bytes32 device_kid{};  // key id of the device's public key: the rollout bucket
    StopRequest stop;
    bool health_pending = false;  // the start-up reconciliation found a version on probation
    UpdateTimings timings;
    // Where the requests go; the download deadline comes from `timings`.
    F4ClientBuilder build_f4 = default_f4_client;
    agent_net::TlsOptions download_tls{true, {}};
};

// Runs until an update is applied (then raises the stop and returns) or
// until its runtime goes away. No failure ends it.
boost::asio::awaitable<void> update_loop(UpdateTask task);

// One check: device token, manifest, evaluation, package, swap. True when
// an update was applied; the failing step's text otherwise.
boost::asio::awaitable<std::expected<bool, std::string>> update_check_once(
    const proto::Config& config, const Updater& updater, const crypto::Ed25519SigningKey& device_key,
    const identity::Bytes32& device_kid, const UpdateCheckNet& net = {});

}  // namespace zel::update
