// The TURN relay against a scripted server on a virtual clock: the
// allocation, permissions with the sends waiting for them, the deadline,
// refusals, hostile answers and the delete.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "scripted_turn_server.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/turn.hpp"

namespace zel::transport {
namespace {

using namespace std::chrono_literals;
namespace stun = rtc::stun;

const rtc::SocketAddr kLocal{rtc::IpAddr::v4(10, 0, 0, 2), 40000};
const rtc::SocketAddr kServer{rtc::IpAddr::v4(10, 0, 0, 9), 3478};
const rtc::SocketAddr kRelayed{rtc::IpAddr::v4(10, 0, 0, 9), 50001};
// The two peers share a port and differ in IP address, because permissions are granted by IP
// address alone.
const rtc::SocketAddr kPeer{rtc::IpAddr::v4(10, 0, 0, 77), 6000};
const rtc::SocketAddr kOtherPeer{rtc::IpAddr::v4(10, 0, 0, 78), 6000};
constexpr std::string_view kUser = "alice-user";
constexpr std::string_view kPass = "s3cret-pass";

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Drives the relay by hand: the relay returns the datagrams it wants sent, take() queues them in
// wire, next() lets the scripted server read the oldest, and deliver() feeds a reply back. Time
// moves only when a test changes now, so timers are exact and nothing sleeps.
struct RelayFixture : ::testing::Test {
    rtc::Instant start = rtc::Instant{} + 1000s;
    rtc::Instant now = start;
    rtc::testsupport::ScriptedTurnServer server{kLocal, kServer, kRelayed, kUser, kPass};
    std::optional<TurnRelay> relay;
    std::deque<RelayTransmit> wire;  // what the relay sent, oldest first
    std::vector<std::string> lines;  // log lines (warnings and above)

    // Some tests call this again to get a fresh relay. It replaces the relay and queues its first
    // request, but leaves wire, lines and now as they were, so such a test clears what it does not
    // want.
    void SetUp() override {
        log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
        auto [made, first] = turn_client_new(kLocal, kServer, kUser, proto::SecretText(kPass), now);
        relay.emplace(std::move(made));
        take(first);
    }
    void TearDown() override {
        // The sink captures this fixture and must not outlive it.
        log::set_sink_for_testing({});
        for (const auto& line : lines) {  // no credential in any line
            EXPECT_EQ(line.find(kUser), std::string::npos) << line;
            EXPECT_EQ(line.find(kPass), std::string::npos) << line;
        }
    }

