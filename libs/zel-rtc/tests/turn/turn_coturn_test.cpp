// The TURN client against a real coturn on 127.0.0.1 with long-term
// credentials, driven by a small UDP loop of the test's own: an allocation,
// a permission, data both ways to a plain UDP peer, and refused credentials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coturn.hpp"
#include "required_peers.hpp"
#include "zel/rtc/turn_client.hpp"

namespace zel::rtc::turn {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs the client over real UDP sockets on loopback against a coturn process that the fixture
// starts. The client does no I/O of its own, so Loop carries its datagrams both ways, tells it the
// time and collects its events and relayed data until a condition holds. A second plain socket
// plays the peer behind the relay. Where coturn is not available the fixture leaves `ready_` false
// and the tests return early.
constexpr std::string_view kUser = testsupport::Coturn::kUser;
constexpr std::string_view kPass = testsupport::Coturn::kPassword;

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    // The octets are already in network order and are copied as they are, while the port needs
    // htons. Four bytes are copied, so this serves IPv4 addresses only.
    std::memcpy(&s.sin_addr, a.ip.octets.data(), 4);
    return s;
}

SocketAddr from_sockaddr(const sockaddr_in& s) {
    SocketAddr a;
    std::memcpy(a.ip.octets.data(), &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
    return a;
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class UdpSocket {
  public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        auto any = to_sockaddr(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
        // Port 0 lets the kernel choose a free one, which getsockname reads back below. A
        // constructor cannot use ASSERT, so a failure is recorded and `address_` keeps its default
        // value.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ADD_FAILURE() << "udp socket: " << std::strerror(errno);
            return;
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        address_ = from_sockaddr(bound);
    }
    ~UdpSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    const SocketAddr& address() const { return address_; }

    void send(const SocketAddr& to, std::span<const std::uint8_t> data) const {
        auto s = to_sockaddr(to);
        (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }

    // One datagram within `wait`, or nothing.
    std::optional<std::pair<SocketAddr, std::vector<std::uint8_t>>> receive(Duration wait) const {
        pollfd p{fd_, POLLIN, 0};
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        // A negative timeout would make poll wait forever, so it is raised to 0. A timeout and an
        // error both come back as nothing.
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0))) <= 0) {
            return std::nullopt;
        }
        // Larger than the biggest UDP payload, so no datagram is cut short.
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        buf.resize(static_cast<std::size_t>(n));
        return std::pair{from_sockaddr(from), std::move(buf)};
    }

  private:
    int fd_ = -1;
    SocketAddr address_;
};

using Coturn = testsupport::Coturn;

// The client on its socket, on the real clock.
struct Loop {
    UdpSocket socket;
    SteadyClock::time_point origin = SteadyClock::now();
    // Empty until make is called, because the configuration needs the address the socket was bound
    // to and that of the running server.
    std::optional<Client> client;
    std::vector<Event> events;
    std::vector<PeerData> data;

    Duration now() const { return SteadyClock::now() - origin; }

    void make(const Coturn& server, std::string_view user, std::string_view pass) {
        client.emplace(
            Config{socket.address(), server.address(), Credentials(user, pass), system_random()},
            now());
    }

    void flush() {
        while (auto t = client->poll_transmit()) {
            socket.send(t->destination, t->data);
        }
    }

    // Runs the loop until `done` holds or 15 s pass.
    bool run_until(const std::function<bool()>& done) {
        auto until = SteadyClock::now() + 15s;
        while (!done()) {
            if (SteadyClock::now() > until) {
                return false;
            }
            // The order matters: poll may queue requests, and flush must send them before the wait
            // below, or the loop would wait for answers to requests still in the queue.
            auto p = client->poll(now());
            flush();
            while (auto e = client->poll_event()) {
                events.push_back(std::move(*e));
            }
            // Checked again because the events just collected may satisfy the condition, which
            // saves a wait of up to 100 ms.
            if (done()) {
                break;
            }
            Duration wait = 100ms;
            if (auto* w = std::get_if<WakeAt>(&p)) {
                // The deadline is absolute, so it is turned into a wait. One already past gives 0,
                // and one 240 s away is cut to 100 ms, so that the 15 s limit and the condition
                // are looked at regularly.
                wait = std::clamp<Duration>(w->at - now(), 0ms, 100ms);
            }
            if (auto got = socket.receive(wait)) {
                auto r = client->receive(got->second, got->first, socket.address(), now());
                if (auto* d = std::get_if<PeerData>(&r)) {
                    data.push_back(std::move(*d));
                }
            }
        }
        return true;
    }

