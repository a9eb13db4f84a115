#pragma once
// The operator of the transport tests and benchmark: a whole WebRTC endpoint
// on its own loopback socket, pumped by one coroutine until `stop`.

#include <algorithm>
#include <array>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/rtc/endpoint.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport_ports::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Operator {
    asio::io_context& io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<rtc::Endpoint> endpoint;
    rtc::SocketAddr address = transport::from_asio(socket.local_endpoint());
    std::optional<rtc::ChannelId> ctl;
    int media_units = 0;
    std::uint64_t datagrams = 0;
    std::set<rtc::SocketAddr> sources;                    // every sender of a datagram
    std::vector<std::vector<std::uint8_t>> channel_data;  // messages from the host
    bool connected = false;
    bool stop = false;
    std::shared_ptr<const std::vector<std::uint8_t>> last_unit;
    // Once connected, RTP packets are only counted, not decrypted: the
    // benchmark measures the sender, not this endpoint's receive work.
    bool count_media_only = false;

    explicit Operator(asio::io_context& context) : io(context) {
        socket.set_option(asio::socket_base::receive_buffer_size(1 << 22));
        endpoint = std::move(*rtc::make_endpoint({}, std::chrono::steady_clock::now()));
        (void)endpoint->add_local_candidate({rtc::CandidateType::Host, address, address, "udp"});
    }

    // The operator's certificate as the transport binds it (SHA-256).
    std::array<std::uint8_t, 32> fingerprint() const {
        const auto own = endpoint->local_fingerprint();
        std::array<std::uint8_t, 32> out{};
        std::copy_n(own.digest.begin(), std::min(own.digest.size(), out.size()), out.begin());
        return out;
    }

    void feed(const rtc::Receive& receive, rtc::Instant now) {
        const auto& d = receive.data;
        const bool rtp = d.size() >= 12 && (d[0] & 0xC0) == 0x80 && !(d[1] >= 192 && d[1] <= 223);
        if (count_media_only && connected && rtp)
            return;
        (void)endpoint->handle_receive(receive, now);
    }

    asio::awaitable<void> pump() {
        asio::steady_timer timer(io);
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        while (!stop && endpoint->is_alive()) {
            rtc::Instant deadline = std::chrono::steady_clock::now() + 50ms;
            while (true) {
                auto out = endpoint->poll_output();
                if (!out)
                    co_return;
                if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
                    boost::system::error_code ec;
                    socket.send_to(asio::buffer(t->data), transport::to_asio(t->destination), 0, ec);
                } else if (auto* timeout = std::get_if<rtc::Timeout>(&*out)) {
                    deadline = std::min(deadline, timeout->at);
                    break;
                } else {
                    auto& event = std::get<rtc::Event>(*out);
                    if (auto* open = std::get_if<rtc::event::ChannelOpen>(&event); open && open->label == "zel-ctl")
                        ctl = open->id;
                    if (auto* media = std::get_if<rtc::event::MediaData>(&event)) {
                        ++media_units;
                        last_unit = media->data;
                    }
                    if (std::holds_alternative<rtc::event::Connected>(event))
                        connected = true;
                    if (auto* data = std::get_if<rtc::event::ChannelData>(&event))
                        channel_data.push_back(data->data);
                }
            }
            timer.expires_at(deadline);
            auto group = asio::experimental::make_parallel_group(
                socket.async_receive_from(asio::buffer(buffer), from, asio::deferred), timer.async_wait(asio::deferred));
            auto result = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            auto& [order, rec_ec, n, timer_ec] = result;
            (void)order;
            (void)timer_ec;
            auto now = std::chrono::steady_clock::now();
            if (!rec_ec) {
                ++datagrams;
                sources.insert(transport::from_asio(from));
                rtc::Receive receive{transport::from_asio(from), address, std::span(buffer.data(), n)};
                feed(receive, now);
                // Take what else is waiting before polling again.
                boost::system::error_code ec;
                socket.non_blocking(true, ec);
                while (true) {
                    auto more = socket.receive_from(asio::buffer(buffer), from, 0, ec);
                    if (ec)
                        break;
                    ++datagrams;
                    sources.insert(transport::from_asio(from));
                    rtc::Receive next{transport::from_asio(from), address, std::span(buffer.data(), more)};
                    feed(next, now);
                }
            }
            (void)endpoint->handle_timeout(now);
        }
    }
};

// Binds the operator's certificate on `handle` and waits for the transport's
// `Bound`; false when its events end first. Run it on a strand, as every
// user of a handle: the event wait and the receive that ends it must never
// run at once.
template <class Bound, class Handle>
asio::awaitable<bool> bind_operator(Handle& handle, const Operator& op) {
    (void)co_await handle.bind_fingerprint(op.fingerprint());
    while (auto event = co_await handle.next_event())
        if (std::holds_alternative<Bound>(*event))
            co_return true;
    co_return false;
}

}  // namespace zel::transport_ports::test
