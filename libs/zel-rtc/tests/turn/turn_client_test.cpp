// The TURN client against exchanges built here: a scripted server reads each
// request the client sends and answers as a TURN server would, or as a
// broken or hostile one would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scripted_turn_server.hpp"
#include "zel/rtc/turn_client.hpp"

namespace zel::rtc::turn {
namespace {

using namespace std::chrono_literals;

// Tests the client as a pure state machine, with no socket and no real clock. A test takes a
// request out with poll_transmit, has the server object parse it and build an answer, feeds the
// bytes back through receive, then checks the client's state and its queued events. An Allocate
// goes out bare first and again with credentials once a challenge has come, so many tests begin
// with that pair of steps. Time is a plain Duration that the test moves, and a deadline takes
// effect when the client is next polled.
const SocketAddr kLocal{IpAddr::v4(10, 0, 0, 2), 40000};
const SocketAddr kServer{IpAddr::v4(10, 0, 0, 9), 3478};
const SocketAddr kRelayed{IpAddr::v4(10, 0, 0, 9), 50001};
const SocketAddr kPeer{IpAddr::v4(10, 0, 0, 77), 6000};
constexpr std::string_view kUser = "alice-user";
constexpr std::string_view kPass = "s3cret-pass";

// Counts up: every transaction id differs, and runs are repeatable.
RandomSource counter_random() {
    // The counter is held by value in the closure, so every source starts afresh: a first draw of
    // 12 bytes gives 1 to 12, the next 13 to 24. The byte wraps to 0 after 255.
    return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
        for (auto& b : out) {
            b = ++n;
        }
        return true;
    };
}

// Each call makes its own random source, so several exchanges in one test draw the same bytes
// without disturbing one another.
Config make_config(std::string_view user = kUser, std::string_view pass = kPass) {
    return Config{kLocal, kServer, Credentials(user, pass), counter_random()};
}

// The server side of the exchanges.
struct Server : testsupport::ScriptedTurnServer {
    // Uses the same addresses and credentials as make_config, so both sides can agree on the
    // integrity of a message. A test that wants them to disagree changes `key` on a copy.
    Server() : ScriptedTurnServer(kLocal, kServer, kRelayed, kUser, kPass) {}
};

// A client and the scripted server, on a clock the test moves.
struct Exchange {
    Server server;
    Client client;
    // Starts at the same zero the client is built with, so the times in the tests count from the
    // first Allocate.
    Duration now{};

    explicit Exchange(Config config = make_config()) : client(std::move(config), Duration{}) {}

    // Takes one datagram from the client and parses it. The client has its first Allocate ready
    // from construction, so no poll is needed before the first call. With nothing to send, this
    // records a failure and returns an empty message, because a fatal ASSERT cannot be used in a
    // function that returns a value.
    stun::Message next_request() {
        auto t = client.poll_transmit();
        EXPECT_TRUE(t) << "the client sent nothing";
        return t ? server.read(*t) : stun::Message{};
    }

    // Hands over bytes as if they came from the server, then polls at the same instant so that the
    // client can act on them before the test looks. The result is receive's; the one from poll is
    // dropped. A test that needs another sender calls receive directly.
    Received deliver(const std::vector<std::uint8_t>& bytes) {
        auto r = client.receive(bytes, kServer, kLocal, now);
        (void)client.poll(now);
        return r;
    }

