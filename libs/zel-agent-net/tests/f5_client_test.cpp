/*
 * Drives the F5 signalling client over real TLS WebSocket connections to a server in the same
 * process. A test queues one plan per expected connection, giving a refusal status, a subprotocol
 * and a script, then spawns the client and reads its events. Client, server and test body are
 * coroutines on one io_context, so they share plain variables without locks, and run() bounds the
 * whole test in time. The usual event order is Connected, messages, Disconnected and Stopped,
 * where a failed attempt gives just a Disconnected. The last two tests check the settings and the
 * reconnect rules without a connection.
 */
#include "zel/agent_net/f5_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "wss_test_server.hpp"

namespace zel::agent_net {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types and outside the anonymous one below. Without them a failed comparison
// would print raw bytes.
void PrintTo(const NetError& e, std::ostream* os) {
    *os << debug_text(e);
}
void PrintTo(const F5Disconnect& d, std::ostream* os) {
    *os << debug_text(d);
}
// The event is a variant, so at most one of these branches prints.
void PrintTo(const F5Event& e, std::ostream* os) {
    if (auto* c = std::get_if<F5Connected>(&e))
        *os << "Connected(" << c->protocol_version << ")";
    if (auto* m = std::get_if<proto::Message>(&e))
        *os << "Message(" << proto::debug_form(*m) << ")";
    if (auto* d = std::get_if<F5Disconnect>(&e))
        *os << "Disconnected(" << debug_text(*d) << ")";
    if (std::holds_alternative<F5Stopped>(e))
        *os << "Stopped";
}

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::ConnectionPlan;
using testing::ServerSocket;
using testing::TestPki;
using testing::WssTestServer;
namespace asio = boost::asio;
// Makes asynchronous calls return their error code as part of a tuple instead of throwing. Note
// that plain testing:: here is the project's own namespace; GoogleTest has to be written
// ::testing.
constexpr auto kTuple = testing::kTuple;

using Signal = asio::experimental::channel<void(boost::system::error_code)>;

// One PKI for the whole process, so the root placed in the client configuration matches the
// certificate of each test server.
const TestPki& pki() {
    static const TestPki p = testsupport::make_test_pki();
    return p;
}

// Encodes with a limit of 1 MiB, separate from the client's max_message, so that a test can build
// messages above the limit it sets. The result is unwrapped unchecked.
std::string encoded(const proto::Message& m) {
    return *proto::encode_message(m, 1 << 20);
}

// A failed read gives "<error>", which matches no expected message, so the comparison in the test
// fails with a readable text.
asio::awaitable<std::string> read_text(ServerSocket& s) {
    boost::beast::flat_buffer b;
    auto [ec, n] = co_await s.async_read(b, kTuple);
    (void)n;
    if (ec)
        co_return std::string("<error>");
    co_return boost::beast::buffers_to_string(b.data());
}

// The text is taken by value: it then lives in the coroutine frame and the buffer stays valid
// while the write is suspended. A write error is ignored, as the client may already have closed.
asio::awaitable<void> write_text(ServerSocket& s, std::string text) {
    s.text(true);
    co_await s.async_write(asio::buffer(text), kTuple);
}

// Takes the client's hello before it answers, as the protocol starts with the client. Version 2 is
// used to provoke a version rejection.
asio::awaitable<void> hello_and_ack(ServerSocket& s, std::uint64_t version = 1) {
    co_await read_text(s);
    co_await write_text(
        s, R"({"type":"hello_ack","protocol_version":)" + std::to_string(version) + "}");
}

// Reads until the client's close frame or the end; gives its code.
asio::awaitable<std::uint16_t> read_until_close(ServerSocket& s) {
    // Messages that arrive before the close are discarded. Reading also matters in itself, since
    // Beast handles pings and close frames during a read.
    for (;;) {
        boost::beast::flat_buffer b;
        auto [ec, n] = co_await s.async_read(b, kTuple);
        (void)n;
        // Beast reports this error after a close handshake, and reason() then holds the peer's
        // code. Any other end gives 0, which no test expects as a close code.
        if (ec == boost::beast::websocket::error::closed)
            co_return static_cast<std::uint16_t>(s.reason().code);
        if (ec)
            co_return 0;
    }
}

// Sets up a server and a matching client configuration with short times. Tests change config, auth
// or the plans first and call spawn() inside run().
class F5ClientTest : public ::testing::Test {
  protected:
    F5ClientTest() : server(io, pki()) {
        config.url = *url::Url::parse("wss://127.0.0.1:" + std::to_string(server.port()) +
                                      "/v1/agent/signal");
        // With native roots off, the test CA is the only root that can verify the server.
        config.tls.native_roots = false;
        config.tls.extra_roots = {pki().ca_der};
        config.connect_timeout = 2s;
        // Three pings fit into one idle period, so a single late pong does not end the link.
        config.ping_interval = 50ms;
        config.idle_timeout = 150ms;
        config.backoff = BackoffPolicy{1ms, 5ms, 2};
        // Off by default, so the client stops after its first connection or failed attempt and
        // all_events() can end.
        config.reconnect = false;
        // Numbers the tokens "tok-1", "tok-2" and so on, so a test can tell how many were fetched
        // and which one was sent. restricted is read at each call.
        auth.fetch_token = [this]() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
            ++tokens;
            co_return DeviceToken{proto::SecretText("tok-" + std::to_string(tokens)), restricted};
        };
    }

