/*
 * Runs a UDP socket on a private thread as a chain of one-shot receives: a completion handles one
 * datagram, then starts the next receive. The test's thread sets how requests are answered and
 * reads the request log, sharing that state with the handler under one mutex. The receive buffer
 * and sender endpoint stay outside the mutex, because just one receive is outstanding at a time.
 */
#include "test_stun_server.hpp"

#include <boost/asio/buffer.hpp>

#include "zel/transport/socket_address.hpp"

namespace zel::transport::testsupport {

namespace asio = boost::asio;

TestStunServer::TestStunServer(TestStunServerOptions options)
    : socket_(io_, asio::ip::udp::endpoint(to_asio(options.ip), 0)),
      address_(from_asio(socket_.local_endpoint())),
      answering_(options.answering),
      mapped_(options.mapped) {
    // Queued before the thread starts, because run() returns at once when the io_context has no
    // work.
    receive_next();
    thread_ = std::thread([this] {
        try {
            io_.run();
        } catch (...) {
            // A test server that fails stops answering; the test sees that.
        }
    });
}

TestStunServer::~TestStunServer() {
    // A receive is still pending, so run() would not return by itself; the join keeps the handler
    // from outliving the members it uses.
    io_.stop();
    thread_.join();
}

void TestStunServer::set_answering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
}

void TestStunServer::set_mapped(std::optional<rtc::SocketAddr> mapped) {
    std::lock_guard lock(mutex_);
    mapped_ = mapped;
}

std::vector<ReceivedBinding> TestStunServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool TestStunServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

void TestStunServer::receive_next() {
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                const std::span<const std::uint8_t> datagram(buffer_.data(), n);
                if (auto id = stun::stun_binding_request_id(datagram)) {
                    const auto source = from_asio(sender_);
                    std::optional<std::vector<std::uint8_t>> answer;
                    {
                        // The entry is logged before the send, so a test holding a reply already
                        // finds its request in received().
                        std::lock_guard lock(mutex_);
                        if (answering_)
                            answer =
                                stun::build_stun_binding_success(*id, mapped_.value_or(source));
                        received_.push_back({source, *id, answer.has_value()});
                    }
                    changed_.notify_all();
                    if (answer) {
                        boost::system::error_code send_ec;
                        socket_.send_to(asio::buffer(*answer), sender_, 0, send_ec);
                    }
                }
            }
            receive_next();
        });
}

}  // namespace zel::transport::testsupport
