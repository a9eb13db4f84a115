// A name server of the test's own, the system's own resolver pointed at it:
// the test runs itself again in a user, mount and network namespace of its
// own, where /etc/resolv.conf names a server of the test's on 127.0.0.1:53
// and /etc/hosts names "-dash.kesto.test". By the first label of a name it
// answers "quick..." at once, "unknown..." at once that there is no such
// name, never "stuck...", and any other after 6 s. A call's limit, a cancel
// and a signalling client's stop each end the call long before the answer,
// and its lookup's process with it; the answers that come later must write
// into nothing that ended (ASan and TSan watch that: the pool runs on until
// the late lookups are done). And a stuck lookup holds no other call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
constexpr const char* kQuickName = "quick.kesto.test";
// The resolver's options inside the namespace: long enough that it waits
// for a late answer instead of giving up.
constexpr const char* kPatientResolver = "options timeout:15 attempts:1";

// Answers a query (A: 127.0.0.1; anything else: no records) at once, never,
// once it has waited kAnswerAfter, or at once that the name does not exist,
// by the name's first label.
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
    // Queries whose name's first label is `label`.
    int asked(const std::string& label) const {
        std::lock_guard lock(mutex_);
        const auto at = asked_.find(label);
        return at == asked_.end() ? 0 : at->second;
    }

  private:
    struct Pending {
        Clock::time_point due;
        sockaddr_in from;
        std::string reply;
    };
    static std::string reply_to(const char* q, std::size_t n, bool no_such_name) {
        std::size_t at = 12;
        while (at < n && q[at] != 0)
            at += static_cast<unsigned char>(q[at]) + 1u;
        const std::size_t question_end = at + 5;  // the root label, type, class
        if (question_end > n)
            return {};
        const bool a_record = !no_such_name && q[at + 1] == 0 && q[at + 2] == 1;
        std::string r(q, question_end);
        r[2] = static_cast<char>(0x81);                        // an answer, recursion wanted
        r[3] = static_cast<char>(no_such_name ? 0x83 : 0x80);  // available; NXDOMAIN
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
                if (n > 13) {
                    ++queries_;
                    const auto size = static_cast<std::size_t>(n);
                    const std::string label(
                        buf + 13,
                        std::min<std::size_t>(static_cast<unsigned char>(buf[12]), size - 13));
                    {
                        std::lock_guard lock(mutex_);
                        ++asked_[label];
                    }
                    if (label.starts_with("stuck")) {
                        ++stuck_;
                    } else {
                        const bool unknown = label.starts_with("unknown");
                        const auto due = unknown || label.starts_with("quick")
                                             ? Clock::now()
                                             : Clock::now() + kAnswerAfter;
                        pending.push_back({due, from, reply_to(buf, size, unknown)});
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
    mutable std::mutex mutex_;
    std::map<std::string, int> asked_;
    std::jthread thread_;
};

// Runs the current test again inside the namespace, the resolver's options
// as given.
int run_self_inside(const std::string& resolver) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto dir =
        std::filesystem::temp_directory_path() / ("kesto-slow-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Long enough that the resolver waits for the answer instead of giving up.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n" << resolver << "\n";
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.9 -dash.kesto.test\n";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd =
        std::string(kInside) + "=1 unshare -rnm sh -c 'ip link set lo up && mount --bind " +
        (dir / "resolv.conf").string() + " /etc/resolv.conf && mount --bind " +
        (dir / "nsswitch.conf").string() + " /etc/nsswitch.conf && mount --bind " +
        (dir / "hosts").string() + " /etc/hosts && exec \"" + self +
        "\" --gtest_filter=SlowNameServer." + test + "'";
    const int status = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return status;
}

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A signalling client's settings for one attempt at `target`, without
// reconnection, and a device token the test's server never checks.
std::pair<F5Config, DeviceAuthContext> first_attempt(const std::string& target,
                                                     const TlsOptions& tls) {
    F5Config f5;
    f5.url = *url::Url::parse(target);
    f5.tls = tls;
    f5.reconnect = false;
    DeviceAuthContext auth;
    auth.fetch_token = []() -> asio::awaitable<std::expected<DeviceToken, NetError>> {
        co_return DeviceToken{proto::SecretText("tok"), false};
    };
    return {std::move(f5), std::move(auth)};
}

// The getent processes among this process's children that still run (a
// zombie has ended) and look up `host`.
std::vector<pid_t> lookup_processes_of(std::string_view host) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::ifstream cmdline(fmt::format("/proc/{}/cmdline", child));
            std::vector<std::string> args;
            for (std::string arg; std::getline(cmdline, arg, '\0');)
                args.push_back(arg);
            if (!args.empty() && args.front().ends_with("getent") && args.back() == host)
                out.push_back(child);
        }
    }
    return out;
}