    // Runs the test body; fails instead of hanging.
    void run(std::function<asio::awaitable<void>()> body) {
        // Stays false if the body is still waiting after 10 seconds. An exception in the body is
        // swallowed by asio::detached and leaves it false too, so the message about a hang can
        // also mean a throw.
        bool finished = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await body();
                finished = true;
                server.stop();
            },
            asio::detached);
        io.run_for(10s);
        // ASSERT leaves only run(), so the checks that follow it in the calling test still
        // execute.
        ASSERT_TRUE(finished) << "the client hung";
    }

    // The result is unwrapped unchecked, so the settings must be ones the client accepts.
    F5Client spawn() { return std::move(*f5_client_spawn(io.get_executor(), config, auth)); }

    // Every event up to and including Stopped.
    static asio::awaitable<std::vector<F5Event>> all_events(F5Client& c) {
        // Ends when recv() gives no event, which happens after the client has stopped. With
        // reconnect on and no other stop rule this would wait until the time limit of run().
        std::vector<F5Event> out;
        while (auto e = co_await c.recv())
            out.push_back(std::move(*e));
        co_return out;
    }

    // Declared before server, whose constructor takes it. Members are destroyed in reverse order,
    // so the context also outlives the server.
    asio::io_context io;
    WssTestServer server;
    F5Config config;
    DeviceAuthContext auth;
    int tokens = 0;
    bool restricted = false;
};

// Follows one connection from start to end: hello, ack, one message, then a close by the server
// with code 4000. The code must reach the Disconnected event unchanged.
TEST_F(F5ClientTest, HeadersEventOrderAndServerClose) {
    proto::SessionEnd end{};
    server.plans.push_back(
        {0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
             EXPECT_EQ(co_await read_text(s),
                       R"({"type":"hello","protocol_version":1,"role":"agent"})");
             co_await write_text(s, R"({"type":"hello_ack","protocol_version":1})");
             co_await write_text(s, encoded(proto::Message{end}));
             co_await s.async_close(boost::beast::websocket::close_reason(4000), kTuple);
         }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        auto events = co_await all_events(client);
        // EXPECT with an if, because ASSERT uses a plain return, which is not allowed in a
        // coroutine. The size check keeps the indexing below within bounds.
        EXPECT_EQ(events.size(), 4u);
        if (events.size() == 4) {
            EXPECT_EQ(events[0], F5Event{F5Connected{1}});
            EXPECT_EQ(events[1], F5Event{proto::Message{end}});
            EXPECT_EQ(events[2], F5Event{F5Disconnect::closed(4000)});
            EXPECT_EQ(events[3], F5Event{F5Stopped{}});
        }
        // After Stopped, recv() must keep giving no event instead of waiting, and shutdown() must
        // still return.
        EXPECT_FALSE(co_await client.recv());
        co_await client.shutdown();
    });
    ASSERT_EQ(server.seen.size(), 1u);
    EXPECT_EQ(server.seen[0].authorization, "Bearer tok-1");
    EXPECT_EQ(server.seen[0].subprotocol, "kesto.f5.v1");
    // Unlike the F4 requests, the upgrade request carries no User-Agent header.
    EXPECT_FALSE(server.seen[0].has_user_agent);
}