    // Empties the queue, so a second call returns just what was reported since the first. The
    // checks for exactly one event rely on this.
    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto e = client.poll_event()) {
            out.push_back(std::move(*e));
        }
        return out;
    }

    // Drives the client to an allocation: challenge, authenticated Allocate, success.
    void allocate() {
        // A failed ASSERT in this helper or in permit leaves the helper but not the test that
        // called it, so the test's later checks may then fail too.
        auto first = next_request();
        ASSERT_EQ(first.method, stun::method::Allocate);
        // Under long-term credentials the key depends on the realm, which the client learns from
        // the challenge. A Username this early would mean it had skipped that step.
        ASSERT_FALSE(first.find(stun::attr::Username));
        ASSERT_TRUE(std::holds_alternative<Handled>(deliver(server.challenge(first))));
        auto second = next_request();
        ASSERT_TRUE(server.authenticated(second));
        ASSERT_TRUE(std::holds_alternative<Handled>(deliver(server.allocated(second))));
        ASSERT_EQ(client.state(), State::Allocated);
        // Throws away the creation event, so that a test counting events afterwards sees just its
        // own.
        events();
    }

    void permit(const IpAddr& peer) {
        // The call succeeds as soon as the request is queued. The permission itself counts once
        // the server has confirmed it, hence the check of has_permission after the answer.
        ASSERT_TRUE(client.create_permission(peer, now));
        auto r = next_request();
        ASSERT_EQ(r.method, stun::method::CreatePermission);
        ASSERT_TRUE(std::holds_alternative<Handled>(deliver(server.ok(r))));
        ASSERT_TRUE(client.has_permission(peer));
        events();
    }

    // Returns the client's next deadline as an absolute time on the test's clock, not as a wait.
    // It polls to get it, so anything already due at `now` takes effect as well. A closed client
    // gives a test failure and zero.
    Duration wake() {
        auto p = client.poll(now);
        EXPECT_TRUE(std::holds_alternative<WakeAt>(p));
        return std::holds_alternative<WakeAt>(p) ? std::get<WakeAt>(p).at : Duration{};
    }
};

TEST(TurnClient, AllocatesWithLongTermCredentialsAndRelaysBothWays) {
    Exchange x;
    auto first = x.next_request();
    // The protocol number sits in the top byte and the other three are reserved: 17 is UDP, so the
    // value is 0x11000000.
    EXPECT_EQ(first.u32(stun::attr::RequestedTransport), 17u << 24);
    EXPECT_FALSE(first.integrity_offset);
    x.deliver(x.server.challenge(first));
    auto second = x.next_request();
    // The authenticated Allocate is a new transaction, not a resend. A resend keeps its id, as the
    // retransmission test checks.
    EXPECT_NE(second.transaction_id, first.transaction_id);
    EXPECT_TRUE(x.server.authenticated(second));
    EXPECT_EQ(second.u32(stun::attr::RequestedTransport), 17u << 24);
    x.deliver(x.server.allocated(second));

    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& created = std::get<AllocationCreated>(events[0]);
    EXPECT_EQ(created.relayed, kRelayed);
    // No address translation stands between the two sides here, so the mapped address is the
    // client's own.
    EXPECT_EQ(created.mapped, kLocal);
    EXPECT_EQ(created.lifetime, 600s);
    EXPECT_EQ(x.client.relayed_address(), kRelayed);

    // No permission yet: nothing may go to the peer.
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    EXPECT_EQ(x.client.send_to(kPeer, hello, x.now).error().kind, ErrorKind::NoPermission);
    ASSERT_TRUE(x.client.create_permission(kPeer.ip, x.now));
    ASSERT_TRUE(x.client.create_permission(kPeer.ip, x.now));  // on its way: no second request
    auto perm = x.next_request();
    EXPECT_FALSE(x.client.poll_transmit());
    EXPECT_TRUE(x.server.authenticated(perm));
    EXPECT_EQ(perm.xor_address(stun::attr::XorPeerAddress)->ip, kPeer.ip);
    x.deliver(x.server.ok(perm));
    events = x.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<PermissionCreated>(events[0]).peer, kPeer.ip);

    // The result has two layers: the outer one holds an error or a value, the inner one a datagram
    // or nothing. Both must be checked before `**sent`. The datagram is handed straight to the
    // caller to send.
    auto sent = x.client.send_to(kPeer, hello, x.now);
    ASSERT_TRUE(sent && *sent);
    auto send = x.server.read(**sent);
    EXPECT_EQ(send.method, stun::method::Send);
    // An indication gets no answer, so relayed data opens no transaction and leaves nothing to
    // wait for.
    EXPECT_EQ(send.cls, stun::Class::Indication);
    EXPECT_EQ(send.xor_address(stun::attr::XorPeerAddress), kPeer);
    EXPECT_EQ(send.find(stun::attr::Data)->value, hello);

    auto got = x.deliver(Server::data(kPeer, "back"));
    ASSERT_TRUE(std::holds_alternative<PeerData>(got));
    EXPECT_EQ(std::get<PeerData>(got).peer, kPeer);
    EXPECT_EQ(std::get<PeerData>(got).data, (std::vector<std::uint8_t>{'b', 'a', 'c', 'k'}));

    // Delete: one Refresh with lifetime 0, then closed.
    x.client.delete_allocation(x.now);
    auto del = x.next_request();
    EXPECT_EQ(del.method, stun::method::Refresh);
    EXPECT_EQ(del.u32(stun::attr::Lifetime), 0u);
    EXPECT_TRUE(x.server.authenticated(del));
    EXPECT_FALSE(x.client.poll_transmit());
    x.deliver(x.server.ok(del, 0));
    EXPECT_EQ(x.client.state(), State::Closed);
    EXPECT_TRUE(std::holds_alternative<Closed>(x.client.poll(x.now)));
}

