#include "run.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config_load.hpp"
#include "console/console_consent.hpp"
#include "console/interrupt.hpp"
#include "identity.hpp"
#include "pair.hpp"
#include "platform/local_desktop.hpp"
#include "store/audit_log.hpp"
#include "store/store_ports.hpp"
#include "zel/agent_core/agent.hpp"
#include "zel/agent_core/memory_ports.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/agent_net/f1_client.hpp"
#include "zel/agent_ports/core_ports.hpp"
#include "zel/base/log.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace net = zel::agent_net;

constexpr std::string_view kTarget = "kesto_host";
constexpr auto kKeyListTimeout = std::chrono::seconds(15);

std::expected<SignalingLink, net::NetError> spawn_f5(asio::any_io_executor executor,
                                                     net::F5Config config,
                                                     net::DeviceAuthContext auth) {
    auto client = net::f5_client_spawn(std::move(executor), std::move(config), std::move(auth));
    if (!client) return std::unexpected(std::move(client.error()));
    auto shared = std::make_shared<net::F5Client>(std::move(*client));
    SignalingLink link;
    link.port = std::make_shared<zel::agent_ports::F5SignalingPort>(shared);
    link.shutdown = [shared]() -> asio::awaitable<void> { co_await shared->shutdown(); };
    return link;
}

// The two sides started in an order drawn afresh, so neither is favoured.
asio::awaitable<bool> interrupted_first(asio::awaitable<std::expected<void, core::AgentError>> agent,
                                        asio::awaitable<void> interrupt) {
    using namespace asio::experimental::awaitable_operators;
    std::random_device device;
    if (device() & 1u) {
        auto won = co_await (std::move(interrupt) || std::move(agent));
        co_return won.index() == 0;
    }
    auto won = co_await (std::move(agent) || std::move(interrupt));
    co_return won.index() == 1;
}

}  // namespace

net::F5Config console_f5_config(const zel::proto::Config& config) {
    net::F5Config f5;
    f5.url = config.servers.signaling;
    f5.tls = net::TlsOptions{true, {}};
    f5.connect_timeout = std::chrono::seconds(10);
    f5.ping_interval = std::chrono::seconds(20);
    f5.idle_timeout = std::chrono::seconds(45);
    f5.backoff = net::BackoffPolicy{std::chrono::milliseconds(500), std::chrono::seconds(60), 2};
    f5.stable_after = std::chrono::seconds(30);
    f5.max_message = 278528;
    f5.protocol_version = 1;
    f5.reconnect = true;
    f5.stop_after_session_end = false;
    return f5;
}

core::AgentSettings console_agent_settings() {
    core::AgentSettings settings;
    settings.turn_credential_wait = std::chrono::seconds(3);
    settings.setup_limit = std::chrono::seconds(180);
    settings.phase_limit = std::chrono::seconds(60);
    settings.renew_lead_cap = std::chrono::seconds(120);
    settings.tick = std::chrono::milliseconds(250);
    return settings;
}

asio::awaitable<ModeResult> run_console_host(const CommandLine& cl, RunPorts ports) {
    if (!ports.spawn_signaling) ports.spawn_signaling = spawn_f5;
    if (!ports.media)
        ports.media = [](const zel::proto::Video& video) {
            return std::make_shared<LocalDesktop>(video);
        };
    if (!ports.consent) ports.consent = std::make_shared<ConsoleConsent>();
    const auto executor = co_await asio::this_coro::executor;
    if (!ports.interrupt) ports.interrupt = [executor] { return wait_for_interrupt(executor); };

    // 1, 2
    auto config = load_config(cl.config_path);
    if (!config) co_return std::unexpected(config.error());
    const std::filesystem::path data_dir = config_data_dir(*config);
    // 3
    auto identity = load_device_identity(data_dir);
    if (!identity) co_return std::unexpected(identity.error());
    const std::shared_ptr<const core::DeviceIdentity> device = *identity;
    // 4
    auto f4 = build_f4_client(*config);
    if (!f4) co_return std::unexpected(to_text(f4.error()));
    auto f4_shared = std::make_shared<const net::F4Client>(std::move(*f4));
    // 5: from here on the client connects in the background.
    auto auth = net::device_auth_context(
        f4_shared, std::shared_ptr<const zel::crypto::Ed25519SigningKey>(device, &device->signing_key));
    auto signaling = ports.spawn_signaling(executor, console_f5_config(*config), std::move(auth));
    if (!signaling) co_return std::unexpected(to_text(signaling.error()));
    // 6
    auto audience = signaling_audience(*config);
    if (!audience) co_return std::unexpected(audience.error());
    // 7
    auto context = std::make_shared<core::AgentContext>();
    context->audience = std::move(*audience);
    context->host_ips = config->network.host_ips;
    context->ice_servers = config->network.ice_servers;
    context->policy = config->policy;
    context->settings = console_agent_settings();
    // 8
    context->clock = std::make_shared<core::SystemClock>();
    context->consent = ports.consent;
    context->media = ports.media(config->video);
    context->transports = std::make_shared<zel::transport_ports::WebRtcTransportFactory>(executor);
    // 9
    auto journal = open_audit_log(data_dir);
    if (!journal) co_return std::unexpected(journal.error());
    // 10
    auto marks = load_marks(data_dir);
    if (!marks) co_return std::unexpected(marks.error());
    // 11
    auto f1 = net::F1Client::create(config->servers.auth_api, net::TlsOptions{true, {}},
                                    kKeyListTimeout);
    if (!f1) co_return std::unexpected(to_text(f1.error()));
    // 12
    auto root = parse_trust_root_key(*config);
    if (!root) co_return std::unexpected(root.error());
    // 13
    context->trust = std::make_shared<core::TrustStore>(
        *root,
        std::make_shared<zel::agent_ports::F1KeyListSource>(
            std::make_shared<const net::F1Client>(std::move(*f1))),
        std::make_shared<KeyListCachePort>(data_dir));
    context->device = device;
    context->journal = *journal;
    context->marks = std::make_shared<MarksPort>(*marks);
    if (ports.on_context) ports.on_context(*context);
    // 14: Ctrl+C is caught from the announcement on, so one pressed right
    // after it is never lost.
    auto interrupt = ports.interrupt();
    zel::log::info(kTarget, "Host em execução; Ctrl+C encerra");
    // 15, 16
    const bool interrupted = co_await interrupted_first(
        core::agent_run(std::shared_ptr<const core::AgentContext>(context), signaling->port),
        std::move(interrupt));
    // 17
    co_await signaling->shutdown();
    // 18
    if (interrupted) co_return ModeResult{};
    co_return std::unexpected(std::string(core::to_text(core::AgentError::SignalingClosed)));
}

}  // namespace kesto::host