// refuse is the HTTP status that answers the upgrade, or 0 to accept it. An empty script serves
// the cases that end during the upgrade, before any hello.
struct AttemptCase {
    const char* name;
    unsigned refuse;
    std::optional<std::string> subprotocol;
    std::function<asio::awaitable<void>(ServerSocket&)> script;
    NetError want;
};

// Despite its name this ends once the client closes or the link drops. Until then the server sends
// no message of its own.
asio::awaitable<void> wait_forever(ServerSocket& s) {
    co_await read_until_close(s);
    co_await read_text(s);
}

// Each entry makes one attempt fail before the client counts as connected. In the scripts,
// read_until_close after a write keeps the socket open, so that the message just sent decides the
// result and not an early end. The "eof" script does return early, without a close frame, and
// gives 1006, the WebSocket code for an abnormal end.
const AttemptCase kAttempts[] = {
    {"upgrade_401", 401, "kesto.f5.v1", {}, NetError::unauthorized()},
    {"upgrade_429", 429, "kesto.f5.v1", {}, NetError::rate_limited(std::nullopt)},
    {"upgrade_503", 503, "kesto.f5.v1", {}, NetError::server(503)},
    {"upgrade_404", 404, "kesto.f5.v1", {}, NetError::unexpected_status(404)},
    {"wrong_subprotocol", 0, "kesto.f5.v2", {}, NetError::protocol("subprotocolo inesperado")},
    {"missing_subprotocol",
     0,
     std::nullopt,
     {},
     NetError::protocol("subprotocolo ausente na resposta")},
    {"ack_v2", 0, "kesto.f5.v1", [](ServerSocket& s) { return hello_and_ack(s, 2); },
     NetError::version_rejected()},
    {"version_error", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         co_await write_text(
             s,
             R"({"type":"error","code":"versao_protocolo_nao_suportada","trace_id":"trace-0001"})");
         co_await read_until_close(s);
     },
     NetError::version_rejected()},
    {"other_error", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         co_await write_text(s, R"({"type":"error","code":"outro","trace_id":"trace-0001"})");
         co_await read_until_close(s);
     },
     NetError::protocol("esperado hello_ack, recebido error")},
    {"message_before_ack", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         co_await write_text(s, encoded(proto::Message{proto::SessionEnd{}}));
         co_await read_until_close(s);
     },
     NetError::protocol("esperado hello_ack, recebido session_end")},
    {"close_4001", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         co_await s.async_close(boost::beast::websocket::close_reason(4001), kTuple);
     },
     NetError::closed(4001)},
    {"eof", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> { co_await read_text(s); },
     NetError::closed(1006)},
    {"oversized_frame", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         // This is 272 * 1024 + 1, one byte above 272 KiB, checked against the default max_message
         // since the test sets none.
         co_await write_text(s, std::string(278529, 'x'));
         co_await read_until_close(s);
     },
     NetError::too_large()},
    {"binary_before_ack", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         s.binary(true);
         co_await s.async_write(asio::buffer("x", 1), kTuple);
         co_await read_until_close(s);
     },
     NetError::protocol("quadro binário")},
    {"garbage_before_ack", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         co_await write_text(s, "{\"type\":");
         co_await read_until_close(s);
     },
     NetError::protocol("")},  // the codec's text; only the kind is compared
    {"pings_then_silence", 0, "kesto.f5.v1",
     [](ServerSocket& s) -> asio::awaitable<void> {
         co_await read_text(s);
         // A ping shows that the server is alive but does not replace the ack, so the attempt must
         // still end with a timeout.
         co_await s.async_ping({}, kTuple);
         co_await wait_forever(s);
     },
     NetError::timeout()},
};

class F5AttemptTest : public F5ClientTest, public ::testing::WithParamInterface<AttemptCase> {};

