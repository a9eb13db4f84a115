#include "zel/agent_ports/core_ports.hpp"

namespace zel::agent_ports {

using namespace agent_net;

agent_core::PortError to_port_error(const NetError& error) {
    switch (error.kind) {
        case NetErrorKind::RateLimited:
        case NetErrorKind::Server:
        case NetErrorKind::Transport:
        case NetErrorKind::Timeout:
        case NetErrorKind::Closed:
            return agent_core::PortError::temporary(to_text(error));
        default:
            return agent_core::PortError::permanent(to_text(error));
    }
}

boost::asio::awaitable<std::expected<void, agent_core::PortError>> F5SignalingPort::send(
    proto::Message message) {
    auto sent = co_await client_->send(message);
    if (!sent)
        co_return std::unexpected(to_port_error(sent.error()));
    co_return std::expected<void, agent_core::PortError>{};
}

boost::asio::awaitable<std::optional<agent_core::F5Event>> F5SignalingPort::recv() {
    auto event = co_await client_->recv();
    if (!event)
        co_return std::nullopt;
    if (std::holds_alternative<F5Connected>(*event))
        co_return agent_core::F5Event{agent_core::F5Connected{}};
    if (auto* message = std::get_if<proto::Message>(&*event))
        co_return agent_core::F5Event{std::move(*message)};
    if (std::holds_alternative<F5Disconnect>(*event))
        co_return agent_core::F5Event{agent_core::F5Disconnected{}};
    co_return agent_core::F5Event{agent_core::F5Stopped{}};
}

boost::asio::awaitable<std::expected<agent_core::ByteVec, agent_core::PortError>>
F1KeyListSource::fetch() {
    auto client = client_;
    auto bytes = co_await client->fetch_authz_keys();
    if (!bytes)
        co_return std::unexpected(to_port_error(bytes.error()));
    co_return std::move(*bytes);
}

}  // namespace zel::agent_ports
