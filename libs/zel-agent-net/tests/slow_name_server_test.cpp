// A name server that answers after 6 s, the system's own resolver pointed at
// it: the test runs itself again in a user, mount and network namespace of
// its own, where /etc/resolv.conf names a server of the test's on
// 127.0.0.1:53. A call's limit, a cancel and a signalling client's stop each
// end the call long before the answer; the answers that come later must
// write into nothing that ended (ASan and TSan watch that: the pool runs on
// until the late lookups are done).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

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
#include "zel/agent_net/f5_client.hpp"
#include "zel/agent_net/f7_client.hpp"

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerAfter = 6s;
constexpr const char* kInside = "ZEL_SLOW_DNS_INSIDE";
constexpr const char* kName = "slow.kesto.test";

// Answers every query (A: 127.0.0.1; anything else: no records) once it
// has waited kAnswerAfter.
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
    int answered() const { return answered_.load(); }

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
                    pending.push_back({Clock::now() + kAnswerAfter, from,
                                       reply_to(buf, static_cast<std::size_t>(n))});
                }
            }
            while (!pending.empty() && pending.front().due <= Clock::now()) {
                const auto& r = pending.front();
                (void)::sendto(fd_, r.reply.data(), r.reply.size(), 0,
                               reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
                ++answered_;
                pending.pop_front();
            }
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<int> queries_{0}, answered_{0};
    std::jthread thread_;
};

int run_self_inside() {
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
                            self + "\" --gtest_filter=SlowNameServer.*'";
    const int status = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return status;
}

// What a call's end looked like, in the pool's threads' own clock.
struct Ending {
    std::atomic<bool> done{false};
    Clock::time_point at{};
    std::string text;
};

TEST(SlowNameServer, LimitCancelAndStopEachEndTheCallLongBeforeTheAnswer) {
    if (!std::getenv(kInside)) {
        if (zel::test::require_peers(
                {zel::test::missing_program("unshare"), zel::test::missing_program("ip")}) &&
            zel::test::require_conditions({zel::test::missing_user_namespaces()})) {
            EXPECT_EQ(run_self_inside(), 0) << "the run inside the namespace failed";
        }
        return;
    }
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
    asio::dispatch(strand, [&] {
        // The limit, beside a timer of the same limit started at once: the
        // call may end only as late after it as handing on a completion takes.
        asio::co_spawn(
            strand, fetch_turn_credentials(*turn, {1}, {9}),
            [&](std::exception_ptr, TurnFetchResult r) { finish(limited, fetch_text(r)); });
        auto timer = std::make_shared<asio::steady_timer>(strand, f7.timeout);
        timer->async_wait([&, timer](boost::system::error_code) { finish(control, ""); });

        // A cancel at 100 ms.
        asio::co_spawn(
            strand, fetch_turn_credentials(*turn, {2}, {9}),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, TurnFetchResult r) {
                finish(cancelled, fetch_text(r));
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

    const auto until = start + 20s;
    for (const Ending* e : {&limited, &control, &cancelled, &stopped})
        while (!e->done.load() && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
    // The late answers come to calls that ended: the pool runs on until the
    // lookups behind them are done, then stops with nothing left.
    while (dns.answered() < dns.queries() && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    client.reset();
    guard.reset();
    pool.clear();

    ASSERT_TRUE(limited.done && control.done && cancelled.done && stopped.done);
    EXPECT_GE(dns.queries(), 1);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::fprintf(stderr,
                 "limit 2 s: ended %lld ms after start, %lld ms after its control timer; "
                 "cancel landed %lld ms after it; stop took %lld ms\n",
                 static_cast<long long>(ms(limited.at - start)),
                 static_cast<long long>(ms(limited.at - control.at)),
                 static_cast<long long>(ms(cancelled.at - cancel_at)),
                 static_cast<long long>(ms(stopped.at - stop_at)));
    // The limit is reported as a timeout, at the limit: its control timer
    // fires at the same instant, and the call's own timer completes on the
    // same strand right beside it. 100 ms is slack for the strand's queue
    // on a busy machine, far below the answer's 6 s.
    EXPECT_EQ(limited.text, debug_text(NetError::timeout())) << limited.text;
    EXPECT_LE(limited.at - control.at, 100ms);
    // A cancel lands within 100 ms of its moment (its end is posted to the
    // same strand), a stop within the 0.5 s the client has.
    EXPECT_LE(cancelled.at - cancel_at, 100ms) << cancelled.text;
    EXPECT_LE(stopped.at - stop_at, 500ms);
}

}  // namespace
}  // namespace zel::agent_net