// The lookup processes of a host that still ran when their call ended,
// watched from that moment (by pidfd, which a reap cannot make point at
// another process): how long each outlived the call.
class LookupsAtCallEnd {
  public:
    LookupsAtCallEnd() = default;
    LookupsAtCallEnd(const LookupsAtCallEnd&) = delete;
    LookupsAtCallEnd& operator=(const LookupsAtCallEnd&) = delete;
    ~LookupsAtCallEnd() {
        watcher_ = {};
        for (const int fd : fds_)
            ::close(fd);
    }
    // On the thread that ends the call, right as it ends.
    void call_ended(std::string_view host) {
        host_ = host;
        const auto ended = Clock::now();
        for (const pid_t pid : lookup_processes_of(host))
            if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0)
                fds_.push_back(fd);
        watcher_ = std::jthread([this, ended] {
            for (const int fd : fds_) {
                pollfd p{fd, POLLIN, 0};
                // Long enough to outlast a minute without the CPU.
                if (::poll(&p, 1, 90'000) != 1) {
                    outlived_ = Clock::duration::max();
                    return;
                }
                outlived_ = std::max(outlived_, Clock::now() - ended);
            }
        });
    }
    // Waits for the watch: the longest time a process outlived the call
    // (zero when none still ran), and a line that says so.
    Clock::duration outlived() {
        if (watcher_.joinable())
            watcher_.join();
        return outlived_;
    }
    std::string said() const {
        return fmt::format(
            "the lookup of {} ({} process(es) running at its call's end) ended {} ms "
            "after its call",
            host_, fds_.size(), ms(outlived_));
    }

  private:
    std::string host_;
    std::vector<int> fds_;
    Clock::duration outlived_{};
    std::jthread watcher_;
};

// A lookup's process ends with its call: by then its kill is sent, and the
// process is gone before a second has passed, whatever the load; one left
// to run ends only when the resolver does, seconds later.
constexpr auto kEndedWithItsCall = 1s;

// What a call's end looked like, in the pool's threads' own clock.
struct Ending {
    std::atomic<bool> done{false};
    Clock::time_point began{};
    Clock::time_point at{};
    std::optional<NetErrorKind> kind;  // none: success
    std::string text;
    std::string host;  // whose lookup's process is judged at the end
    LookupsAtCallEnd lookups;
};

