#pragma once
// The agent loop: keeps a key list installed, waits for session requests and
// runs one session at a time until the signalling stream ends.

#include <expected>
#include <memory>
#include <string_view>

#include "zel/agent_core/context.hpp"
#include "zel/agent_core/ports.hpp"

namespace zel::agent_core {

enum class [[nodiscard]] AgentError { SignalingClosed };
// "sinalização encerrada"
std::string_view to_text(AgentError error);

// Always ends with SignalingClosed. The loop, its session and the
// signalling pump run on one strand that the loop makes of the caller's
// executor, so any executor (a pool of threads included) may await it.
[[nodiscard]] asio::awaitable<std::expected<void, AgentError>> agent_run(
    std::shared_ptr<const AgentContext> context, std::shared_ptr<SignalingPort> port);

}  // namespace zel::agent_core
