#include "agent_setup.hpp"

#include "config_load.hpp"
#include "pair.hpp"
#include "store/audit_log.hpp"
#include "store/store_ports.hpp"
#include "zel/agent_core/memory_ports.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/agent_net/f1_client.hpp"
#include "zel/agent_ports/core_ports.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace kesto::host {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace net = zel::agent_net;

namespace {
constexpr auto kKeyListTimeout = std::chrono::seconds(15);
}

net::F5Config host_f5_config(const zel::proto::Config& config) {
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

core::AgentSettings host_agent_settings() {
    core::AgentSettings settings;
    settings.turn_credential_wait = std::chrono::seconds(3);
    settings.setup_limit = std::chrono::seconds(180);
    settings.phase_limit = std::chrono::seconds(60);
    settings.renew_lead_cap = std::chrono::seconds(120);
    settings.tick = std::chrono::milliseconds(250);
    return settings;
}

std::expected<SignalingLink, net::NetError> spawn_f5_signaling(asio::any_io_executor executor,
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

std::expected<SignalingLink, std::string> start_signaling(
    asio::any_io_executor executor, const zel::proto::Config& config,
    const std::shared_ptr<const core::DeviceIdentity>& device, const SpawnSignaling& spawn) {
    auto f4 = build_f4_client(config);
    if (!f4) return std::unexpected(net::to_text(f4.error()));
    auto f4_shared = std::make_shared<const net::F4Client>(std::move(*f4));
    auto auth = net::device_auth_context(
        f4_shared, std::shared_ptr<const zel::crypto::Ed25519SigningKey>(device, &device->signing_key));
    auto signaling = (spawn ? spawn : SpawnSignaling(spawn_f5_signaling))(
        std::move(executor), host_f5_config(config), std::move(auth));
    if (!signaling) return std::unexpected(net::to_text(signaling.error()));
    return std::move(*signaling);
}

std::expected<std::shared_ptr<core::AgentContext>, std::string> build_agent_context(
    asio::any_io_executor executor, const zel::proto::Config& config,
    const std::filesystem::path& data_dir, std::shared_ptr<const core::DeviceIdentity> device,
    ModePorts ports) {
    auto audience = signaling_audience(config);
    if (!audience) return std::unexpected(audience.error());
    auto context = std::make_shared<core::AgentContext>();
    context->audience = std::move(*audience);
    context->host_ips = config.network.host_ips;
    context->ice_servers = config.network.ice_servers;
    context->policy = config.policy;
    context->settings = host_agent_settings();
    context->clock = std::make_shared<core::SystemClock>();
    context->consent = std::move(ports.consent);
    context->media = std::move(ports.media);
    context->transports = std::make_shared<zel::transport_ports::WebRtcTransportFactory>(executor);
    auto journal = open_audit_log(data_dir);
    if (!journal) return std::unexpected(journal.error());
    auto marks = load_marks(data_dir);
    if (!marks) return std::unexpected(marks.error());
    auto f1 = net::F1Client::create(config.servers.auth_api, net::TlsOptions{true, {}}, kKeyListTimeout);
    if (!f1) return std::unexpected(net::to_text(f1.error()));
    auto root = parse_trust_root_key(config);
    if (!root) return std::unexpected(root.error());
    context->trust = std::make_shared<core::TrustStore>(
        *root,
        std::make_shared<zel::agent_ports::F1KeyListSource>(
            std::make_shared<const net::F1Client>(std::move(*f1))),
        std::make_shared<KeyListCachePort>(data_dir));
    context->device = std::move(device);
    context->journal = ports.journal ? ports.journal(*journal) : *journal;
    context->marks = std::make_shared<MarksPort>(*marks);
    return context;
}

}  // namespace kesto::host
