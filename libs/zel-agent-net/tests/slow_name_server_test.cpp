// A name server of the test's own, the system's own resolver pointed at it:
// the test runs itself again in a user, mount and network namespace of its
// own, where /etc/resolv.conf names a server of the test's on 127.0.0.1:53.
// It answers names under "quick." at once, never answers names under
// "stuck.", and answers any other after 6 s. A call's limit, a cancel and a
// signalling client's stop each end the call long before the answer; the
// answers that come later must write into nothing that ended (ASan and TSan
// watch that: the pool runs on until the late lookups are done). And a stuck
// lookup holds no other call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_checks.hpp"
#include "required_peers.hpp"
#include "test_ca.hpp"
#include "test_https_server.hpp"
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/f7_client.hpp"
#include "zel/agent_net/https_client.hpp"
#include "zel/base/name_lookup.hpp"

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerAfter = 6s;
constexpr const char* kInside = "ZEL_SLOW_DNS_INSIDE";
constexpr const char* kName = "slow.kesto.test";
constexpr const char* kStuckName = "stuck.kesto.test";
constexpr const char* kQuickName = "quick.kesto.test";

// Answers a query (A: 127.0.0.1; anything else: no records) at once, never,
// or once it has waited kAnswerAfter, by the name's first label.
class SlowNameServer {
  public:
    SlowNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (bound_)
            thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SlowNameServer() {
        thread_ = {};
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    int queries() const { return queries_.load(); }
    // Queries that will be answered, and those answered.
    int answerable() const { return queries_.load() - stuck_.load(); }
    int answered() const { return answered_.load(); }
    int stuck() const { return stuck_.load(); }

  private:
    struct Pending {
        Clock::time_point due;
        sockaddr_in from;
        std::string reply;
    };
    static std::string reply_to(const char* q, std::size_t n) {
        std::size_t at = 12;
        while (at < n && q[at] != 0)
            at += static_cast<unsigned char>(q[at]) + 1u;
        const std::size_t question_end = at + 5;  // the root label, type, class
        if (question_end > n)
            return {};
        const bool a_record = q[at + 1] == 0 && q[at + 2] == 1;
        std::string r(q, question_end);
        r[2] = static_cast<char>(0x81);  // an answer, recursion wanted
        r[3] = static_cast<char>(0x80);  // and available
        r[4] = 0, r[5] = 1, r[6] = 0, r[7] = a_record ? 1 : 0;
        for (std::size_t i = 8; i < 12; ++i)
            r[i] = 0;
        if (a_record)
            r +=
                std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
        return r;
    }
    void serve(std::stop_token stop) {
        std::deque<Pending> pending;
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 12) {
                    ++queries_;
                    const std::string_view name(buf + 12, static_cast<std::size_t>(n) - 12);
                    if (name.starts_with("\x05stuck")) {
                        ++stuck_;
                    } else {
                        const auto due = name.starts_with("\x05quick")
                                             ? Clock::now()
                                             : Clock::now() + kAnswerAfter;
                        pending.push_back({due, from, reply_to(buf, static_cast<std::size_t>(n))});
                    }
                }
            }
            std::erase_if(pending, [this](const Pending& r) {
                if (r.due > Clock::now())
                    return false;
                (void)::sendto(fd_, r.reply.data(), r.reply.size(), 0,
                               reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
                ++answered_;
                return true;
            });
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<int> queries_{0}, answered_{0}, stuck_{0};
    std::jthread thread_;
};

// Runs the current test again inside the namespace.
int run_self_inside() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto dir =
        std::filesystem::temp_directory_path() / ("kesto-slow-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Long enough that the resolver waits for the answer instead of giving up.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n";
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = std::string(kInside) +
                            "=1 unshare -rnm sh -c 'ip link set lo up && mount --bind " +
                            (dir / "resolv.conf").string() + " /etc/resolv.conf && mount --bind " +
                            (dir / "nsswitch.conf").string() + " /etc/nsswitch.conf && exec \"" +
                            self + "\" --gtest_filter=SlowNameServer." + test + "'";
    const int status = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return status;
}

// What a call's end looked like, in the pool's threads' own clock.
struct Ending {
    std::atomic<bool> done{false};
    Clock::time_point began{};
    Clock::time_point at{};
    std::optional<NetErrorKind> kind;  // none: success
    std::string text;
};

// Outside the namespace: runs the binary again inside it, and says false.
bool inside_namespace() {
    if (std::getenv(kInside))
        return true;
    if (zel::test::require_peers(
            {zel::test::missing_program("unshare"), zel::test::missing_program("ip")}) &&
        zel::test::require_conditions({zel::test::missing_user_namespaces()})) {
        EXPECT_EQ(run_self_inside(), 0) << "the run inside the namespace failed";
    }
    return false;
}

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Long enough to outlast a minute without the CPU.
bool wait_for(const std::function<bool()>& condition, Clock::duration limit = 90s) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(SlowNameServer, LimitCancelAndStopEachEndTheCallLongBeforeTheAnswer) {
    if (!inside_namespace())
        return;
    SlowNameServer dns;
    ASSERT_TRUE(dns.bound()) << "127.0.0.1:53 in the namespace";
    const auto pki = testsupport::make_test_pki();

    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    // A pool of two, as the program's runtime; each chain on a strand.
    std::vector<std::jthread> pool;
    for (int i = 0; i < 2; ++i)
        pool.emplace_back([&io] { io.run(); });
    auto strand = asio::make_strand(io);

    HttpClientConfig f7 =
        http_client_config_for_f7(*url::Url::parse(std::string("https://") + kName + ":4430"));
    f7.tls.native_roots = false;
    f7.tls.extra_roots = {pki.ca_der};
    f7.use_system_proxy = false;
    f7.timeout = 2s;
    auto turn = TurnClient::create(f7);
    ASSERT_TRUE(turn);

    Ending limited, control, cancelled, stopped;
    Clock::time_point cancel_at{}, stop_at{};
    asio::cancellation_signal cancel;
    const auto start = Clock::now();
    const auto finish = [](Ending& e, std::string text) {
        e.at = Clock::now();
        e.text = std::move(text);
        e.done.store(true);
    };
    const auto fetch_text = [](const TurnFetchResult& r) {
        return r ? std::string("ok") : debug_text(r.error());
    };
    const auto finish_fetch = [&](Ending& e, const TurnFetchResult& r) {
        if (!r)
            e.kind = r.error().kind;
        finish(e, fetch_text(r));
    };
    asio::dispatch(strand, [&] {
        // The limit, beside a timer of the same limit started at once: the
        // call may end only as late after it as handing on a completion takes.
        asio::co_spawn(strand, fetch_turn_credentials(*turn, {1}, {9}),
                       [&](std::exception_ptr, TurnFetchResult r) { finish_fetch(limited, r); });
        auto timer = std::make_shared<asio::steady_timer>(strand, f7.timeout);
        timer->async_wait([&, timer](boost::system::error_code) { finish(control, ""); });

        // A cancel at 100 ms.
        asio::co_spawn(
            strand, fetch_turn_credentials(*turn, {2}, {9}),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, TurnFetchResult r) {
                finish_fetch(cancelled, r);
            }));
        auto at_100 = std::make_shared<asio::steady_timer>(strand, 100ms);
        at_100->async_wait([&, at_100](boost::system::error_code) {
            cancel_at = Clock::now();
            cancel.emit(asio::cancellation_type::terminal);
        });
    });

    // A signalling client still resolving its service's name, stopped at 100 ms.
    F5Config f5;
    f5.url = *url::Url::parse(std::string("wss://") + kName + ":4431/v1/agent/signal");
    f5.tls.native_roots = false;
    f5.tls.extra_roots = {pki.ca_der};
    f5.reconnect = false;
    DeviceAuthContext auth;
    auth.fetch_token = []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
        co_return DeviceToken{proto::SecretText("tok"), false};
    };
    std::optional<F5Client> client;
    if (auto spawned = f5_client_spawn(io.get_executor(), f5, auth))
        client.emplace(std::move(*spawned));
    ASSERT_TRUE(client);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(strand, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            stop_at = Clock::now();
            co_await client->shutdown();
            finish(stopped, "");
        },
        asio::detached);

    for (const Ending* e : {&limited, &control, &cancelled, &stopped})
        EXPECT_TRUE(wait_for([e] { return e->done.load(); }));
    // The late answers come to calls that ended: the pool runs on until the
    // lookups behind them are done, then stops with nothing left.
    wait_for([&] { return base::name_lookups_running() == 0; });
    client.reset();
    guard.reset();
    pool.clear();

    ASSERT_TRUE(limited.done && control.done && cancelled.done && stopped.done);
    EXPECT_GE(dns.queries(), 1);
    std::fprintf(stderr,
                 "limit 2 s: ended %lld ms after start, %lld ms after its control timer; "
                 "cancel landed %lld ms after it; stop took %lld ms\n",
                 ms(limited.at - start), ms(limited.at - control.at), ms(cancelled.at - cancel_at),
                 ms(stopped.at - stop_at));
    // The limit is reported as a timeout, at the limit and not before it:
    // its control timer fires at the same instant, and the call's own timer
    // completes on the same strand right beside it. 100 ms is slack for the
    // strand's queue on a busy machine, far below the answer's 6 s.
    EXPECT_EQ(limited.kind, NetErrorKind::Timeout) << limited.text;
    EXPECT_GE(limited.at - start, f7.timeout);
    EXPECT_LE(limited.at - control.at, 100ms);
    // A cancel is the call's abandonment, not a time-out, and lands after
    // it was sent and within 100 ms of it (its end is posted to the same
    // strand); a stop within the 0.5 s the client has.
    EXPECT_EQ(cancelled.kind, NetErrorKind::Transport) << cancelled.text;
    EXPECT_NE(cancelled.text.find("resolução de nome"), std::string::npos) << cancelled.text;
    EXPECT_GE(cancelled.at, cancel_at);
    EXPECT_LE(cancelled.at - cancel_at, 100ms) << cancelled.text;
    EXPECT_GE(stopped.at, stop_at);
    EXPECT_LE(stopped.at - stop_at, 500ms);
}

