#pragma once
// The console host: the paired identity, the signalling client and the
// agent loop over console and in-process ports, until Ctrl+C or the end of
// the signalling.

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command_line.hpp"
#include "host_main.hpp"
#include "zel/agent_core/context.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

// The signalling settings of the console host.
zel::agent_net::F5Config console_f5_config(const zel::proto::Config& config);
// The fixed durations of the console host.
zel::agent_core::AgentSettings console_agent_settings();

// A running signalling client as the mode uses it.
struct SignalingLink {
    std::shared_ptr<zel::agent_core::SignalingPort> port;
    // Stops the client and waits for its task to end.
    std::function<boost::asio::awaitable<void>()> shutdown;
};

// What the mode reaches outside the process; empty members take the
// console's own (tests replace them).
struct RunPorts {
    std::function<std::expected<SignalingLink, zel::agent_net::NetError>(
        boost::asio::any_io_executor, zel::agent_net::F5Config, zel::agent_net::DeviceAuthContext)>
        spawn_signaling;
    std::function<std::shared_ptr<zel::agent_core::MediaPort>(const zel::proto::Video&)> media;
    std::shared_ptr<zel::agent_core::ConsentPort> consent;
    // Completes on Ctrl+C.
    std::function<boost::asio::awaitable<void>()> interrupt;
    // Sees the finished agent context before the loop starts.
    std::function<void(const zel::agent_core::AgentContext&)> on_context;
};

[[nodiscard]] boost::asio::awaitable<ModeResult> run_console_host(const CommandLine& cl,
                                                                  RunPorts ports = {});

}  // namespace kesto::host
