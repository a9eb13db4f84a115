// The driver's TURN relays on a scripted endpoint and a virtual clock: a
// real local socket sends to a socket that plays the TURN server, and the
// test answers through the driver's datagram input.

#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "scripted_endpoint.hpp"
#include "scripted_turn_server.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
namespace stun = rtc::stun;
using namespace std::chrono_literals;

// Takes a Driver with a TURN server through two lives of a relay: an allocation that is never
// answered, and one that succeeds, carries traffic and is deleted at the end. What the driver
// sends leaves through a real loopback socket and is read by request(), while the scripted
// server's replies go straight into handle_datagram. Time is the fixture's now, which a test moves
// by hand to the driver's next deadline. step() then sends what is pending, checks whether
// gathering has ended and collects the driver's events in seen.
constexpr std::string_view kUser = "relay-user";
constexpr std::string_view kPass = "relay-secret";
// Both addresses come from ranges reserved for documentation. They appear inside TURN messages and
// in the endpoint's view of the traffic, while the real datagrams stay on loopback.
const rtc::SocketAddr kRelayed = *rtc::SocketAddr::parse("203.0.113.9:50001");
const rtc::SocketAddr kPeer = *rtc::SocketAddr::parse("198.51.100.20:7000");

asio::ip::udp::endpoint loopback() {
    return {asio::ip::make_address("127.0.0.1"), 0};
}

struct RelayDriver : ::testing::Test {
    // Declared first so that it is destroyed last: the sockets and channels below are built on it
    // and must not outlive it.
    asio::io_context io;
    rtc::Instant start = rtc::Instant{} + 1000s;
    rtc::Instant now = start;
    asio::ip::udp::socket server_socket{io, loopback()};  // plays the TURN server
    std::shared_ptr<UdpSocket> socket = std::make_shared<UdpSocket>(io, loopback());
    rtc::SocketAddr local = from_asio(socket->local_endpoint());
    rtc::SocketAddr server = from_asio(server_socket.local_endpoint());
    rtc::testsupport::ScriptedTurnServer turn{local, server, kRelayed, kUser, kPass};
    // Points into the endpoint the driver owns after SetUp, so it is valid only while the driver
    // lives.
    test::ScriptedEndpoint* endpoint = nullptr;
    std::shared_ptr<test::ScriptedEndpoint::Log> log;
    std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(io, 64);
    std::unique_ptr<Driver> driver;
    std::vector<DriverEvent> seen;
    std::vector<std::string> lines;

    void SetUp() override {
        log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
        auto owned = std::make_unique<test::ScriptedEndpoint>();
        endpoint = owned.get();
        log = owned->log;
        SocketMap sockets;
        sockets.emplace(local, socket);
        // The driver reads the time through this function, so assigning to now is enough to move
        // its clock.
        driver = std::make_unique<Driver>(std::move(owned), std::move(sockets), DriverSettings{},
                                          events, [this] { return now; });
    }
    // The sink captured the fixture, so it has to go before the fixture does; a later log line
    // would otherwise write into a destroyed vector.
    void TearDown() override { log::set_sink_for_testing({}); }

    void gather(std::vector<ResolvedIceServer> servers) {
        driver->handle_command(command::StartGathering{std::move(servers)});
        step();
    }
    ResolvedIceServer turn_server(rtc::SocketAddr at) const {
        // These are the same credentials the scripted server was built with, which is what lets
        // authenticated() accept the driver's second request.
        return ResolvedIceServer::turn_server(at, std::string(kUser), proto::SecretText(kPass));
    }
    void step() {
        (void)driver->pump_outputs();
        // The events are drained after this check, so a GatheringComplete it raises lands in seen
        // within the same step.
        driver->check_gathering_complete();
        while (events->try_receive(
            [&](boost::system::error_code, DriverEvent e) { seen.push_back(std::move(e)); }))
            ;
    }
    // The next request that reached the server socket.
    stun::Message request() {
        pollfd p{server_socket.native_handle(), POLLIN, 0};
        EXPECT_GT(::poll(&p, 1, 10000), 0) << "nothing reached the server";
        std::vector<std::uint8_t> buffer(2048);
        boost::system::error_code ec;
        auto n = server_socket.receive(asio::buffer(buffer), 0, ec);
        EXPECT_FALSE(ec);
        // The buffer is cut to the length received, or to nothing on an error, so the parser does
        // not read the zeros behind the datagram as part of it.
        buffer.resize(ec ? 0 : n);
        return turn.read({local, server, buffer});
    }
    // Loopback delivery is immediate: nothing waiting means nothing was sent.
    bool server_got_nothing() {
        pollfd p{server_socket.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void answer(const std::vector<std::uint8_t>& bytes) {
        // The first address is the source and the second the destination: the driver sees a
        // datagram from the server to its own socket.
        driver->handle_datagram({server, local, bytes});
        step();
    }
    template <class E>
    std::size_t count() const {
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(),
                          [](const DriverEvent& e) { return std::holds_alternative<E>(e); }));
    }
};

