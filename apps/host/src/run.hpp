#pragma once
// The console host: the paired identity, the signalling client and the
// agent loop over console and in-process ports, until Ctrl+C or the end of
// the signalling.

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_setup.hpp"
#include "command_line.hpp"
#include "host_main.hpp"
#include "zel/agent_core/context.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

// What the mode reaches outside the process; empty members take the
// console's own (tests replace them).
struct RunPorts {
    SpawnSignaling spawn_signaling;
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