TEST(TurnClient, RefreshesTheAllocationAndPermissionsBeforeTheyRunOut) {
    Exchange x;
    x.allocate();
    x.permit(kPeer.ip);
    // Permission refresh is due first: 300 s lifetime, 60 s margin.
    EXPECT_EQ(x.wake(), 240s);
    x.now = 240s;
    (void)x.client.poll(x.now);
    auto perm = x.next_request();
    EXPECT_EQ(perm.method, stun::method::CreatePermission);
    x.deliver(x.server.ok(perm));
    EXPECT_TRUE(x.events().empty());  // a refresh reports nothing new

    // The allocation was granted for 600 s and the same 60 s margin applies, which puts its
    // refresh at 540 s.
    x.now = 540s;
    (void)x.client.poll(x.now);
    auto refresh = x.next_request();
    ASSERT_EQ(refresh.method, stun::method::Refresh);
    // The attribute must be absent, not zero: a Refresh with Lifetime 0 is how delete_allocation
    // gives the allocation up.
    EXPECT_FALSE(refresh.u32(stun::attr::Lifetime));
    EXPECT_TRUE(x.server.authenticated(refresh));
    // The nonce went stale meanwhile: 438 with a new one, then the retry.
    x.server.nonce = "nonce-2";
    x.deliver(x.server.challenge(refresh, 438));
    auto retry = x.next_request();
    EXPECT_EQ(retry.method, stun::method::Refresh);
    EXPECT_TRUE(x.server.authenticated(retry));
    x.deliver(x.server.ok(retry, 300));
    auto events = x.events();
    // The stale nonce is dealt with inside the client and shows up in no event. The reported
    // lifetime is the 300 s of this answer, not the 600 s first granted.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AllocationRefreshed>(events[0]).lifetime, 300s);
    EXPECT_EQ(x.client.state(), State::Allocated);
}

TEST(TurnClient, RetransmitsOnTheCallersClockAndGivesUp) {
    Exchange x;
    auto first = x.next_request();
    // RFC 8489 over UDP: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, failure at 39.5 s.
    const std::vector<Duration> sends = {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
    // The gaps between sends double from 500 ms: 0.5, 1, 2, 4, 8 and 16 s, which add up to the
    // times listed. For each one, polling 1 ms early must send nothing and polling at the exact
    // time must send.
    for (auto at : sends) {
        EXPECT_EQ(x.wake(), at);
        x.now = at - 1ms;
        (void)x.client.poll(x.now);
        EXPECT_FALSE(x.client.poll_transmit());
        x.now = at;
        (void)x.client.poll(x.now);
        auto again = x.next_request();
        // The id stays the same across resends, so an answer to an earlier copy still matches the
        // transaction.
        EXPECT_EQ(again.transaction_id, first.transaction_id);
    }
    // After the last send the client waits 8 s more, which is 16 times the first gap: 31.5 + 8 =
    // 39.5 s.
    EXPECT_EQ(x.wake(), 39500ms);
    x.now = 39500ms;
    EXPECT_TRUE(std::holds_alternative<Closed>(x.client.poll(x.now)));
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AllocationFailed>(events[0]).error.kind, ErrorKind::Timeout);
    // A late answer changes nothing.
    EXPECT_TRUE(std::holds_alternative<Ignored>(x.deliver(x.server.challenge(first))));
}