// While four lookups of 10 s are stuck on a name server that never
// answers, and after their calls have ended: calls to an address need no
// lookup and are refused at once, a name that resolves at once is served,
// and each stuck call ends at its own limit.
TEST(SlowNameServer, AStuckLookupHoldsNoOtherCall) {
    if (!inside_namespace())
        return;
    SlowNameServer dns;
    ASSERT_TRUE(dns.bound()) << "127.0.0.1:53 in the namespace";
    const auto pki = testsupport::make_test_pki();
    testsupport::TestHttpsServer served(pki, [](const testsupport::TestRequest&) {
        return testsupport::TestReply::json(200, "{}");
    });

    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::jthread> pool;
    for (int i = 0; i < 2; ++i)
        pool.emplace_back([&io] { io.run(); });

    TlsOptions tls_options;
    tls_options.native_roots = false;
    tls_options.extra_roots = {pki.ca_der};
    auto tls = tls_options.client_config();
    ASSERT_TRUE(tls);
    constexpr auto kStuckLimit = 10s;
    const auto finish = [](Ending& e, std::optional<NetErrorKind> kind, std::string text) {
        e.at = Clock::now();
        e.kind = kind;
        e.text = std::move(text);
        e.done.store(true);
    };
    // A GET on a strand of its own; `control`, when given, is a timer of the
    // same limit started beside it.
    const auto fetch = [&](Ending& e, std::string target, std::chrono::nanoseconds limit,
                           Ending* control = nullptr) {
        HttpsClientSettings settings;
        settings.tls = *tls;
        settings.timeout = limit;
        auto client = std::make_shared<HttpsClient>(settings);
        auto strand = asio::make_strand(io);
        asio::dispatch(strand, [&, client, strand, target, limit, control] {
            e.began = Clock::now();
            HttpRequest request;
            request.url = *url::Url::parse(target);
            asio::co_spawn(
                strand, client->request(std::move(request)),
                [&, client](std::exception_ptr, std::expected<HttpResponse, HttpError> r) {
                    if (r)
                        finish(e, std::nullopt, fmt::format("{}", r->status));
                    else
                        finish(e, NetError::from_http_error(HttpError(r.error())).kind,
                               r.error().text);
                });
            if (control) {
                control->began = e.began;
                auto timer = std::make_shared<asio::steady_timer>(strand, limit);
                timer->async_wait([&, control, timer](boost::system::error_code) {
                    finish(*control, std::nullopt, "");
                });
            }
        });
    };
    // A signalling client's first attempt, without reconnection.
    const auto connect = [&](Ending& e, std::string target) {
        F5Config f5;
        f5.url = *url::Url::parse(target);
        f5.tls = tls_options;
        f5.reconnect = false;
        DeviceAuthContext auth;
        auth.fetch_token = []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
            co_return DeviceToken{proto::SecretText("tok"), false};
        };
        auto strand = asio::make_strand(io);
        asio::co_spawn(
            strand,
            [&, f5, auth, strand]() -> asio::awaitable<void> {
                e.began = Clock::now();
                auto client = f5_client_spawn(strand, f5, auth);
                if (!client) {
                    finish(e, client.error().kind, debug_text(client.error()));
                    co_return;
                }
                while (auto event = co_await client->recv()) {
                    if (auto* d = std::get_if<F5Disconnect>(&*event);
                        d && d->kind == F5Disconnect::Kind::ConnectFailed && d->error) {
                        finish(e, d->error->kind, debug_text(*d->error));
                        break;
                    }
                    if (std::holds_alternative<F5Stopped>(*event) ||
                        std::holds_alternative<F5Connected>(*event)) {
                        finish(e, std::nullopt, "no failure");
                        break;
                    }
                }
                co_await client->shutdown();
            },
            asio::detached);
    };
    const std::string stuck_target = std::string("https://") + kStuckName + ":4432/";
    const std::string refused_fetch = "https://127.0.0.1:1/";
    const std::string refused_connect = "wss://127.0.0.1:1/v1/agent/signal";
    const auto refused = [](const Ending& e) {
        return e.kind == NetErrorKind::Transport &&
               e.text.find("onnection refused") != std::string::npos;
    };

    std::array<Ending, 4> stuck, controls;
    for (std::size_t i = 0; i < stuck.size(); ++i)
        fetch(stuck[i], stuck_target, kStuckLimit, &controls[i]);
    // Each of the four is in its lookup, whose queries the server holds.
    ASSERT_TRUE(wait_for([&] { return base::name_lookups_running() >= 4 && dns.stuck() >= 4; }))
        << base::name_lookups_running() << " lookups, " << dns.stuck() << " queries held";

    Ending fetch_during, connect_during, quick;
    fetch(fetch_during, refused_fetch, kStuckLimit);
    connect(connect_during, refused_connect);
    fetch(quick, fmt::format("https://{}:{}/", kQuickName, served.port()), kStuckLimit);
    for (const Ending* e : {&fetch_during, &connect_during, &quick})
        EXPECT_TRUE(wait_for([e] { return e->done.load(); }));
    for (std::size_t i = 0; i < stuck.size(); ++i) {
        EXPECT_TRUE(wait_for([&] { return stuck[i].done.load() && controls[i].done.load(); }));
    }
    // The lookups of the ended calls are ended too.
    EXPECT_TRUE(wait_for([] { return base::name_lookups_running() == 0; }))
        << base::name_lookups_running();

    Ending fetch_after, connect_after;
    fetch(fetch_after, refused_fetch, kStuckLimit);
    connect(connect_after, refused_connect);
    for (const Ending* e : {&fetch_after, &connect_after})
        EXPECT_TRUE(wait_for([e] { return e->done.load(); }));
    guard.reset();
    pool.clear();

    std::fprintf(stderr,
                 "while 4 lookups were stuck: fetch to 127.0.0.1:1 refused in %lld ms, signalling "
                 "connect in %lld ms, a name answered at once served in %lld ms; after they ended: "
                 "%lld ms and %lld ms; the stuck calls ended %lld, %lld, %lld, %lld ms after "
                 "their control timers\n",
                 ms(fetch_during.at - fetch_during.began),
                 ms(connect_during.at - connect_during.began), ms(quick.at - quick.began),
                 ms(fetch_after.at - fetch_after.began), ms(connect_after.at - connect_after.began),
                 ms(stuck[0].at - controls[0].at), ms(stuck[1].at - controls[1].at),
                 ms(stuck[2].at - controls[2].at), ms(stuck[3].at - controls[3].at));
    // Refused, never timed out: they waited on no lookup. And while the
    // four were still stuck: before the first of their limits.
    Clock::time_point first_limit = Clock::time_point::max();
    for (const auto& c : controls)
        first_limit = std::min(first_limit, c.at);
    for (const Ending* e : {&fetch_during, &connect_during, &fetch_after, &connect_after})
        EXPECT_TRUE(refused(*e)) << e->text;
    for (const Ending* e : {&fetch_during, &connect_during, &quick})
        EXPECT_LT(e->at, first_limit) << e->text;
    EXPECT_EQ(quick.kind, std::nullopt) << quick.text;
    EXPECT_EQ(quick.text, "200");
    // Each stuck call at its own limit: a time-out, not before the limit,
    // and right beside the control timer of its strand.
    for (std::size_t i = 0; i < stuck.size(); ++i) {
        EXPECT_EQ(stuck[i].kind, NetErrorKind::Timeout) << stuck[i].text;
        EXPECT_GE(stuck[i].at - stuck[i].began, kStuckLimit);
        EXPECT_LE(stuck[i].at - controls[i].at, 100ms);
    }
    EXPECT_EQ(dns.answered(), dns.answerable());
}

}  // namespace
}  // namespace zel::agent_net
