#pragma once
// The session core's TransportFactory built on the media transport: each
// start spawns a real TransportHandle on the given executor.

#include <boost/asio/any_io_executor.hpp>

#include "zel/agent_core/transport_config.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport_ports {

// Each kind maps to the one of the same name; the text is the transport's own.
agent_core::TransportError to_port_error(const transport::TransportError& error);
agent_core::DriverEvent to_port_event(transport::DriverEvent event);
transport::TransportConfig to_transport_config(const agent_core::TransportConfig& config);

class WebRtcTransportFactory final : public agent_core::TransportFactory {
  public:
    explicit WebRtcTransportFactory(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    [[nodiscard]] std::expected<std::unique_ptr<agent_core::TransportHandle>, agent_core::TransportError> start(
        agent_core::TransportConfig config) override;

  private:
    boost::asio::any_io_executor executor_;
};

}  // namespace zel::transport_ports