// A random source that fails sends nothing with a guessable id: the
// allocation fails one wait later with the source's own error.
TEST(TurnClient, AFailedRandomSourceSendsNoRequest) {
    Client client(Config{kLocal, kServer, Credentials(kUser, kPass),
                         [](std::span<std::uint8_t>) { return false; }},
                  Duration{});
    EXPECT_FALSE(client.poll_transmit());
    // The failure is reported through poll, not at construction. The client is still open at 100
    // ms and closed by 1 s, two times that lie on either side of the 500 ms first wait.
    EXPECT_FALSE(std::holds_alternative<Closed>(client.poll(100ms)));
    EXPECT_TRUE(std::holds_alternative<Closed>(client.poll(1s)));
    EXPECT_FALSE(client.poll_transmit());
    auto event = client.poll_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<AllocationFailed>(*event).error.kind, ErrorKind::Random);
    EXPECT_EQ(to_text(std::get<AllocationFailed>(*event).error),
              "TURN: falha do gerador aleatório do sistema");
}

struct FailureCase {
    // Becomes part of the generated test's name, so it may hold nothing but letters and digits.
    const char* name;
    std::uint16_t code;
    ErrorKind kind;
    // The complete text, compared as a whole. The rows with 486, 508 and 442 expect a reason in
    // brackets, while 599 covers a code without one.
    const char* text;
};

class TurnAllocateFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(TurnAllocateFailure, EndsTheClientWithTheCodesText) {
    const auto& c = GetParam();
    Exchange x;
    x.deliver(x.server.challenge(x.next_request()));
    auto authed = x.next_request();
    // A 401 has two meanings by position. The first asks for credentials; a second, in answer to a
    // request that carried them, means they were refused. The other codes end the allocation on
    // their first appearance.
    x.deliver(c.code == 401 ? x.server.challenge(authed) : x.server.error(authed, c.code));
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& failed = std::get<AllocationFailed>(events[0]);
    EXPECT_EQ(failed.error.kind, c.kind);
    EXPECT_EQ(to_text(failed.error), c.text);
    EXPECT_TRUE(std::holds_alternative<Closed>(x.client.poll(x.now)));
    EXPECT_FALSE(x.client.poll_transmit());  // no retry of refused credentials
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TurnAllocateFailure,
    testing::Values(FailureCase{"WrongCredentials", 401, ErrorKind::Unauthorized,
                                "TURN: credenciais recusadas (401)"},
                    FailureCase{"Quota", 486, ErrorKind::ServerError,
                                "TURN: erro 486 do servidor (cota de alocações atingida)"},
                    FailureCase{"Capacity", 508, ErrorKind::ServerError,
                                "TURN: erro 508 do servidor (capacidade insuficiente)"},
                    FailureCase{"Transport", 442, ErrorKind::ServerError,
                                "TURN: erro 442 do servidor (transporte não suportado)"},
                    FailureCase{"Unknown", 599, ErrorKind::ServerError,
                                "TURN: erro 599 do servidor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnClient, StaleNonceIsRetriedWithTheNewNonceButNotForever) {
    Exchange x;
    x.deliver(x.server.challenge(x.next_request()));
    auto req = x.next_request();
    // Takes the limit from the client's own default timings, so the test follows if that number
    // changes. Each round answers the newest request with a different nonce: nonce-10, nonce-11
    // and so on.
    for (unsigned i = 0; i < Timings{}.max_stale_nonce_retries; ++i) {
        x.server.nonce = "nonce-" + std::to_string(i + 10);
        x.deliver(x.server.challenge(req, 438));
        req = x.next_request();
        EXPECT_TRUE(x.server.authenticated(req)) << "retry " << i;
    }
    // One stale answer more than the limit. With a limit of n the client makes n retries and fails
    // on answer n + 1.
    x.deliver(x.server.challenge(req, 438));
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AllocationFailed>(events[0]).error.kind, ErrorKind::StaleNonce);
}

// Answers a hostile or broken server may send; each is ignored and the
// transaction goes on, so the proper answer that follows still completes it.
TEST(TurnClient, HostileAnswersAreIgnoredAndTheTransactionGoesOn) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas can capture nothing. The server comes in as
        // const because the same object must still give the proper answer afterwards; a case that
        // needs a different key changes a copy.
        std::vector<std::uint8_t> (*make)(const Server&, const stun::Message&);
    };
    const Case cases[] = {
        {"wrong transaction id",
         [](const Server& s, const stun::Message& r) {
             auto other = r;
             // Flips one byte of the id and leaves the rest of the request as it was, so the
             // mismatch is the sole reason to ignore the answer.
             other.transaction_id[0] ^= 0xFF;
             return s.allocated(other);
         }},
        {"wrong integrity",
         [](const Server& s, const stun::Message& r) {
             Server liar = s;
             liar.key = stun::long_term_key(kUser, "kesto", "guess");
             return liar.allocated(r);
         }},
        {"no integrity",
         [](const Server&, const stun::Message& r) {
             // The id and the attributes are right, but encode gets no key. Once the client has
             // authenticated, a success without integrity must not create an allocation.
             auto m = Server::answer(r, stun::Class::Success);
             m.add_xor_address(stun::attr::XorRelayedAddress, kRelayed);
             m.add_u32(stun::attr::Lifetime, 600);
             return stun::encode(m);
         }},
        {"unsigned error",
         [](const Server&, const stun::Message& r) {
             auto m = Server::answer(r, stun::Class::Error);
             // If this were believed, the allocation would end with a quota error, as in the 486
             // row of TurnAllocateFailure.
             m.add_error_code({486, "quota"});
             return stun::encode(m);
         }},
        {"truncated",
         [](const Server& s, const stun::Message& r) {
             auto b = s.allocated(r);
             // The header still announces the full length, so the datagram is shorter than it
             // claims.
             b.resize(b.size() - 6);
             return b;
         }},
        {"error without code",
         [](const Server& s, const stun::Message& r) {
             auto m = Server::answer(r, stun::Class::Error);
             m.add(stun::attr::Realm, s.realm);
             // Signed with the real key, so the missing error code is what is left to object to.
             return stun::encode(m, {.integrity_key = s.key});
         }},
        {"oversized nonce",
         [](const Server& s, const stun::Message& r) {
             auto m = Server::answer(r, stun::Class::Error);
             m.add_error_code({438, "Stale Nonce"});
             // Far longer than STUN allows for a nonce. The message is signed with the real key,
             // so the check on integrity alone would not stop it.
             m.add(stun::attr::Nonce, std::string(4000, 'n'));
             return stun::encode(m, {.integrity_key = s.key});
         }},
        {"other method",
         [](const Server& s, const stun::Message& r) {
             auto other = r;
             // The id still matches the request, so the client has to compare the method as well.
             other.method = stun::method::Refresh;
             return s.ok(other);
         }},
        {"unexpected data indication",
         [](const Server&, const stun::Message&) { return Server::data(kPeer, "x"); }},
        {"not stun",
         [](const Server&, const stun::Message&) {
             return std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        x.deliver(x.server.challenge(x.next_request()));
        auto req = x.next_request();
        // The bad answer and the good one below refer to the same request. Handled for the second
        // proves that the first did not use up the transaction.
        EXPECT_TRUE(std::holds_alternative<Ignored>(x.deliver(c.make(x.server, req))));
        EXPECT_TRUE(x.events().empty());
        EXPECT_EQ(x.client.state(), State::Allocating);
        EXPECT_TRUE(std::holds_alternative<Handled>(x.deliver(x.server.allocated(req))));
        EXPECT_EQ(x.client.state(), State::Allocated);
    }
    // Datagrams from elsewhere never reach the codec's reader.
    Exchange x;
    auto req = x.next_request();
    // Same port as the server but another address. The two calls below carry the same challenge,
    // so the sender alone decides between Ignored and Handled.
    const SocketAddr stranger{IpAddr::v4(10, 0, 0, 66), 3478};
    EXPECT_TRUE(std::holds_alternative<Ignored>(
        x.client.receive(x.server.challenge(req), stranger, kLocal, x.now)));
    EXPECT_TRUE(std::holds_alternative<Handled>(
        x.client.receive(x.server.challenge(req), kServer, kLocal, x.now)));
}

TEST(TurnClient, OnlySignedAnswersFailingEveryTimeReportAnIntegrityViolation) {
    Exchange x;
    x.deliver(x.server.challenge(x.next_request()));
    auto req = x.next_request();
    Server liar = x.server;
    liar.key = stun::long_term_key(kUser, "kesto", "guess");
    x.deliver(liar.allocated(req));
    // Jumps from deadline to deadline. Six resends and the final timeout make seven rounds, and
    // the bound of 10 ends the loop if the client never closes.
    for (int i = 0; i < 10 && x.client.state() != State::Closed; ++i) {
        x.now = x.wake();
        (void)x.client.poll(x.now);
    }
    EXPECT_EQ(x.now, 39500ms);
    EXPECT_EQ(x.client.state(), State::Closed);
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    // The client gives up at 39.5 s, just as it does with silence, but the kind differs: having
    // seen a badly signed answer, it reports that instead of Timeout.
    EXPECT_EQ(std::get<AllocationFailed>(events[0]).error.kind, ErrorKind::IntegrityViolated);
}

TEST(TurnClient, PermissionFailureAndLostAllocation) {
    Exchange x;
    x.allocate();
    ASSERT_TRUE(x.client.create_permission(kPeer.ip, x.now));
    auto perm = x.next_request();
    x.deliver(x.server.error(perm, 403));
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& failed = std::get<PermissionFailed>(events[0]);
    EXPECT_EQ(failed.peer, kPeer.ip);
    EXPECT_EQ(failed.error, (Error{ErrorKind::ServerError, 403}));
    EXPECT_FALSE(x.client.has_permission(kPeer.ip));
    // The allocation is IPv4, so an IPv6 peer is turned down by the call itself. Neither this nor
    // the refused permission ends the allocation.
    EXPECT_EQ(x.client.create_permission(IpAddr::parse("::1").value(), x.now).error().kind,
              ErrorKind::FamilyMismatch);
    EXPECT_EQ(x.client.state(), State::Allocated);

    // A refresh answered 437: the server lost the allocation.
    x.now = 540s;
    (void)x.client.poll(x.now);
    auto refresh = x.next_request();
    x.deliver(x.server.error(refresh, 437));
    events = x.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AllocationEnded>(events[0]).error, (Error{ErrorKind::ServerError, 437}));
    EXPECT_EQ(x.client.state(), State::Closed);
    EXPECT_EQ(x.client.send_to(kPeer, std::vector<std::uint8_t>{1}, x.now).error().kind,
              ErrorKind::Closed);
}