// With reconnect off a failed attempt gives exactly two events: the Disconnected with its error,
// then Stopped. Connected must not appear.
TEST_P(F5AttemptTest, FailedAttemptReportsItsError) {
    const AttemptCase& c = GetParam();
    // Generous: under asan on a loaded machine a 272 KiB frame alone can take
    // longer than a tight limit, which turned TooLarge into Timeout.
    config.connect_timeout = 2s;
    server.plans.push_back({c.refuse, c.subprotocol, c.script});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        auto events = co_await all_events(client);
        EXPECT_EQ(events.size(), 2u);
        if (events.size() == 2) {
            const auto* d = std::get_if<F5Disconnect>(&events[0]);
            EXPECT_TRUE(d && d->kind == F5Disconnect::Kind::ConnectFailed && d->error);
            if (d && d->error) {
                // An expected Protocol error with an empty text means that just the kind is
                // compared.
                if (c.want.kind == NetErrorKind::Protocol && c.want.text.empty())
                    EXPECT_EQ(d->error->kind, NetErrorKind::Protocol);
                else
                    EXPECT_EQ(*d->error, c.want) << debug_text(*d->error);
            }
            EXPECT_EQ(events[1], F5Event{F5Stopped{}});
        }
        co_await client.shutdown();
    });
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, F5AttemptTest, ::testing::ValuesIn(kAttempts),
                         [](const auto& info) { return std::string(info.param.name); });

// The scope is checked after the token is fetched but before a connection is opened, so the server
// sees no request at all.
TEST_F(F5ClientTest, RestrictedTokenOpensNoConnection) {
    restricted = true;
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        auto events = co_await all_events(client);
        EXPECT_EQ(events.front(),
                  F5Event{F5Disconnect::connect_failed(NetError::wrong_token_scope())});
        co_await client.shutdown();
    });
    EXPECT_TRUE(server.seen.empty());
}

struct ServedCase {
    const char* name;
    std::function<asio::awaitable<void>(ServerSocket&)> send;  // after the ack
    F5Disconnect want;
    std::uint16_t close_code;  // the close frame the server reads back
};

// The entries give the reason the client reports together with the code it sends: 1003 for
// unsupported data, 1008 for a policy violation, 1009 for a message that is too big and 1001 for
// going away. The one-line entries are not coroutines; they return the awaitable of write_text,
// which owns its copy of the text.
const ServedCase kServed[] = {
    {"binary",
     [](ServerSocket& s) -> asio::awaitable<void> {
         s.binary(true);
         co_await s.async_write(asio::buffer("x", 1), kTuple);
     },
     F5Disconnect::protocol_violation("quadro binário"), 1003},
    {"out_of_contract", [](ServerSocket& s) { return write_text(s, R"({"type":"nada"})"); },
     F5Disconnect::protocol_violation(""), 1008},
    {"oversized", [](ServerSocket& s) { return write_text(s, std::string(278529, 'x')); },
     F5Disconnect::message_too_large(), 1009},
    {"silent",
     [](ServerSocket&) -> asio::awaitable<void> {
         // Neither reads (so no pong goes back) nor writes until long after
         // the idle timeout; then reads the client's close.
         asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
         // 400 ms is well past the idle timeout of 150 ms, so by then the client has given up. The
         // close frame it sent is read afterwards by the test's script.
         co_await t.async_wait(kTuple);
     },
     F5Disconnect::heartbeat_timeout(), 1001},
};

class F5ServedTest : public F5ClientTest, public ::testing::WithParamInterface<ServedCase> {};

// The ack has been sent before the fault, so Connected comes first and the reason is the second of
// three events. Both sides are checked: the event the client gives and the close code the server
// reads.
TEST_P(F5ServedTest, ConnectionEndsWithItsReason) {
    const ServedCase& c = GetParam();
    // Written by the server script and compared after run() has returned. If it stays 0, no close
    // frame arrived.
    std::uint16_t got_close = 0;
    server.plans.push_back({0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
                                co_await hello_and_ack(s);
                                co_await c.send(s);
                                got_close = co_await read_until_close(s);
                            }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        auto events = co_await all_events(client);
        EXPECT_EQ(events.size(), 3u);
        if (events.size() == 3) {
            const auto* d = std::get_if<F5Disconnect>(&events[1]);
            EXPECT_TRUE(d);
            if (d) {
                EXPECT_EQ(d->kind, c.want.kind) << debug_text(*d);
                // An empty expected text means that the kind alone decides.
                if (!c.want.text.empty()) {
                    EXPECT_EQ(d->text, c.want.text);
                }
            }
        }
        co_await client.shutdown();
    });
    EXPECT_EQ(got_close, c.close_code);
}

