#pragma once
// The service's run of the agent loop: the console's preparation with the
// consent, capture and input going through the session helper, the host
// status pushed to the helper, and the helper's end request turned into an
// end of the running session.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_setup.hpp"
#include "live/live_status.hpp"
#include "zel/agent_core/context.hpp"
#include "zel/hub/service_bridge.hpp"
#include "zel/proto/config.hpp"
#include "zel/proto/records.hpp"

namespace kesto::host {

// What the helper's host view shows apart from the live state.
struct StatusRecord {
    std::string device_name;
    std::optional<std::string> tenant;
    std::optional<std::string> device_id;
};

// COMPUTERNAME (empty when unset or not UTF-8) and the paired record's
// tenant and id (none without a readable record).
StatusRecord status_record(const std::optional<zel::proto::DeviceRecord>& record);

// The listener that sends every live-state change to the helper.
LiveStatus::Listener status_listener(StatusRecord record, zel::hub::ServiceBridge bridge);

// What the run reaches outside the process; empty members take the
// production ones (tests replace them).
struct ServiceAgentPorts {
    SpawnSignaling spawn_signaling;
    // Sees the finished agent context before the loop starts.
    std::function<void(const zel::agent_core::AgentContext&)> on_context;
};

// Never succeeds: "sinalização encerrada" once the signalling channel has
// ended, else the text of the preparation step that failed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> service_agent_run(
    zel::proto::Config config, std::shared_ptr<const zel::agent_core::DeviceIdentity> device,
    zel::hub::ServiceBridge bridge, ServiceAgentPorts ports = {});

}  // namespace kesto::host