// Outside the namespace: runs the binary again inside it, and says false.
bool inside_namespace(const std::string& resolver = kPatientResolver) {
    if (std::getenv(kInside))
        return true;
    if (zel::test::require_peers(
            {zel::test::missing_program("unshare"), zel::test::missing_program("ip")}) &&
        zel::test::require_conditions({zel::test::missing_user_namespaces()})) {
        EXPECT_EQ(run_self_inside(resolver), 0) << "the run inside the namespace failed";
    }
    return false;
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

    // A name for each call, so that each lookup's process is known by it.
    constexpr const char* kLimitedName = "limit.kesto.test";
    constexpr const char* kCancelledName = "cancel.kesto.test";
    constexpr const char* kStoppedName = "stop.kesto.test";
    const auto turn_client = [&](const char* host) {
        HttpClientConfig f7 =
            http_client_config_for_f7(*url::Url::parse(fmt::format("https://{}:4430", host)));
        f7.tls.native_roots = false;
        f7.tls.extra_roots = {pki.ca_der};
        f7.use_system_proxy = false;
        f7.timeout = 2s;
        return TurnClient::create(f7);
    };
    const auto limit = 2s;
    auto turn = turn_client(kLimitedName);
    auto turn_cancelled = turn_client(kCancelledName);
    ASSERT_TRUE(turn && turn_cancelled);

    Ending limited, control, cancelled, stopped;
    Clock::time_point cancel_at{}, stop_at{};
    asio::cancellation_signal cancel;
    const auto start = Clock::now();
    const auto finish = [](Ending& e, std::string text, std::string_view host = {}) {
        e.at = Clock::now();
        if (!host.empty())
            e.lookups.call_ended(host);
        e.text = std::move(text);
        e.done.store(true);
    };
    const auto fetch_text = [](const TurnFetchResult& r) {
        return r ? std::string("ok") : debug_text(r.error());
    };
    const auto finish_fetch = [&](Ending& e, const TurnFetchResult& r, std::string_view host) {
        if (!r)
            e.kind = r.error().kind;
        finish(e, fetch_text(r), host);
    };
    asio::dispatch(strand, [&] {
        // The limit, beside a timer of the same limit started at once: the
        // call may end only as late after it as handing on a completion takes.
        asio::co_spawn(
            strand, fetch_turn_credentials(*turn, {1}, {9}),
            [&](std::exception_ptr, TurnFetchResult r) { finish_fetch(limited, r, kLimitedName); });
        auto timer = std::make_shared<asio::steady_timer>(strand, limit);
        timer->async_wait([&, timer](boost::system::error_code) { finish(control, ""); });

        // A cancel at 100 ms.
        asio::co_spawn(
            strand, fetch_turn_credentials(*turn_cancelled, {2}, {9}),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, TurnFetchResult r) {
                finish_fetch(cancelled, r, kCancelledName);
            }));
        auto at_100 = std::make_shared<asio::steady_timer>(strand, 100ms);
        at_100->async_wait([&, at_100](boost::system::error_code) {
            cancel_at = Clock::now();
            cancel.emit(asio::cancellation_type::terminal);
        });
    });

    // A signalling client still resolving its service's name, stopped at 100 ms.
    F5Config f5;
    f5.url = *url::Url::parse(fmt::format("wss://{}:4431/v1/agent/signal", kStoppedName));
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
            finish(stopped, "", kStoppedName);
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
    EXPECT_GE(limited.at - start, limit);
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
    // Each call's lookup ran (its name was asked), and its process ended
    // with the call, not with the answer seconds later.
    for (auto* e : {&limited, &cancelled, &stopped})
        EXPECT_LE(e->lookups.outlived(), kEndedWithItsCall) << e->lookups.said();
    for (const char* label : {"limit", "cancel", "stop"})
        EXPECT_GE(dns.asked(label), 1) << label;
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
        if (!e.host.empty())
            e.lookups.call_ended(e.host);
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
        e.host = url::Url::parse(target)->host_text();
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
        auto [f5, auth] = first_attempt(target, tls_options);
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
    // A name for each, so that each lookup's process is known by it.
    const auto stuck_target = [](std::size_t i) {
        return fmt::format("https://stuck-{}.kesto.test:4432/", i);
    };
    const std::string refused_fetch = "https://127.0.0.1:1/";
    const std::string refused_connect = "wss://127.0.0.1:1/v1/agent/signal";
    const auto refused = [](const Ending& e) {
        return e.kind == NetErrorKind::Transport &&
               e.text.find("onnection refused") != std::string::npos;
    };

    std::array<Ending, 4> stuck, controls;
    for (std::size_t i = 0; i < stuck.size(); ++i)
        fetch(stuck[i], stuck_target(i), kStuckLimit, &controls[i]);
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
        // Its lookup's process ended with it, not when the resolver gives up.
        EXPECT_LE(stuck[i].lookups.outlived(), kEndedWithItsCall) << stuck[i].lookups.said();
        EXPECT_GE(dns.asked(fmt::format("stuck-{}", i)), 1) << i;
    }
    EXPECT_EQ(dns.answered(), dns.answerable());
}

using LookupResult = std::expected<std::vector<asio::ip::address>, base::NameLookupError>;