// Three Allocate requests go out, at 0, 500 and 1500 ms. The third jump of the clock leads to 3 s,
// where the relay is closed instead of asking again, and gathering completes without it.
TEST_F(RelayDriver, AServerThatNeverAnswersIsGivenUpAtTheGatheringDeadline) {
    gather({turn_server(server), turn_server(*rtc::SocketAddr::parse("[2001:db8::1]:3478"))});
    ASSERT_EQ(driver->relays().size(), 1u);  // none for the IPv6 server
    for (auto at : {0ms, 500ms, 1500ms}) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now - start), at);
        EXPECT_EQ(request().method, stun::method::Allocate);
        EXPECT_EQ(count<event::GatheringComplete>(), 0u);
        auto next = driver->next_deadline();
        ASSERT_TRUE(next);
        // The clock moves before the call, since handle_timeout takes no time and the driver looks
        // at now.
        now = *next;
        driver->handle_timeout();
        step();
    }
    EXPECT_EQ(now - start, 3s);
    EXPECT_EQ(driver->relays()[0].state(), RelayState::Closed);
    // The single line is about the server that stayed silent; the IPv6 server that got no relay is
    // not logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  fmt::format("WARN TURN {}: alocação não concluída no prazo", server.to_string())),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(count<event::GatheringComplete>(), 1u);
    EXPECT_TRUE(server_got_nothing());
    EXPECT_FALSE(driver->next_deadline());
}

TEST_F(RelayDriver, AnAllocationGivesARelayCandidateAndCarriesTheEndpointsTraffic) {
    gather({turn_server(server)});
    auto first = request();
    EXPECT_EQ(first.method, stun::method::Allocate);
    // The first Allocate is met with a challenge, and the driver must repeat the request with
    // credentials before the allocation is granted.
    answer(turn.challenge(first));
    auto second = request();
    ASSERT_TRUE(turn.authenticated(second));
    answer(turn.allocated(second));

    ASSERT_EQ(log->local_candidates.size(), 1u);
    EXPECT_EQ(log->local_candidates[0].type, rtc::CandidateType::Relayed);
    EXPECT_EQ(log->local_candidates[0].address, kRelayed);
    // The candidate's address is the relayed one, but its base is the local socket the relay runs
    // on.
    EXPECT_EQ(log->local_candidates[0].base, local);
    EXPECT_EQ(count<event::LocalCandidate>(), 1u);
    EXPECT_EQ(count<event::GatheringComplete>(), 1u);

    // The endpoint sends from the relayed address: through the relay, once
    // the permission for the peer exists.
    endpoint->outputs.push_back(rtc::Transmit{kRelayed, kPeer, {1, 2, 3}});
    step();
    auto permission = request();
    ASSERT_EQ(permission.method, stun::method::CreatePermission);
    // Only the IP is compared because a TURN permission covers an address whatever the port. The
    // Send below names the peer with its port.
    EXPECT_EQ(permission.xor_address(stun::attr::XorPeerAddress)->ip, kPeer.ip);
    answer(turn.ok(permission));
    // The datagram pushed before the permission existed was kept: it leaves after the server's
    // answer without being pushed again.
    auto send = request();
    ASSERT_EQ(send.method, stun::method::Send);
    EXPECT_EQ(send.xor_address(stun::attr::XorPeerAddress), kPeer);
    EXPECT_EQ(send.find(stun::attr::Data)->value, (std::vector<std::uint8_t>{1, 2, 3}));

    // The peer's data reaches the endpoint as sent to the relayed address;
    // other datagrams on the socket go to the endpoint as they came.
    answer(turn.data(kPeer, "media"));
    ASSERT_EQ(log->received.size(), 1u);
    EXPECT_EQ(log->received[0].source, kPeer);
    EXPECT_EQ(log->received[0].destination, kRelayed);
    EXPECT_EQ(log->received[0].data, (std::vector<std::uint8_t>{'m', 'e', 'd', 'i', 'a'}));
    driver->handle_datagram({kPeer, local, {9}});
    ASSERT_EQ(log->received.size(), 2u);
    EXPECT_EQ(log->received[1].destination, local);

    // A source that is neither a socket nor a relayed address: dropped.
    endpoint->outputs.push_back(
        rtc::Transmit{*rtc::SocketAddr::parse("203.0.113.10:1"), kPeer, {4}});
    step();
    EXPECT_TRUE(server_got_nothing());

    // The driver's end deletes the allocation.
    auto commands = std::make_shared<CommandChannel>(io, kCommandQueue);
    auto datagrams = std::make_shared<DatagramChannel>(io, kDatagramQueue);
    // The command channel is closed before run() starts, and that is what brings the driver to its
    // end here.
    commands->close();
    asio::co_spawn(io, driver->run(commands, datagrams), asio::detached);
    io.run_for(30s);
    auto deleted = request();
    EXPECT_EQ(deleted.method, stun::method::Refresh);
    // In TURN a Refresh with a lifetime of 0 deletes the allocation, and it has to be
    // authenticated like the requests before it.
    EXPECT_EQ(deleted.u32(stun::attr::Lifetime), 0u);
    EXPECT_TRUE(turn.authenticated(deleted));
    // The delete was never answered, so the relay closes without waiting for the server.
    EXPECT_EQ(driver->relays()[0].state(), RelayState::Closed);
    EXPECT_TRUE(server_got_nothing());
    seen.clear();
    while (events->try_receive(
        [&](boost::system::error_code, DriverEvent e) { seen.push_back(std::move(e)); }))
        ;
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::holds_alternative<event::Ended>(seen.back()));
}

}  // namespace
}  // namespace zel::transport
