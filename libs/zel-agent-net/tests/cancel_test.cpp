// A cancel always lands: every call of the engine, cancelled while its peer
// dribbles the answer, ends at once, wherever the cancel finds it (a read
// pending, or a completed read waiting in the queue between two steps).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "dribbling_server.hpp"
#include "test_https_server.hpp"
#include "zel/agent_net/f1_client.hpp"
#include "zel/agent_net/f4.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/f7_client.hpp"
#include "zel/agent_net/https_client.hpp"

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TestReply;

const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

TlsOptions test_tls() {
    return TlsOptions{false, {pki().ca_der}};
}

// Where a lost cancel ends instead.
constexpr auto kLimit = 3s;

// One call in flight; `cancel` runs on the client's thread.
struct Running {
    std::function<void()> cancel;
};

// Starts a call on the client's thread, against the server's origin.
using Start = std::function<Running(asio::io_context&, const std::string& origin)>;

template <class Call>
asio::awaitable<void> drive(Call call) {
    (void)co_await call();
}

// The call as a task of its own whose cancel is a terminal cancellation.
template <class Call>
Running spawn(asio::io_context& io, Call call) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(io, drive(std::move(call)),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return {[signal] { signal->emit(asio::cancellation_type::terminal); }};
}

HttpClientConfig config_for(const std::string& origin) {
    auto c = HttpClientConfig::for_f4(*url::Url::parse(origin));
    c.tls = test_tls();
    c.timeout = kLimit;
    c.use_system_proxy = false;
    return c;
}

// The client's runtime on a thread of its own, stopped and joined on every
// way out of a test.
struct ClientThread {
    ClientThread() : work(asio::make_work_guard(io)), runner([this] { io.run(); }) {}
    ~ClientThread() {
        work.reset();
        io.stop();
        runner.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread runner;
};

struct CallCase {
    const char* name;
    Start start;
};

std::vector<CallCase> calls() {
    std::vector<CallCase> out;
    out.push_back({"Token", [](asio::io_context& io, const std::string& origin) {
                       auto client = std::make_shared<F4Client>(*F4Client::create(config_for(origin)));
                       // The call holds the request by reference: it lives in
                       // the call's lambda, which the driving task keeps.
                       proto::TokenRequest request{std::vector<std::uint8_t>(64, 7)};
                       return spawn(io, [client, request = std::move(request)] {
                           return f4_issue_token(*client, request);
                       });
                   }});
    out.push_back({"DeviceCall", [](asio::io_context& io, const std::string& origin) {
                       auto client = std::make_shared<F4Client>(*F4Client::create(config_for(origin)));
                       return spawn(io, [client] {
                           return f4_update_manifest(*client, "tok-0123456789abcdef", "0.1.0");
                       });
                   }});
    out.push_back({"KeyList", [](asio::io_context& io, const std::string& origin) {
                       auto client = std::make_shared<F1Client>(
                           *F1Client::create(*url::Url::parse(origin), test_tls(), kLimit));
                       return spawn(io, [client] { return client->fetch_authz_keys(); });
                   }});
    out.push_back({"TurnFetch", [](asio::io_context& io, const std::string& origin) {
                       auto config = http_client_config_for_f7(*url::Url::parse(origin));
                       config.tls = test_tls();
                       config.timeout = kLimit;
                       config.use_system_proxy = false;
                       auto client = std::make_shared<TurnClient>(*TurnClient::create(config));
                       return spawn(io, [client] {
                           return fetch_turn_credentials(*client, {},
                                                         std::vector<std::uint8_t>(64, 7));
                       });
                   }});
    out.push_back({"Download", [](asio::io_context& io, const std::string& origin) {
                       auto tls = test_tls().client_config();
                       auto client = std::make_shared<HttpsClient>(HttpsClientSettings{
                           *tls, "zel-test/1", kLimit, 1 << 20, ProxyRule::None, {}});
                       auto file = std::filesystem::temp_directory_path() /
                                   ("zel-cancel-" + std::to_string(::getpid()) + ".part");
                       return spawn(io, [client, origin, file] {
                           return client->download(*url::Url::parse(origin + "/pkg"), file, 1 << 20);
                       });
                   }});
    out.push_back({"SignalingConnect", [](asio::io_context& io, const std::string& origin) {
                       F5Config config;
                       config.url = *url::Url::parse(
                           "wss://" + origin.substr(std::string_view("https://").size()) +
                           "/v1/agent/signal");
                       config.tls = test_tls();
                       config.connect_timeout = kLimit;
                       config.reconnect = false;
                       DeviceAuthContext auth;
                       auth.fetch_token =
                           []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
                           co_return DeviceToken{proto::SecretText("tok-0123456789abcdef"), false};
                       };
                       auto client = std::make_shared<std::optional<F5Client>>(
                           f5_client_spawn(io.get_executor(), config, auth).value());
                       // Dropping the handle stops the driver, its attempt included.
                       return Running{[client] { client->reset(); }};
                   }});
    return out;
}