INSTANTIATE_TEST_SUITE_P(Cases, F5ServedTest, ::testing::ValuesIn(kServed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(F5ClientTest, PongsKeepTheLinkUp) {
    // The server reads (so Beast answers every ping) but sends no message.
    server.plans.push_back({0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
                                co_await hello_and_ack(s);
                                co_await read_until_close(s);
                            }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        EXPECT_EQ(co_await client.recv(), F5Event{F5Connected{1}});
        asio::steady_timer t(co_await asio::this_coro::executor, 600ms);  // four idle timeouts
        // The first to finish wins and the other wait is cancelled. Index 1 is the timer; index 0
        // would mean an event, and as the server sends no message that could only be a lost link.
        auto r = co_await (client.recv() || t.async_wait(kTuple));
        EXPECT_EQ(r.index(), 1u) << "the link dropped although pongs arrived";
        co_await client.shutdown();
    });
}

// Two attempts are refused with 503 and the third is accepted. A true result from send() means
// that the message was queued, not that it will arrive: the one sent before the link is up is
// accepted and then dropped.
TEST_F(F5ClientTest, ReconnectsWithBackoffAndDropsStaleTexts) {
    config.reconnect = true;
    std::vector<std::string> received;
    // Capacity 1 lets try_send store the signal even if the test is not waiting yet, so it cannot
    // be lost.
    Signal got_one(io, 1);
    server.plans.push_back({503, "kesto.f5.v1", {}});
    server.plans.push_back({503, "kesto.f5.v1", {}});
    server.plans.push_back({0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
                                co_await hello_and_ack(s);
                                received.push_back(co_await read_text(s));
                                got_one.try_send(boost::system::error_code{});
                                co_await read_until_close(s);
                            }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        // Queued while the link is down: never sent.
        EXPECT_TRUE(co_await client.send(proto::Message{proto::PakeFailed{}}));
        EXPECT_EQ(co_await client.recv(),
                  F5Event{F5Disconnect::connect_failed(NetError::server(503))});
        EXPECT_EQ(co_await client.recv(),
                  F5Event{F5Disconnect::connect_failed(NetError::server(503))});
        EXPECT_EQ(co_await client.recv(), F5Event{F5Connected{1}});
        // Sent after the Connected event, so it belongs to the live connection and must arrive.
        EXPECT_TRUE(co_await client.send(proto::Message{proto::SessionEnd{}}));
        // Without this wait shutdown could close the link before the server has read the message.
        co_await got_one.async_receive(kTuple);
        co_await client.shutdown();
    });
    EXPECT_EQ(tokens, 3);  // a fresh token per attempt
    ASSERT_EQ(received.size(), 1u);
    // The first text the server reads after the hello is the later message, which proves that the
    // earlier one was not kept for the new link.
    EXPECT_EQ(received[0], encoded(proto::Message{proto::SessionEnd{}}));
}

TEST_F(F5ClientTest, ShutdownDuringBackoffReturnsAtOnce) {
    config.reconnect = true;
    // A wait of 60 seconds is far beyond the limit of run(), so the test can pass only if
    // shutdown() interrupts it.
    config.backoff = BackoffPolicy{60s, 60s, 2};
    server.plans.push_back({503, "kesto.f5.v1", {}});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        EXPECT_EQ(co_await client.recv(),
                  F5Event{F5Disconnect::connect_failed(NetError::server(503))});
        const auto t0 = std::chrono::steady_clock::now();
        co_await client.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    });
    EXPECT_EQ(server.seen.size(), 1u);
}

// A shutdown asked for by the client must say goodbye with 1000, the code for a normal closure,
// instead of just dropping the connection.
TEST_F(F5ClientTest, ShutdownWhileConnectedClosesWith1000) {
    std::uint16_t got = 0;
    server.plans.push_back({0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
                                co_await hello_and_ack(s);
                                got = co_await read_until_close(s);
                            }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        EXPECT_EQ(co_await client.recv(), F5Event{F5Connected{1}});
        co_await client.shutdown();
    });
    EXPECT_EQ(got, 1000);
}