// A lookup on a strand of its own; `cancel`, when given, ends it.
struct Lookup {
    std::atomic<bool> done{false};
    LookupResult result = std::unexpected(base::NameLookupError{});
    LookupsAtCallEnd lookups;
};
using Strand = asio::strand<asio::io_context::executor_type>;
Strand start_lookup(asio::io_context& io, Lookup& l, std::string host,
                    asio::cancellation_signal* cancel = nullptr) {
    auto strand = asio::make_strand(io);
    asio::dispatch(strand, [&l, strand, host, cancel] {
        auto done = [&l, host](std::exception_ptr, LookupResult r) {
            l.lookups.call_ended(host);
            l.result = std::move(r);
            l.done.store(true);
        };
        if (cancel)
            asio::co_spawn(strand, base::lookup_name(host),
                           asio::bind_cancellation_slot(cancel->slot(), done));
        else
            asio::co_spawn(strand, base::lookup_name(host), done);
    });
    return strand;
}

std::string said(const LookupResult& r) {
    if (r) {
        std::string out;
        for (const auto& a : *r)
            out += a.to_string() + " ";
        return out;
    }
    return r.error().text;
}

// Lookups of a name that is never answered, and a resolver that waits for
// it longer than the test runs.
constexpr const char* kLongResolver = "options timeout:30 attempts:1";

// With every slot held by a stuck lookup, one more fails at once and
// starts no process; once they end, their processes end with them, and a
// name that starts with a dash is looked up as a name (the hosts file
// knows it), not read by getent as an option.
TEST(SlowNameServer, TheThirtyThirdLookupFailsAtOnceAndADashedNameIsNoOption) {
    if (!inside_namespace(kLongResolver))
        return;
    SlowNameServer dns;
    ASSERT_TRUE(dns.bound()) << "127.0.0.1:53 in the namespace";
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::jthread> pool;
    for (int i = 0; i < 2; ++i)
        pool.emplace_back([&io] { io.run(); });

    std::array<Lookup, base::kMaxNameLookups> held;
    std::array<asio::cancellation_signal, base::kMaxNameLookups> cancels;
    std::vector<Strand> strands;
    for (std::size_t i = 0; i < held.size(); ++i)
        strands.push_back(
            start_lookup(io, held[i], fmt::format("stuck-{}.kesto.test", i), &cancels[i]));
    ASSERT_TRUE(wait_for([&] {
        return base::name_lookups_running() == base::kMaxNameLookups &&
               dns.stuck() >= static_cast<int>(base::kMaxNameLookups);
    })) << base::name_lookups_running()
        << " lookups, " << dns.stuck() << " queries held";

    Lookup extra;
    start_lookup(io, extra, kQuickName);
    EXPECT_TRUE(wait_for([&] { return extra.done.load(); }));
    const std::size_t running_after = base::name_lookups_running();
    ASSERT_FALSE(extra.result) << "the 33rd lookup ran: " << said(extra.result);
    EXPECT_EQ(extra.result.error().kind, base::NameLookupErrorKind::Failed);
    EXPECT_EQ(extra.result.error().text, "resoluções de nome demais em curso");
    EXPECT_EQ(dns.asked("quick"), 0) << "the 33rd lookup reached the name server";
    EXPECT_EQ(running_after, base::kMaxNameLookups) << "a held lookup ended first";

    // Each cancel from its call's own strand.
    for (std::size_t i = 0; i < cancels.size(); ++i)
        asio::post(strands[i], [&c = cancels[i]] { c.emit(asio::cancellation_type::terminal); });
    for (auto& l : held)
        EXPECT_TRUE(wait_for([&] { return l.done.load(); }));
    for (auto& l : held) {
        ASSERT_FALSE(l.result);
        EXPECT_EQ(l.result.error().kind, base::NameLookupErrorKind::Cancelled) << said(l.result);
        EXPECT_LE(l.lookups.outlived(), kEndedWithItsCall) << l.lookups.said();
    }
    EXPECT_TRUE(wait_for([] { return base::name_lookups_running() == 0; }))
        << base::name_lookups_running();

    Lookup dashed, quick;
    start_lookup(io, dashed, "-dash.kesto.test");
    start_lookup(io, quick, kQuickName);
    for (const Lookup* l : {&dashed, &quick})
        EXPECT_TRUE(wait_for([l] { return l->done.load(); }));
    guard.reset();
    pool.clear();
    EXPECT_EQ(said(dashed.result), "127.0.0.9 ");
    EXPECT_EQ(said(quick.result), "127.0.0.1 ");
}