// A 200 answer whose head and body take far more than the bursts carry,
// or the upgrade's answer for the signalling connection.
std::string answer_for(const CallCase& c) {
    if (std::string_view(c.name) == "SignalingConnect")
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "X-Pad: " +
               std::string(200, 'p') +
               "\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
               "Sec-WebSocket-Protocol: kesto.f5.v1\r\n\r\n";
    return TestReply::json(200, "{\"a\":\"" + std::string(400, 'b') + "\"}").raw;
}

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelLands : public testing::TestWithParam<CallCase> {};

// The moment's connection, the `nth` the server saw, must go within 0.5 s
// of its cancel; a later end counts in `ended_late`.
void expect_ended_at_once(testsupport::DribblingServer& server,
                          const testsupport::CancelAtBurst& at, std::size_t nth, std::size_t burst,
                          int hops, std::size_t& ended_late) {
    const auto dropped = server.wait_dropped(nth, 10s);
    ASSERT_TRUE(dropped) << "burst " << burst << ", " << hops << " hops: never ended";
    const auto cancelled = at.cancelled_at();
    ASSERT_TRUE(cancelled) << "burst " << burst << ", " << hops << " hops: ended before its cancel";
    const auto took = *dropped - *cancelled;
    if (took > 500ms) {
        ++ended_late;
        ADD_FAILURE() << "burst " << burst << ", " << hops << " hops: ended "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after its cancel";
    }
}

// Cancelled after the third, eighth or eleventh burst of the answer, one to
// three handlers behind it: every one ends within 0.5 s of its cancel.
TEST_P(CancelLands, EveryCancelOfADribbledAnswerEndsTheCallAtOnce) {
    const CallCase& c = GetParam();
    testsupport::DribblingServer server(pki());
    struct Moment {
        Running running;
        std::unique_ptr<testsupport::CancelAtBurst> at;
    };
    std::vector<std::unique_ptr<Moment>> moments;  // hooks may still run
    ClientThread client;
    auto& io = client.io;
    std::size_t ended_late = 0;
    for (std::size_t burst : {2u, 7u, 10u}) {
        for (int hops = 1; hops <= 3; ++hops) {
            auto& m = *moments.emplace_back(std::make_unique<Moment>());
            m.at = std::make_unique<testsupport::CancelAtBurst>(io, burst, hops,
                                                                [&m] { m.running.cancel(); });
            // Sixteen bytes a burst: the answer is never whole.
            testsupport::Dribble d;
            d.answer = answer_for(c);
            d.bytes = 8;
            server.answer_with(m.at->hooked(std::move(d)));
            asio::post(io, [&] { m.running = c.start(io, server.origin()); });
            ASSERT_NO_FATAL_FAILURE(
                expect_ended_at_once(server, *m.at, moments.size(), burst, hops, ended_late));
        }
    }
    EXPECT_EQ(ended_late, 0u) << "of " << moments.size();
}

INSTANTIATE_TEST_SUITE_P(Calls, CancelLands, testing::ValuesIn(calls()),
                         [](const auto& info) { return std::string(info.param.name); });

std::string grant_body() {
    return R"({"ice_servers":[{"urls":["turn:127.0.0.1:3478?transport=udp"],)"
           R"("username":"u","credential":"c"},{"urls":["stun:127.0.0.1:19302"]}],)"
           R"("expires_at":"2100-01-01T00:00:00Z"})";
}

// The session's TURN-credential fetch, dropped (abort_task) while its
// answer comes eight bytes a TLS record and two records a burst: 36 drops,
// after each of the first 12 bursts with the cancel one, two or three
// handlers behind it, each end the fetch within 0.5 s (its connection is
// seen to go), never at its limit.
TEST(TurnFetchCancel, ThirtySixDropsOfADribbledFetchEachEndItAtOnce) {
    testsupport::DribblingServer server(pki());
    auto config = http_client_config_for_f7(*url::Url::parse(server.origin()));
    config.tls = test_tls();
    config.use_system_proxy = false;
    config.timeout = kLimit;
    auto client = TurnClient::create(config);
    ASSERT_TRUE(client.has_value());

    struct Moment {
        std::unique_ptr<TurnCredentials> turn;
        std::unique_ptr<testsupport::CancelAtBurst> at;
    };
    std::vector<std::unique_ptr<Moment>> moments;  // hooks may still run
    ClientThread runtime;
    auto& io = runtime.io;
    const std::string answer = TestReply::json(200, grant_body()).raw;
    std::size_t ended_late = 0;
    for (std::size_t burst = 0; burst < 12; ++burst) {
        for (int hops = 1; hops <= 3; ++hops) {
            auto& m = *moments.emplace_back(std::make_unique<Moment>());
            m.turn = std::make_unique<TurnCredentials>(*client);
            m.at = std::make_unique<testsupport::CancelAtBurst>(io, burst, hops,
                                                                [&m] { m.turn->abort_task(); });
            testsupport::Dribble d;
            d.answer = answer;
            d.bytes = 8;
            server.answer_with(m.at->hooked(std::move(d)));
            asio::post(io, [&] {
                m.turn->spawn_fetch(io.get_executor(), {}, std::vector<std::uint8_t>(64, 7));
            });
            ASSERT_NO_FATAL_FAILURE(
                expect_ended_at_once(server, *m.at, moments.size(), burst, hops, ended_late));
        }
    }
    EXPECT_EQ(ended_late, 0u) << "of " << moments.size();
}

}  // namespace
}  // namespace zel::agent_net
