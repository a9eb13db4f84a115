// The driver's output: the endpoint drained of its transmits, events and
// next timeout, and datagrams sent on the session's sockets.

#include <fmt/format.h>

#include "driver_detail.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {

namespace asio = boost::asio;
using driver_detail::kTarget;

std::optional<rtc::Instant> Driver::pump_outputs() {
    while (true) {
        auto output = endpoint_->poll_output();
        if (!output) {
            send_queued_transmits();
            endpoint_failed(output.error());
            return std::nullopt;
        }
        if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
            // Within a batch of datagrams the answers wait for its end, so a
            // batch costs one send, not one for each datagram that needed one.
            if (!staging_)
                send_queued_transmits();
            return timeout->at;
        }
        if (auto* transmit = std::get_if<rtc::Transmit>(&*output)) {
            if (sockets_.contains(transmit->source))
                queue_transmit(std::move(*transmit));
            else if (!relay_transmit(*transmit))
                log::debug(kTarget, fmt::format("sem socket para a origem {}",
                                                transmit->source.to_string()));
            continue;
        }
        handle_endpoint_event(std::get<rtc::Event>(*output), now_());
    }
}

void Driver::send_datagram(const rtc::SocketAddr& local, const rtc::SocketAddr& destination,
                           std::span<const std::uint8_t> bytes, bool log_failure) {
    auto it = sockets_.find(local);
    if (it == sockets_.end())
        return;
    boost::system::error_code ec;
    it->second->send_to(asio::buffer(bytes.data(), bytes.size()), to_asio(destination), 0, ec);
    if (ec && log_failure)
        log::debug(kTarget, fmt::format("send_to {}: {}", destination.to_string(), ec.message()));
}

void Driver::queue_transmit(rtc::Transmit transmit) {
    auto it = sockets_.find(transmit.source);
    if (it == sockets_.end())
        return;
    if (outgoing_.add(*it->second, transmit.destination, std::move(transmit.data)))
        send_queued_transmits();
}

void Driver::send_queued_transmits() {
    if (outgoing_.empty())
        return;
    outgoing_.send([](const rtc::SocketAddr& destination, const boost::system::error_code& error) {
        log::debug(kTarget,
                   fmt::format("send_to {}: {}", destination.to_string(), error.message()));
    });
}

}  // namespace zel::transport
