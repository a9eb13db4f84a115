// The operator over a real socket on 127.0.0.1, for the tests that drive a
// TransportHandle from the far side: an offering endpoint with both
// channels, pumped every 20 ms until `stop`.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zel/transport/handle.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {

struct SocketOperator {
    boost::asio::io_context& io;
    boost::asio::ip::udp::socket socket{
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    rtc::SocketAddr address = from_asio(socket.local_endpoint());
    std::unique_ptr<rtc::Endpoint> endpoint =
        std::move(*rtc::make_endpoint({}, std::chrono::steady_clock::now()));
    // Sees each datagram before it leaves; false loses it.
    std::function<bool(const rtc::Transmit&)> on_transmit;
    // Once a round, after what the endpoint had to send went out.
    std::function<void()> on_round;
    // Added to the path of every datagram the operator sends.
    std::chrono::milliseconds delay{0};
    bool stop = false;
    // The endpoint's ids of "zel-ctl" and "zel-bulk", in that order.
    std::vector<rtc::ChannelId> channels;

    explicit SocketOperator(boost::asio::io_context& context) : io(context) {
        (void)endpoint->add_local_candidate({rtc::CandidateType::Host, address, address, "udp"});
        for (auto label : {"zel-ctl", "zel-bulk"}) {
            rtc::ChannelConfig config;
            config.label = label;
            auto id = endpoint->add_channel(config);
            EXPECT_TRUE(id);
            channels.push_back(id.value_or(0));
        }
    }

    void send_outputs() {
        while (true) {
            auto out = endpoint->poll_output();
            if (!out)
                return;  // disconnected and drained
            if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
                if (on_transmit && !on_transmit(*t))
                    continue;
                if (delay.count() > 0) {
                    send_later(std::move(*t));
                    continue;
                }
                boost::system::error_code ec;
                socket.send_to(boost::asio::buffer(t->data), to_asio(t->destination), 0, ec);
            } else if (std::holds_alternative<rtc::Timeout>(*out)) {
                return;
            }
        }
    }

    void send_later(rtc::Transmit t) {
        auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
        timer->async_wait([this, timer, t = std::move(t)](boost::system::error_code ec) {
            if (ec || !socket.is_open())
                return;
            socket.send_to(boost::asio::buffer(t.data), to_asio(t.destination), 0, ec);
        });
    }

    boost::asio::awaitable<void> pump() {
        namespace asio = boost::asio;
        asio::steady_timer timer(io);
        std::vector<std::uint8_t> buffer(2048);
        asio::ip::udp::endpoint from;
        while (!stop) {
            send_outputs();
            if (on_round)
                on_round();
            timer.expires_after(std::chrono::milliseconds(20));
            auto [order, rec_ec, n, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    socket.async_receive_from(asio::buffer(buffer), from, asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)timer_ec;
            auto now = std::chrono::steady_clock::now();
            if (!rec_ec && endpoint->is_alive())
                (void)endpoint->handle_receive(
                    {from_asio(from), address, std::span(buffer.data(), n)}, now);
            if (endpoint->is_alive())
                (void)endpoint->handle_timeout(now);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Offers (the text passed through `edit` first), takes the host's
    // answer and binds the host's fingerprint; each step that failed is
    // added to `failures`. False when the session could not go on.
    boost::asio::awaitable<bool> connect(TransportHandle& handle,
                                         std::vector<std::string>& failures,
                                         const std::function<std::string(std::string)>& edit = {}) {
        auto offer = endpoint->create_offer();
        if (!offer || !*offer) {
            failures.push_back("operator offer");
            co_return false;
        }
        const std::string text = edit ? edit((*offer)->text) : (*offer)->text;
        auto answer = co_await handle.accept_offer(text);
        auto remote = co_await handle.remote_fingerprint();
        if (!answer || !remote || !*remote) {
            failures.push_back("accept_offer");
            co_return false;
        }
        if (!endpoint->accept_answer(**offer, *rtc::parse_answer(*answer)))
            failures.push_back("operator answer");
        if (!co_await handle.bind_fingerprint(**remote))
            failures.push_back("bind_fingerprint");
        co_return true;
    }
};

}  // namespace zel::transport
