#pragma once
// What the console host and the service share before their agent loop: the
// device API client, the signalling client started at once, and the agent
// context with its trust store, journal and epoch marks.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zel/agent_core/context.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/agent_net/device_auth.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

// The signalling settings of both host modes.
zel::agent_net::F5Config host_f5_config(const zel::proto::Config& config);
// The fixed durations of both host modes.
zel::agent_core::AgentSettings host_agent_settings();

// A running signalling client as a mode uses it.
struct SignalingLink {
    std::shared_ptr<zel::agent_core::SignalingPort> port;
    // Stops the client and waits for its task to end.
    std::function<boost::asio::awaitable<void>()> shutdown;
};

using SpawnSignaling = std::function<std::expected<SignalingLink, zel::agent_net::NetError>(
    boost::asio::any_io_executor, zel::agent_net::F5Config, zel::agent_net::DeviceAuthContext)>;

// The production client over the real signalling service.
std::expected<SignalingLink, zel::agent_net::NetError> spawn_f5_signaling(
    boost::asio::any_io_executor executor, zel::agent_net::F5Config config,
    zel::agent_net::DeviceAuthContext auth);

// The device API client, then the signalling client, which connects in the
// background from here on. An empty `spawn` takes the production client.
[[nodiscard]] std::expected<SignalingLink, std::string> start_signaling(
    boost::asio::any_io_executor executor, const zel::proto::Config& config,
    const std::shared_ptr<const zel::agent_core::DeviceIdentity>& device, const SpawnSignaling& spawn);

// The ports that differ between the modes.
struct ModePorts {
    std::shared_ptr<zel::agent_core::ConsentPort> consent;
    std::shared_ptr<zel::agent_core::MediaPort> media;
    // Wraps the audit journal into the mode's journal port; empty: the
    // audit journal itself.
    std::function<std::shared_ptr<zel::agent_core::JournalPort>(
        std::shared_ptr<zel::agent_core::JournalPort>)>
        journal;
};

// The audience, the policy, settings and network lists, the clock, the
// mode's ports, the audit journal, the epoch marks and the trust store over
// the key-list client, in that order; the first failure's text.
[[nodiscard]] std::expected<std::shared_ptr<zel::agent_core::AgentContext>, std::string>
build_agent_context(boost::asio::any_io_executor executor, const zel::proto::Config& config,
                    const std::filesystem::path& data_dir,
                    std::shared_ptr<const zel::agent_core::DeviceIdentity> device, ModePorts ports);

}  // namespace kesto::host