// Nothing calls recv(), so the client fills its queue and then has nowhere to put the next event.
// shutdown() must end it even so. The test has no expectation of its own: it passes if run()
// finishes in time.
TEST_F(F5ClientTest, ShutdownWithAFullEventQueueDoesNotHang) {
    Signal all_sent(io, 1);
    server.plans.push_back({0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
                                co_await hello_and_ack(s);
                                for (int i = 0; i < 300; ++i)
                                    co_await write_text(
                                        s, encoded(proto::Message{proto::PakeFailed{}}));
                                all_sent.try_send(boost::system::error_code{});
                                co_await read_until_close(s);
                            }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        // More than the 256 events the queue holds, none of them taken.
        co_await all_sent.async_receive(kTuple);
        co_await client.shutdown();
    });
}

TEST_F(F5ClientTest, SendLimitsAndAfterStop) {
    config.max_message = 60;
    server.plans.push_back({401, "kesto.f5.v1", {}});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        const proto::Message small{proto::PakeFailed{}};
        const std::size_t len = encoded(small).size();
        EXPECT_LE(len, 60u);
        // Replaces the first client with one whose limit is exactly the length of the small
        // message. There is no co_await between the two spawns, so nothing else runs on the
        // context in the meantime.
        client = std::move(*f5_client_spawn(
            io.get_executor(),
            [&] {
                F5Config c = config;
                c.max_message = len;
                return c;
            }(),
            auth));
        // A message as long as the limit is still accepted; the limit is inclusive. It is accepted
        // while the link is not up yet.
        EXPECT_TRUE(co_await client.send(small));
        auto big = proto::Message{proto::SessionEnd{}};
        // The size error can be expected only if this message really encodes to more than the
        // limit.
        if (encoded(big).size() > len) {
            EXPECT_EQ((co_await client.send(big)).error(), NetError::too_large());
        }
        auto events = co_await all_events(client);  // reconnect off: ends after the refusal
        // Once the client has stopped, send() reports closed(1000) instead of queueing a message
        // that nobody would send.
        EXPECT_EQ((co_await client.send(small)).error(), NetError::closed(1000));
        co_await client.shutdown();
    });
}

TEST_F(F5ClientTest, StopWhileTheTokenIsFetchedOpensNothing) {
    // Replaces the fixture's function with one that waits for an hour. The wait's error is
    // ignored, so a cancelled wait still returns a token, and the client must not use it to
    // connect.
    auth.fetch_token = [this]() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
        ++tokens;
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        co_await never.async_wait(kTuple);
        co_return DeviceToken{proto::SecretText("late"), false};
    };
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        // Gives the client time to enter the token fetch before the shutdown; the count of 1 below
        // confirms that it did.
        co_await t.async_wait(kTuple);
        co_await client.shutdown();
    });
    EXPECT_EQ(tokens, 1);
    EXPECT_TRUE(server.seen.empty());
}

// Reconnect is on, so it is the session_end message that makes the client stop after the close.
// Otherwise all_events() would not return.
TEST_F(F5ClientTest, SessionEndStopsWhenAskedTo) {
    config.reconnect = true;
    config.stop_after_session_end = true;
    server.plans.push_back(
        {0, "kesto.f5.v1", [&](ServerSocket& s) -> asio::awaitable<void> {
             co_await hello_and_ack(s);
             co_await write_text(s, encoded(proto::Message{proto::SessionEnd{}}));
             co_await s.async_close(boost::beast::websocket::close_reason(1000), kTuple);
         }});
    run([&]() -> asio::awaitable<void> {
        auto client = spawn();
        auto events = co_await all_events(client);
        EXPECT_EQ(events.size(), 4u);
        if (events.size() == 4) {
            EXPECT_EQ(events[2], F5Event{F5Disconnect::closed(1000)});
            EXPECT_EQ(events[3], F5Event{F5Stopped{}});
        }
        co_await client.shutdown();
    });
    EXPECT_EQ(server.seen.size(), 1u);  // no reconnection
}

