#pragma once
// The session core's ports over this library's clients: signalling over an
// F5Client, the key-list source over an F1Client. A NetError keeps its kind:
// a network or server hiccup is temporary, everything else permanent.

#include <memory>

#include "zel/agent_core/ports.hpp"
#include "zel/agent_net/f1_client.hpp"
#include "zel/agent_net/f5_client.hpp"

namespace zel::agent_ports {

using agent_net::F1Client;
using agent_net::F5Client;
using agent_net::NetError;

agent_core::PortError to_port_error(const NetError& error);

class F5SignalingPort final : public agent_core::SignalingPort {
  public:
    explicit F5SignalingPort(std::shared_ptr<F5Client> client) : client_(std::move(client)) {}

    [[nodiscard]] boost::asio::awaitable<std::expected<void, agent_core::PortError>> send(
        proto::Message message) override;
    // Disconnected passes without its cause.
    boost::asio::awaitable<std::optional<agent_core::F5Event>> recv() override;

  private:
    std::shared_ptr<F5Client> client_;
};

class F1KeyListSource final : public agent_core::KeyListSource {
  public:
    explicit F1KeyListSource(std::shared_ptr<const F1Client> client) : client_(std::move(client)) {}

    [[nodiscard]] boost::asio::awaitable<std::expected<agent_core::ByteVec, agent_core::PortError>> fetch()
        override;

  private:
    std::shared_ptr<const F1Client> client_;
};

}  // namespace zel::agent_ports
