#pragma once
// The session core's TURN-credential port over the F7 client: each fetch
// is one task of the caller's executor, cancelled when the session drops it.

#include "zel/agent_core/turn.hpp"
#include "zel/agent_net/f7_client.hpp"

namespace zel::agent_ports {

using agent_net::TurnClient;

class F7TurnCredentials final : public agent_core::TurnCredentialsPort {
  public:
    explicit F7TurnCredentials(TurnClient client) : client_(std::move(client)) {}

    std::unique_ptr<agent_core::TurnFetch> start_fetch(boost::asio::any_io_executor executor,
                                                       std::array<std::uint8_t, 16> session_id,
                                                       agent_core::ByteVec authorization) override;

  private:
    TurnClient client_;
};

// The client's grant as the session core keeps it; the credentials move.
agent_core::TurnGrant to_core_grant(agent_net::TurnGrant grant);

}  // namespace zel::agent_ports