    void take(const std::vector<RelayTransmit>& transmits) {
        for (const auto& t : transmits) {
            EXPECT_EQ(t.source, kLocal);
            wire.push_back(t);
        }
    }
    stun::Message next() {
        // An empty queue fails the test and yields an empty message, because front() on an empty
        // deque is undefined.
        EXPECT_FALSE(wire.empty()) << "the relay sent nothing";
        if (wire.empty())
            return {};
        auto m = server.read(wire.front());
        wire.pop_front();
        return m;
    }
    RelayOutput deliver(const std::vector<std::uint8_t>& datagram) {
        // Replies the relay produces go straight to wire, so a test sees the follow-up request
        // with next() and needs the returned output only for the relayed address and peer data.
        auto out = turn_incoming(*relay, datagram, now);
        take(out.transmits);
        return out;
    }
    // The challenge, the authenticated Allocate and its success.
    void allocate() {
        auto first = next();
        ASSERT_EQ(first.method, stun::method::Allocate);
        deliver(server.challenge(first));
        auto second = next();
        ASSERT_TRUE(server.authenticated(second));
        auto out = deliver(server.allocated(second));
        ASSERT_EQ(out.relayed, kRelayed);
        ASSERT_EQ(relay->state(), RelayState::Allocated);
    }
    // May put a permission request, the data itself or nothing on the wire, depending on the state
    // of the relay and of the peer's permission.
    void send(const rtc::SocketAddr& peer, std::string_view text) {
        take(turn_send_to(*relay, peer, bytes(text), now));
    }
    // The payload of the next Send indication, checked for its peer.
    std::string sent_data(const rtc::SocketAddr& peer) {
        auto m = next();
        EXPECT_EQ(m.method, stun::method::Send);
        EXPECT_EQ(m.xor_address(stun::attr::XorPeerAddress), peer);
        const auto* data = m.find(stun::attr::Data);
        return data ? std::string(data->value.begin(), data->value.end()) : std::string("(none)");
    }
    // Moves the virtual clock to the relay's timer and runs it.
    void advance(bool deadline_passed = false) {
        ASSERT_TRUE(relay->next_timeout());
        now = *relay->next_timeout();
        take(turn_allocation_deadline(*relay, now, deadline_passed));
    }
    std::string warning(std::string_view text) const {
        for (const auto& line : lines)
            if (line.find(" WARN ") != std::string::npos && line.find(text) != std::string::npos)
                return line;
        // Empty means that no such warning was found; callers compare against that.
        return {};
    }
};

TEST_F(RelayFixture, AllocatesOnceAndRecordsTheRelayedAddressOnce) {
    EXPECT_EQ(relay->state(), RelayState::Pending);
    ASSERT_TRUE(relay->next_timeout());
    // The timer has to lie ahead of now, or a driver sleeping until it would wake again at once
    // without end.
    EXPECT_GE(*relay->next_timeout(), now + 1ms);
    auto first = next();
    // The first Allocate cannot be authenticated yet: realm and nonce arrive only with the
    // challenge.
    EXPECT_FALSE(first.find(stun::attr::Username));
    deliver(server.challenge(first));
    auto second = next();
    auto out = deliver(server.allocated(second));
    EXPECT_EQ(out.relayed, kRelayed);
    // The same success again, and one for another address: nothing changes.
    auto again = deliver(server.allocated(second));
    EXPECT_FALSE(again.relayed);
    // A copy, so that the id and key still match and only the relayed address differs. The relay
    // must ignore it because the transaction is finished, not because it is forged.
    auto moved = server;
    moved.relayed = kOtherPeer;
    EXPECT_FALSE(deliver(moved.allocated(second)).relayed);
    EXPECT_EQ(relay->relayed_address(), kRelayed);
    EXPECT_EQ(relay->state(), RelayState::Allocated);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RelayFixture, SendsWaitForTheirPermissionAndGoOutInOrder) {
    send(kPeer, "early");  // before the allocation: dropped
    // Nothing is queued before the allocation, so early data does not come out later behind the
    // permission.
    EXPECT_EQ(relay->pending_sends(), 0u);
    allocate();
    EXPECT_TRUE(wire.empty());

    send(kPeer, "one");
    auto permission = next();
    EXPECT_EQ(permission.method, stun::method::CreatePermission);
    EXPECT_EQ(permission.xor_address(stun::attr::XorPeerAddress)->ip, kPeer.ip);
    // Port 6001 in place of 6000 falls under the request already in flight, so this send just
    // joins the queue.
    send({kPeer.ip, 6001}, "two");  // same IP: no second request
    EXPECT_TRUE(wire.empty());
    send(kOtherPeer, "other");
    auto other_permission = next();
    // "one" and "two" wait for the first permission, "other" for the second.
    EXPECT_EQ(relay->pending_sends(), 3u);

    deliver(server.ok(permission));
    EXPECT_EQ(sent_data(kPeer), "one");
    // The queued sends keep their own ports, though one permission released both.
    EXPECT_EQ(sent_data({kPeer.ip, 6001}), "two");
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(relay->pending_sends(), 1u);

    // A refused permission drops only the data of its IP address.
    deliver(server.error(other_permission, 403));
    EXPECT_EQ(relay->pending_sends(), 0u);
    EXPECT_TRUE(wire.empty());

    send(kPeer, "three");  // the permission exists: straight out
    EXPECT_EQ(sent_data(kPeer), "three");

    // Data from the peer comes back as peer data.
    auto out = deliver(server.data(kPeer, "back"));
    ASSERT_EQ(out.peer_data.size(), 1u);
    EXPECT_EQ(out.peer_data[0].peer, kPeer);
    EXPECT_EQ(out.peer_data[0].data, bytes("back"));
    // This peer's permission was refused, so its data is dropped even though the allocation is
    // alive.
    EXPECT_TRUE(deliver(server.data(kOtherPeer, "no permission")).peer_data.empty());
}

// The queue holds 64 sends. Of the payloads 0 to 64, number 0 makes room for the last one, and 1
// to 64 go out in order once the permission is granted.
TEST_F(RelayFixture, TheSixtyFifthPendingSendDropsTheOldest) {
    allocate();
    for (int i = 0; i < 65; ++i)
        send(kPeer, std::to_string(i));
    EXPECT_EQ(relay->pending_sends(), 64u);
    auto permission = next();
    ASSERT_TRUE(wire.empty());  // one request for all of them
    deliver(server.ok(permission));
    for (int i = 1; i < 65; ++i)
        EXPECT_EQ(sent_data(kPeer), std::to_string(i));
    EXPECT_TRUE(wire.empty());
}

TEST_F(RelayFixture, AServerThatNeverAnswersIsGivenUpAtTheDeadline) {
    auto first = next();
    advance();  // 0.5 s
    // Fails if the timer ran without a retransmission. The waits are 0.5 s and then 1 s, which
    // puts the clock at 1.5 s.
    next();
    advance();  // 1.5 s
    next();
    EXPECT_EQ(now - start, 1500ms);
    now = start + 3s;
    // The caller decides when the deadline has passed and says so in the last argument; the relay
    // gives up because it is still Pending.
    take(turn_allocation_deadline(*relay, now, true));
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(relay->state(), RelayState::Closed);
    EXPECT_NE(warning("TURN 10.0.0.9:3478: alocação não concluída no prazo"), "");
    // Nothing more goes to the server, and a late answer changes nothing.
    EXPECT_FALSE(relay->next_timeout());
    now += 1s;
    take(turn_allocation_deadline(*relay, now, true));
    // Answers the original request with a matching id, so it is the Closed state that makes the
    // relay ignore it.
    deliver(server.challenge(first));
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(relay->state(), RelayState::Closed);
    take(turn_client_delete(*relay, now));
    EXPECT_TRUE(wire.empty());
    // The second deadline call, the late challenge and the delete add no line: giving up is
    // reported once.
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RelayFixture, AnAllocationBeforeTheDeadlineOutlivesIt) {
    allocate();
    now += 3s;
    // The same call that closes a pending relay has no effect on an allocated one.
    take(turn_allocation_deadline(*relay, now, true));
    EXPECT_EQ(relay->state(), RelayState::Allocated);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RelayFixture, RefusedAllocationsCloseWithTheWarning) {
    struct Case {
        const char* what;
        std::uint16_t code;
    } cases[] = {{"wrong credentials", 401}, {"quota", 486}, {"capacity", 508}};
    for (const auto& c : cases) {
        // Each case needs a relay in its first state. The request left by the previous SetUp is
        // dropped before the new one is queued, and lines are cleared so that exactly one warning
        // can be counted.
        wire.clear();
        SetUp();
        lines.clear();
        auto first = next();
        deliver(server.challenge(first));
        auto second = next();
        ASSERT_TRUE(server.authenticated(second));
        // The 401 case comes after an authenticated request, so it is a refusal and not another
        // challenge; answering it again would loop on a wrong password.
        deliver(server.error(second, c.code));
        EXPECT_EQ(relay->state(), RelayState::Closed) << c.what;
        EXPECT_NE(warning("TURN 10.0.0.9:3478: alocação recusada"), "") << c.what;
        EXPECT_EQ(lines.size(), 1u) << c.what;
        EXPECT_FALSE(relay->next_timeout());
        send(kPeer, "x");
        EXPECT_TRUE(wire.empty());
    }
}

TEST_F(RelayFixture, HostileAnswersAreIgnored) {
    auto first = next();
    deliver(server.challenge(first));
    auto request = next();
    auto wrong_id = request;
    // Flips the first byte of the id, so the answer matches no open transaction although it is
    // otherwise a proper success.
    wrong_id.transaction_id[0] ^= 0xFF;
    auto liar = server;
    // The id is right but the key comes from another password, so only the integrity check can
    // reject this one.
    liar.key = stun::long_term_key(kUser, "kesto", "guess");
    auto oversized = server.answer(request, stun::Class::Error);
    oversized.add_error_code({438, "Stale Nonce"});
    oversized.add(stun::attr::Realm, "kesto");
    // An error asking for a new nonce would normally cause a retry; with 800 bytes of nonce it
    // must change nothing.
    oversized.add(stun::attr::Nonce, std::string(800, 'n'));
    auto indication = server.data(kPeer, "too early");
    auto truncated = server.allocated(request);
    // Three bytes are missing, so the length in the header no longer agrees with the datagram.
    truncated.resize(truncated.size() - 3);
    std::vector<std::vector<std::uint8_t>> hostile = {
        server.allocated(wrong_id),
        liar.allocated(request),
        stun::encode(oversized),
        indication,
        truncated,
        {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4},  // ChannelData
    };
    // Staying Pending matters as much as returning nothing: if one forged datagram closed the
    // relay, the proper answer below could no longer complete it.
    for (const auto& datagram : hostile) {
        auto out = deliver(datagram);
        EXPECT_FALSE(out.relayed);
        EXPECT_TRUE(out.peer_data.empty());
        EXPECT_EQ(relay->state(), RelayState::Pending);
    }
    // The proper answer still completes the allocation.
    EXPECT_EQ(deliver(server.allocated(request)).relayed, kRelayed);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RelayFixture, TheDeleteGoesOutOnceAndOnlyForAnAllocation) {
    allocate();
    take(turn_client_delete(*relay, now));
    auto refresh = next();
    EXPECT_EQ(refresh.method, stun::method::Refresh);
    // A lifetime of 0 asks the server to drop the allocation now.
    EXPECT_EQ(refresh.u32(stun::attr::Lifetime), 0u);
    EXPECT_TRUE(server.authenticated(refresh));
    // Closed at once, without waiting for the server's answer, so the second delete and the later
    // send have nothing to act on.
    EXPECT_EQ(relay->state(), RelayState::Closed);
    take(turn_client_delete(*relay, now));
    EXPECT_TRUE(wire.empty());
    send(kPeer, "after");
    EXPECT_TRUE(wire.empty());

    SetUp();  // a relay still pending sends nothing
    // Drops the new relay's first Allocate, so that an empty wire shows that the delete itself
    // sent nothing.
    wire.clear();
    take(turn_client_delete(*relay, now));
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(relay->state(), RelayState::Closed);
}

TEST_F(RelayFixture, AnAllocationLostLaterClosesWithoutAWarning) {
    allocate();
    // No permission was requested, so the refresh is the timer that is due: 600 s less 60 s is 540
    // s after the start.
    advance();  // the refresh, 60 s before the 600 s run out
    auto refresh = next();
    ASSERT_EQ(refresh.method, stun::method::Refresh);
    EXPECT_EQ(now - start, 540s);
    deliver(server.error(refresh, 437));
    EXPECT_EQ(relay->state(), RelayState::Closed);
    // The address stays readable after the close, so it says nothing about whether the relay is
    // still usable; state() does.
    EXPECT_EQ(relay->relayed_address(), kRelayed);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zel::transport
