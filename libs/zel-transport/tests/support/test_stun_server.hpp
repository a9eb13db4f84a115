#pragma once
// A STUN server of the tests' own on the loopback, on its own thread: it
// answers Binding requests with XOR-MAPPED-ADDRESS of the sender (or of a
// chosen address), or stays silent, and counts what it receives.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zel/rtc/address.hpp"
#include "zel/transport/stun.hpp"

namespace zel::transport::testsupport {

struct TestStunServerOptions {
    rtc::IpAddr ip = rtc::IpAddr::v4(127, 0, 0, 1);
    bool answering = true;
    // Answer with this address in place of the sender's: on the loopback the
    // sender's own address would equal the local one and teach nothing.
    std::optional<rtc::SocketAddr> mapped;
};

struct ReceivedBinding {
    rtc::SocketAddr source;
    stun::TransactionId transaction_id{};
    bool answered = false;
};

class TestStunServer {
  public:
    explicit TestStunServer(TestStunServerOptions options = {});
    // Stops the thread and closes the socket.
    ~TestStunServer();
    TestStunServer(const TestStunServer&) = delete;
    TestStunServer& operator=(const TestStunServer&) = delete;

    // Where it listens (a port the system chose).
    rtc::SocketAddr address() const { return address_; }

    // Off: requests are counted and never answered.
    void set_answering(bool answering);
    void set_mapped(std::optional<rtc::SocketAddr> mapped);

    // Binding requests received so far, in arrival order; other datagrams
    // are ignored.
    std::vector<ReceivedBinding> received() const;
    // Waits until `count` Binding requests have arrived; false after `limit`.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  private:
    void receive_next();

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<std::uint8_t, 2048> buffer_{};
    rtc::SocketAddr address_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool answering_;
    std::optional<rtc::SocketAddr> mapped_;
    std::vector<ReceivedBinding> received_;

    std::thread thread_;
};

}  // namespace zel::transport::testsupport