    // Returns the first event of the type, or null. The pointer leads into `events`, which may
    // move its contents when run_until adds more, so copy what is needed before running the loop
    // again.
    template <typename E>
    const E* find() const {
        for (const auto& e : events) {
            if (const auto* x = std::get_if<E>(&e)) {
                return x;
            }
        }
        return nullptr;
    }
    // The returned function keeps a pointer to this Loop, which must outlive it.
    template <typename E>
    std::function<bool()> seen() const {
        return [this] { return find<E>() != nullptr; };
    }
};

class TurnCoturn : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::require_peers({test::missing_program("turnserver")})) {
            return;
        }
        ASSERT_TRUE(server_.start()) << "coturn did not start:\n" << server_.log();
        ready_ = true;
    }

    Coturn server_;
    // A plain return from SetUp does not keep googletest from running the test body, so each test
    // checks this flag first.
    bool ready_ = false;
};

TEST_F(TurnCoturn, AllocatesPermitsAndRelaysDataBothWays) {
    if (!ready_) {
        return;
    }
    Loop loop;
    loop.make(server_, kUser, kPass);
    ASSERT_TRUE(loop.run_until(loop.seen<AllocationCreated>())) << server_.log();
    ASSERT_EQ(loop.find<AllocationFailed>(), nullptr);
    auto relayed = loop.find<AllocationCreated>()->relayed;
    EXPECT_EQ(relayed.ip, IpAddr::v4(127, 0, 0, 1));
    EXPECT_EQ(loop.client->relayed_address(), relayed);

    UdpSocket peer;
    ASSERT_TRUE(loop.client->create_permission(peer.address().ip, loop.now()));
    ASSERT_TRUE(loop.run_until(loop.seen<PermissionCreated>()));
    ASSERT_EQ(loop.find<PermissionFailed>(), nullptr);

    const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
    auto sent = loop.client->send_to(peer.address(), ping, loop.now());
    ASSERT_TRUE(sent && *sent);
    // The datagram from send_to is not in the client's transmit queue, so flush would not pick it
    // up and the test sends it itself.
    loop.socket.send((*sent)->destination, (*sent)->data);
    auto at_peer = peer.receive(5s);
    ASSERT_TRUE(at_peer) << "nothing reached the peer through the relay";
    // The peer sees the relayed address as the sender, not the client's own socket, which shows
    // that the data went through coturn.
    EXPECT_EQ(at_peer->first, relayed);
    EXPECT_EQ(at_peer->second, ping);

    const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
    peer.send(relayed, pong);
    ASSERT_TRUE(loop.run_until([&] { return !loop.data.empty(); }));
    EXPECT_EQ(loop.data[0].peer, peer.address());
    EXPECT_EQ(loop.data[0].data, pong);

    loop.client->delete_allocation(loop.now());
    // The loop has to go on after the call, so that the closing Refresh is sent and its answer
    // read.
    ASSERT_TRUE(loop.run_until(loop.seen<AllocationEnded>()));
    // No error marks an end the client asked for, as opposed to an allocation that expired or was
    // lost.
    EXPECT_EQ(loop.find<AllocationEnded>()->error, std::nullopt);
    EXPECT_EQ(loop.client->state(), State::Closed);
}

TEST_F(TurnCoturn, WrongCredentialsAreRefused) {
    if (!ready_) {
        return;
    }
    Loop loop;
    loop.make(server_, kUser, "not-the-password");
    ASSERT_TRUE(loop.run_until(loop.seen<AllocationFailed>()));
    // The username is right and the password is not, so coturn answers the authenticated request
    // with a second 401.
    EXPECT_EQ(loop.find<AllocationFailed>()->error, (Error{ErrorKind::Unauthorized, 401}));
    EXPECT_TRUE(std::holds_alternative<Closed>(loop.client->poll(loop.now())));
}

}  // namespace
}  // namespace zel::rtc::turn