TEST(F5Settings, CheckedInOrder) {
    struct C {
        const char* url;
        const char* reason;
    } cases[] = {
        {"ws://h/x", "a sinalização exige wss://"},
        {"https://h/x", "a sinalização exige wss://"},
        {"wss://u@h/x", "URL de sinalização com credenciais"},
        {"wss://:p@h/x", "URL de sinalização com credenciais"},
        {"wss://u@h/x?q", "URL de sinalização com credenciais"},
        {"wss://h/x?q", "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"},
        {"wss://h/x#f", "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"},
        {"wss://h/x", nullptr},
    };
    for (const C& c : cases) {
        F5Config cfg;
        cfg.url = *url::Url::parse(c.url);
        auto r = check_f5_settings(cfg);
        if (c.reason == nullptr)
            EXPECT_TRUE(r) << c.url;
        else
            EXPECT_EQ(r.error(), NetError::config(c.reason)) << c.url;
    }
    F5Config cfg;
    cfg.url = *url::Url::parse("wss://h/");
    // A zero idle timeout is a valid setting, unlike a zero max_message or a zero ping interval
    // below.
    cfg.idle_timeout = {};
    EXPECT_TRUE(check_f5_settings(cfg));
    cfg.max_message = 0;
    EXPECT_EQ(check_f5_settings(cfg).error(), NetError::config("limites de sinalização inválidos"));
    // Restored to a valid value so that the ping interval is the only setting at fault.
    cfg.max_message = 1;
    cfg.ping_interval = {};
    EXPECT_EQ(check_f5_settings(cfg).error(), NetError::config("limites de sinalização inválidos"));
}

// Tests the decisions as plain functions with the default configuration, so the limits can be
// checked at the exact edge without waiting.
TEST(F5Rules, CounterStopAndWaits) {
    F5Config c;
    using f5_rules::counter_after_connection;
    // A connection of 29 seconds keeps the counter at 7 and one of 30 seconds resets it to 0, so a
    // link that drops soon after connecting does not start the backoff afresh.
    EXPECT_EQ(counter_after_connection(c, 7, 29s), 7u);
    EXPECT_EQ(counter_after_connection(c, 7, 30s), 0u);
    // The limit is inclusive: 44,999 ms is not expired, 45 s is.
    EXPECT_FALSE(f5_rules::idle_expired(c, 44999ms));
    EXPECT_TRUE(f5_rules::idle_expired(c, 45s));

    // A shutdown stops even with reconnect on. A session end stops only if that was asked for and
    // the message was really seen. With reconnect off any reason stops.
    struct S {
        bool reconnect, stop_after_end, end_seen;
        F5Disconnect reason;
        bool stop;
    } stops[] = {
        {true, false, false, F5Disconnect::shutdown(), true},
        {true, false, true, F5Disconnect::closed(1000), false},
        {true, true, true, F5Disconnect::closed(1000), true},
        {true, true, false, F5Disconnect::closed(1000), false},
        {false, false, false, F5Disconnect::heartbeat_timeout(), true},
        {false, true, true, F5Disconnect::heartbeat_timeout(), true},
    };
    for (const S& s : stops) {
        c.reconnect = s.reconnect;
        c.stop_after_session_end = s.stop_after_end;
        EXPECT_EQ(f5_rules::stop_after_connection(c, s.reason, s.end_seen), s.stop)
            << debug_text(s.reason);
    }
    c.reconnect = true;
    // Trying again cannot cure a bad configuration, so that error stops the client even with
    // reconnect on, while a timeout is retried.
    EXPECT_TRUE(f5_rules::stop_after_failed_attempt(c, NetError::config("x")));
    EXPECT_FALSE(f5_rules::stop_after_failed_attempt(c, NetError::timeout()));
    EXPECT_EQ(f5_rules::rate_limit_wait(NetError::rate_limited(7)), 7s);
    EXPECT_EQ(f5_rules::rate_limit_wait(NetError::rate_limited(std::nullopt)), 0s);
    // The largest 64-bit count does not fit a signed duration and would turn negative if simply
    // converted. The wait must stay huge, not become zero or less.
    EXPECT_GT(f5_rules::rate_limit_wait(NetError::rate_limited(UINT64_MAX)), 1000000h);
}

}  // namespace
}  // namespace zel::agent_net