TEST(TurnClient, AnAllocationThatIsNeverRefreshedExpires) {
    Exchange x;
    x.allocate();
    x.now = 540s;
    (void)x.client.poll(x.now);  // the refresh goes out and is never answered
    // By the retransmission schedule a request sent at 540 s gives up at 579.5 s. The clock jumps
    // past that to the end of the 600 s lifetime, and the one event must still say Expired, not
    // Timeout.
    x.now = 600s;
    EXPECT_TRUE(std::holds_alternative<Closed>(x.client.poll(x.now)));
    auto events = x.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AllocationEnded>(events[0]).error, Error{ErrorKind::Expired});
}

TEST(TurnClient, DeletingBeforeTheAllocationSendsNothing) {
    Exchange x;
    (void)x.next_request();
    // The Allocate has gone out but no answer has come, so the client holds no allocation to give
    // back and closes at once without a Refresh.
    x.client.delete_allocation(x.now);
    EXPECT_FALSE(x.client.poll_transmit());
    EXPECT_TRUE(std::holds_alternative<Closed>(x.client.poll(x.now)));
}

TEST(TurnClient, CredentialsNeverShowInText) {
    Credentials c(kUser, kPass);
    EXPECT_EQ(debug_text(c), "TurnCredentials { username: <redacted>, password: <redacted> }");
    for (auto kind : {ErrorKind::Unauthorized, ErrorKind::ServerError, ErrorKind::StaleNonce}) {
        auto text = to_text(Error{kind, 441});
        EXPECT_EQ(text.find(kUser), std::string::npos);
        EXPECT_EQ(text.find(kPass), std::string::npos);
    }
    // The password itself never travels: only the HMAC keyed by it.
    Exchange x;
    x.deliver(x.server.challenge(x.next_request()));
    auto t = x.client.poll_transmit();
    ASSERT_TRUE(t);
    // Searches the whole datagram as raw bytes. Just the password is looked for, since long-term
    // credentials send the username in the request.
    std::string wire(t->data.begin(), t->data.end());
    EXPECT_EQ(wire.find(kPass), std::string::npos);
}

}  // namespace
}  // namespace zel::rtc::turn