// A resolver that gives up after a second. getent says the same for a name
// the server does not know and for a server that never answered; the
// errors do not: each says what is known, with the host and where its name
// came from.
TEST(SlowNameServer, ASilentServerIsToldFromAnUnknownName) {
    if (!inside_namespace("options timeout:1 attempts:1"))
        return;
    SlowNameServer dns;
    ASSERT_TRUE(dns.bound()) << "127.0.0.1:53 in the namespace";
    const auto pki = testsupport::make_test_pki();
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::jthread> pool;
    for (int i = 0; i < 2; ++i)
        pool.emplace_back([&io] { io.run(); });

    Lookup silent, unknown;
    start_lookup(io, silent, "stuck-silent.kesto.test");
    start_lookup(io, unknown, "unknown.kesto.test");

    // The same through a client of the device API's kind, and the
    // signalling client's connect.
    TlsOptions tls_options;
    tls_options.native_roots = false;
    tls_options.extra_roots = {pki.ca_der};
    auto tls = tls_options.client_config();
    ASSERT_TRUE(tls);
    std::array<Ending, 2> fetched;
    const auto fetch = [&](Ending& e, const char* host) {
        HttpsClientSettings settings;
        settings.tls = *tls;
        settings.timeout = 60s;
        settings.source = "servers.agent_api";
        auto client = std::make_shared<HttpsClient>(settings);
        HttpRequest request;
        request.url = *url::Url::parse(fmt::format("https://{}:4433/", host));
        asio::co_spawn(asio::make_strand(io), client->request(std::move(request)),
                       [&e, client](std::exception_ptr, std::expected<HttpResponse, HttpError> r) {
                           e.text = r ? "ok" : r.error().text;
                           e.done.store(true);
                       });
    };
    fetch(fetched[0], "stuck-api.kesto.test");
    fetch(fetched[1], "unknown-api.kesto.test");
    Ending connected;
    auto [f5, auth] =
        first_attempt("wss://stuck-signal.kesto.test:4434/v1/agent/signal", tls_options);
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, f5, auth, strand]() -> asio::awaitable<void> {
            auto client = f5_client_spawn(strand, f5, auth);
            if (!client)
                co_return;
            while (auto event = co_await client->recv()) {
                if (auto* d = std::get_if<F5Disconnect>(&*event); d && d->error) {
                    connected.text = to_text(*d->error);
                    break;
                }
                if (std::holds_alternative<F5Stopped>(*event))
                    break;
            }
            co_await client->shutdown();
            connected.done.store(true);
        },
        asio::detached);

    for (const Lookup* l : {&silent, &unknown})
        EXPECT_TRUE(wait_for([l] { return l->done.load(); }));
    for (const Ending* e : {&fetched[0], &fetched[1], &connected})
        EXPECT_TRUE(wait_for([e] { return e->done.load(); }));
    guard.reset();
    pool.clear();

    std::fprintf(stderr, "silent: %s\nunknown: %s\n%s\n%s\n%s\n", said(silent.result).c_str(),
                 said(unknown.result).c_str(), fetched[0].text.c_str(), fetched[1].text.c_str(),
                 connected.text.c_str());
    const std::string no_answer = "sem resposta do servidor de nomes em ";
    const std::string or_unknown = " s, ou nome desconhecido";
    ASSERT_FALSE(silent.result);
    EXPECT_EQ(silent.result.error().kind, base::NameLookupErrorKind::NotFound);
    EXPECT_TRUE(silent.result.error().text.starts_with(no_answer) &&
                silent.result.error().text.ends_with(or_unknown))
        << said(silent.result);
    ASSERT_FALSE(unknown.result);
    EXPECT_EQ(unknown.result.error().kind, base::NameLookupErrorKind::NotFound);
    EXPECT_EQ(unknown.result.error().text, "nome não encontrado");
    EXPECT_TRUE(fetched[0].text.starts_with(
        "resolução de nome de stuck-api.kesto.test (servers.agent_api): " + no_answer))
        << fetched[0].text;
    EXPECT_EQ(
        fetched[1].text,
        "resolução de nome de unknown-api.kesto.test (servers.agent_api): nome não encontrado");
    EXPECT_TRUE(
        connected.text.starts_with("falha de transporte: resolução de nome de "
                                   "stuck-signal.kesto.test (servers.signaling): " +
                                   no_answer))
        << connected.text;
}

}  // namespace
}  // namespace zel::agent_net
