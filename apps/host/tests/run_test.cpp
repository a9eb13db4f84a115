// The console host's steps, with the signalling client and Ctrl+C in the
// test's hands, and the binary under a real signal.
#include "run.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "console/console_consent.hpp"
#include "env_guard.hpp"
#include "eventually.hpp"
#include "host_fixture.hpp"
#include "identity.hpp"
#include "lookup_processes.hpp"
#include "peer_checks.hpp"
#include "race_reports.hpp"
#include "required_peers.hpp"
#include "run_sync.hpp"
#include "runtime.hpp"
#include "store/audit_log.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_control_plane.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace net = zel::agent_net;
using namespace std::chrono_literals;

const zel::testsupport::TestPki& pki() {
    static const auto value = zel::testsupport::make_test_pki();
    return value;
}

// A signalling client whose events the test scripts: it ends its stream at
// once, or waits until shut down.
class FakeSignaling final : public core::SignalingPort {
  public:
    explicit FakeSignaling(bool ends) : ends_(ends) {}
    asio::awaitable<std::expected<void, core::PortError>> send(zel::proto::Message) override {
        co_return std::expected<void, core::PortError>{};
    }
    asio::awaitable<std::optional<core::F5Event>> recv() override {
        if (ends_)
            co_return core::F5Event{core::F5Stopped{}};
        if (!closed_) {
            timer_.emplace(co_await asio::this_coro::executor, std::chrono::hours(24));
            (void)co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return std::nullopt;
    }
    void close() {
        closed_ = true;
        if (timer_)
            timer_->cancel();
    }

  private:
    bool ends_;
    bool closed_ = false;
    std::optional<asio::steady_timer> timer_;
};

class RunTest : public testing::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        env_.clear_network();
        env_.set("XDG_DATA_HOME", (root_ / "account").string());
        zel::testsupport::write_text_file(root_ / "ca.pem", pki().ca_pem);
        env_.set("SSL_CERT_FILE", (root_ / "ca.pem").string());
        write_config(R"("policy":{"allow_unattended":true,"consent_timeout_secs":30,)"
                     R"("allowed_permissions":["view","mouse"],"max_renew_supervised_secs":900,)"
                     R"("max_renew_unattended_secs":120},)"
                     R"("network":{"host_ips":["10.77.0.1","::1"],)"
                     R"("ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]},)");
    }
    // The test control plane's API and a signalling port nothing listens on,
    // unless others are named.
    void write_config(std::string_view extra, std::string api = {}, std::string signaling = {}) {
        if (api.empty())
            api = plane_.origin();
        if (signaling.empty())
            signaling =
                fmt::format("wss://127.0.0.1:{}/ws", zel::testsupport::unused_loopback_port());
        write(root_ / "host.json",
              fmt::format(R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}",)"
                          R"("signaling":"{1}"}},{2})"
                          R"("trust":{{"authz_root_public_key":"{3}"}},"data_dir":"{4}"}})",
                          api, signaling, extra,
                          zel::proto::encode_base64url(zel::crypto::Ed25519SigningKey::from_seed(
                                                           std::array<std::uint8_t, 32>{9})
                                                           .public_key()
                                                           .bytes()),
                          data().string()));
    }
    std::filesystem::path data() const { return root_ / "data"; }
    void pair() const {
        const std::array<std::uint8_t, 32> seed{1, 2, 3};
        const auto key = zel::crypto::Ed25519SigningKey::from_seed(seed);
        ASSERT_TRUE(DpapiSecretStore(data()).put("device.key", seed));
        ASSERT_TRUE(save_device_record(
            {"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
             zel::proto::encode_base64url(zel::identity::kid_of_public_key(key.public_key())),
             std::nullopt},
            data()));
    }

    // The mode's ports; `ends`: the signalling stream ends by itself,
    // `ctrl_c`: Ctrl+C comes at once (else never).
    RunPorts ports_for(bool ends, bool ctrl_c) {
        RunPorts ports;
        ports.spawn_signaling =
            [this, ends](asio::any_io_executor executor, net::F5Config config,
                         net::DeviceAuthContext) -> std::expected<SignalingLink, net::NetError> {
            ++spawned_;
            f5_ = config;
            signaling_executor_ = executor;
            auto fake = std::make_shared<FakeSignaling>(ends);
            SignalingLink link;
            link.port = fake;
            link.shutdown = [this, fake]() -> asio::awaitable<void> {
                ++shut_down_;
                fake->close();
                co_return;
            };
            return link;
        };
        ports.interrupt = [ctrl_c]() -> asio::awaitable<void> {
            if (ctrl_c)
                co_return;
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
            (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        ports.on_context = [this](const core::AgentContext& c) { context_ = c; };
        return ports;
    }
    // Runs the mode to its end.
    ModeResult run(bool ends, bool ctrl_c) {
        const CommandLine cl{root_ / "host.json", "run", std::nullopt, true};
        return zel::testsupport::run_sync(run_console_host(cl, ports_for(ends, ctrl_c)));
    }

    zel::testsupport::EnvGuard env_;
    zel::testsupport::TestControlPlane plane_{pki()};
    int spawned_ = 0;
    int shut_down_ = 0;
    std::optional<net::F5Config> f5_;
    std::optional<core::AgentContext> context_;
    std::optional<asio::any_io_executor> signaling_executor_;
};

TEST_F(RunTest, UnpairedFailsBeforeAnyConnection) {
    const auto expected = load_device_identity(data());
    ASSERT_FALSE(expected);
    const auto r = run(false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected.error());
    EXPECT_EQ(spawned_, 0);
    EXPECT_EQ(plane_.server().request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(data() / "audit.log"));
}

TEST_F(RunTest, UnwritableJournalFailsAfterTheSignallingStartedAndDropsIt) {
    pair();
    std::filesystem::create_directories(data() / "audit.log");  // no file can be opened there
    const auto expected = open_audit_log(data());
    ASSERT_FALSE(expected);
    const auto r = run(false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected.error());
    EXPECT_EQ(spawned_, 1);
    EXPECT_EQ(shut_down_, 0);  // dropped, not shut down in order
    EXPECT_FALSE(context_);
}

TEST_F(RunTest, CtrlCEndsWithSuccessAfterAnOrderlyShutdown) {
    pair();
    const auto r = run(false, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(spawned_, 1);
    EXPECT_EQ(shut_down_, 1);
}

TEST_F(RunTest, EndOfSignallingEndsWithItsText) {
    pair();
    const auto r = run(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sinalização encerrada");
    EXPECT_EQ(shut_down_, 1);
}

TEST_F(RunTest, ContextAndSignallingCarryTheConfiguredValues) {
    pair();
    ASSERT_TRUE(run(false, true));
    ASSERT_TRUE(f5_);
    EXPECT_EQ(f5_->url.serialization(),
              fmt::format("wss://127.0.0.1:{}/ws", f5_->url.port().value_or(0)));
    EXPECT_TRUE(f5_->tls.native_roots);
    EXPECT_TRUE(f5_->tls.extra_roots.empty());
    EXPECT_EQ(f5_->connect_timeout, 10s);
    EXPECT_EQ(f5_->ping_interval, 20s);
    EXPECT_EQ(f5_->idle_timeout, 45s);
    EXPECT_EQ(f5_->backoff.base, 500ms);
    EXPECT_EQ(f5_->backoff.max, 60s);
    EXPECT_EQ(f5_->backoff.factor, 2u);
    EXPECT_EQ(f5_->stable_after, 30s);
    EXPECT_EQ(f5_->max_message, 278528u);
    EXPECT_EQ(f5_->protocol_version, 1u);
    EXPECT_TRUE(f5_->reconnect);
    EXPECT_FALSE(f5_->stop_after_session_end);

    ASSERT_TRUE(context_);
    const auto& c = *context_;
    EXPECT_EQ(c.audience, "https://127.0.0.1:" + std::to_string(f5_->url.port().value_or(0)));
    EXPECT_TRUE(c.policy.allow_unattended);
    EXPECT_EQ(c.policy.consent_timeout_secs, 30u);
    EXPECT_EQ(c.policy.allowed_permissions, (std::vector<std::string>{"view", "mouse"}));
    EXPECT_EQ(c.policy.max_renew_supervised_secs, 900u);
    EXPECT_EQ(c.policy.max_renew_unattended_secs, 120u);
    ASSERT_EQ(c.host_ips.size(), 2u);
    ASSERT_EQ(c.ice_servers.size(), 1u);
    EXPECT_EQ(c.ice_servers[0].urls, (std::vector<std::string>{"stun:127.0.0.1:3478"}));
    EXPECT_EQ(c.settings.turn_credential_wait, 3s);
    EXPECT_EQ(c.settings.setup_limit, 180s);
    EXPECT_EQ(c.settings.phase_limit, 60s);
    EXPECT_EQ(c.settings.renew_lead_cap, 120s);
    EXPECT_EQ(c.settings.tick, 250ms);
    EXPECT_FALSE(c.parvel_offer);
    EXPECT_FALSE(c.turn);
    ASSERT_TRUE(c.device);
    EXPECT_EQ(c.device->device_id[1], 1);
    for (const bool set : {bool(c.clock), bool(c.consent), bool(c.media), bool(c.journal),
                           bool(c.marks), bool(c.trust), bool(c.transports)})
        EXPECT_TRUE(set);
    EXPECT_FALSE(c.trust->installed());  // nothing installed before the loop runs
}

// The binary: the INFO line on standard error, then SIGINT or SIGTERM ends
// it with status 0 while it keeps trying to reach a signalling server that
// is not there.
// On the program's runtime the signalling driver is given the pool (as the
// transports are), not the chain of the command and the agent core: a
// handler on a strand made from what it was given runs while another holds
// the command's strand.
TEST_F(RunTest, TheSignallingRunsBesideTheCoresChain) {
    pair();
    auto runtime = Runtime::start(2);
    ASSERT_TRUE(runtime);
    const auto command = asio::make_strand((*runtime)->context());
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ctrl_c = std::make_shared<Bell>((*runtime)->context(), 1);
    auto ports = ports_for(false, false);
    ports.interrupt = [ctrl_c]() -> asio::awaitable<void> {
        (void)co_await ctrl_c->async_receive(asio::as_tuple(asio::use_awaitable));
    };
    const CommandLine cl{root_ / "host.json", "run", std::nullopt, true};
    auto done = asio::co_spawn(command, run_console_host(cl, std::move(ports)), asio::use_future);
    ASSERT_TRUE(zel::test::eventually(
        [&] {
            std::promise<bool> seen;
            auto f = seen.get_future();
            asio::post(command, [&] {
                seen.set_value(context_.has_value() && signaling_executor_.has_value());
            });
            return f.get();
        },
        std::chrono::seconds(90)));
    const auto given = *signaling_executor_;
    std::atomic<bool> beside = false;
    std::promise<bool> held;
    asio::post(command, [&] {
        held.set_value(
            zel::test::eventually([&] { return beside.load(); }, std::chrono::seconds(60)));
    });
    const auto t0 = std::chrono::steady_clock::now();
    asio::post(asio::make_strand(given), [&] { beside = true; });
    EXPECT_TRUE(held.get_future().get()) << "the signalling's chain waited on the command's strand "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count();
    ctrl_c->try_send(boost::system::error_code{});
    const auto r = done.get();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // What holds the runtime's executors goes before it.
    context_.reset();
    signaling_executor_.reset();
}

// A program the test starts with the stop signals at their defaults and its
// standard error in `err`, read as the test asks.
struct ReadChild {
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;

    // `args[0]` is looked up on PATH; `alarm_s` bounds a child left behind.
    static ReadChild start(std::vector<std::string> args, unsigned alarm_s) {
        int err_pipe[2];
        if (::pipe(err_pipe) != 0)
            return {};
        std::vector<std::string> env = testing::program_race_reports().environment();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(alarm_s);
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                ::signal(s, SIG_DFL);
            ::dup2(err_pipe[1], 2);
            ::close(err_pipe[0]);
            for (auto& e : env)
                ::putenv(e.data());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        return {pid, err_pipe[0], {}};
    }
    // Until `text` shows, or the output ends.
    bool read_until(std::string_view text) {
        char buf[4096];
        while (err.find(text) == std::string::npos) {
            const ssize_t n = ::read(err_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            err.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Its end's status.
    int wait() {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        testing::program_race_reports().expect_none();
        return ws;
    }
    // The rest of the output.
    void read_rest() {
        char buf[4096];
        for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;)
            err.append(buf, static_cast<std::size_t>(n));
        ::close(err_fd);
    }
    int finish() {
        read_rest();
        return wait();
    }
};

constexpr std::string_view kRunReady = "Host em execução; Ctrl+C encerra";

TEST_F(RunTest, TheBinaryStopsCleanlyOnCtrlCAndTerm) {
    pair();
    for (const int sig : {SIGINT, SIGTERM}) {
        auto child = ReadChild::start(
            {KESTO_HOST_BIN, "--config", (root_ / "host.json").string(), "run"}, 60);
        ASSERT_GT(child.pid, 0);
        const std::string& err = child.err;
        ASSERT_TRUE(child.read_until(kRunReady)) << err;
        ::kill(child.pid, sig);
        const int ws = child.finish();
        ASSERT_TRUE(WIFEXITED(ws)) << err;
        EXPECT_EQ(WEXITSTATUS(ws), 0) << err;
        EXPECT_EQ(err.find("erro:"), std::string::npos) << err;
    }
}

using kesto::host::test::lookups_of;

// The binary with `args` in a network and mount namespace of its own, whose
// name server (a socket the binary inherits) takes every query and never
// answers, and whose resolver would wait 30 s for it.
ReadChild start_beside_a_silent_name_server(const std::filesystem::path& root,
                                            const std::vector<std::string>& args) {
    zel::testsupport::write_text_file(root / "resolv.conf",
                                      "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    zel::testsupport::write_text_file(root / "nsswitch.conf", "hosts: files dns\n");
    const std::string hold_port_53 =
        "import os, socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', 53))\n"
        "os.set_inheritable(s.fileno(), True)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    const std::string script =
        "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" "
        "/etc/nsswitch.conf"
        " && shift 2 && exec python3 -c \"$@\"";
    std::vector<std::string> command = {"unshare",
                                        "-rnm",
                                        "sh",
                                        "-c",
                                        script,
                                        "sh",
                                        (root / "resolv.conf").string(),
                                        (root / "nsswitch.conf").string(),
                                        hold_port_53,
                                        KESTO_HOST_BIN};
    command.insert(command.end(), args.begin(), args.end());
    return ReadChild::start(command, 120);
}

bool missing_namespace_peers() {
    return !zel::test::require_peers({zel::test::missing_program("unshare"),
                                      zel::test::missing_program("ip"),
                                      zel::test::missing_program("python3")}) ||
           !zel::test::require_conditions({zel::test::missing_user_namespaces()});
}

// Whether `pid` has ended: gone, or a zombie.
bool ended(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

long long ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

// `run` is stopped while its device authentication waits on the lookup of
// the device API's name: it ends at once, and leaves no lookup behind.
TEST_F(RunTest, TheBinaryEndsAtOnceOnCtrlCWhileALookupIsStuck) {
    if (missing_namespace_peers())
        return;
    pair();
    write_config("", "https://stuck.kesto.test:4433", "wss://stuck.kesto.test:4434/ws");
    auto child = start_beside_a_silent_name_server(
        root_, {"--config", (root_ / "host.json").string(), "run"});
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    const std::string& err = child.err;
    ASSERT_TRUE(child.read_until(kRunReady)) << err;
    std::vector<pid_t> stuck;
    EXPECT_TRUE(zel::test::eventually([&] { return !(stuck = lookups_of(pid)).empty(); },
                                      std::chrono::seconds(90)))
        << "no lookup of the device API's name";
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    const int ws = child.wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    child.read_rest();
    std::fprintf(
        stderr, "run ended %lld ms after Ctrl+C with %zu lookup(s) stuck\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        stuck.size());
    ASSERT_TRUE(WIFEXITED(ws)) << err;
    EXPECT_EQ(WEXITSTATUS(ws), 0) << err;
    // The resolver would go on for 30 s: the end waited on none of it. (With
    // two busy loops on each of its cores it ended in 0.6 to 0.73 s.)
    EXPECT_LT(took, 1s) << err;
    for (const pid_t lookup : stuck)
        EXPECT_TRUE(zel::test::eventually([lookup] { return ::kill(lookup, 0) != 0; },
                                          std::chrono::seconds(10)))
            << lookup;
}

// `pair` interrupted while its first request waits on the lookup of the
// device API's name: it ends by the signal, as it would without its
// cleanup, and its lookup's process ends with it instead of running on
// under init until the resolver gives up.
TEST_F(RunTest, AnInterruptedPairEndsItsLookups) {
    if (missing_namespace_peers())
        return;
    write_config("", "https://stuck.kesto.test:4433", "wss://stuck.kesto.test:4434/ws");
    auto child = start_beside_a_silent_name_server(
        root_, {"--config", (root_ / "host.json").string(), "pair"});
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    std::vector<pid_t> stuck;
    EXPECT_TRUE(zel::test::eventually([&] { return !(stuck = lookups_of(pid)).empty(); },
                                      std::chrono::seconds(90)))
        << "no lookup of the device API's name";
    ::kill(pid, SIGINT);
    const int ws = child.finish();
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_TRUE(WIFSIGNALED(ws)) << child.err;
    EXPECT_EQ(WTERMSIG(ws), SIGINT) << child.err;
    ASSERT_FALSE(stuck.empty());
    // Ended before the pairing was: 10 s is slack for a loaded machine, far
    // below the resolver's 30 s.
    for (const pid_t lookup : stuck)
        EXPECT_TRUE(
            zel::test::eventually([lookup] { return ended(lookup); }, std::chrono::seconds(10)))
            << "getent " << lookup << " still runs " << ms_since(interrupted)
            << " ms after the pairing ended";
}

// Console text that the test reads while the port writes it.
class SharedText final : public std::streambuf {
  public:
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(std::string_view what) const {
        return zel::test::eventually([&] { return text().find(what) != std::string::npos; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The console's consent port: an answer typed before the question counts for
// nothing, a stop ends the wait, the end of input refuses.
TEST(ConsoleConsentPort, AnswersStopsAndTypeAhead) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    core::ConsentRequest request;
    request.name = "Ana";
    request.permissions = {"view", "mouse"};
    SharedText shown;
    std::ostream out(&shown);
    ConsoleConsent consent(fds[0], out);

    ASSERT_EQ(::write(fds[1], "s\n", 2), 2);  // typed ahead: discarded
    std::stop_source stop;
    std::optional<std::vector<std::string>> answer;
    std::thread asking([&] { answer = consent.ask(request, stop.get_token()); });
    EXPECT_TRUE(shown.wait_for("Permitir?")) << shown.text();
    stop.request_stop();
    asking.join();
    EXPECT_FALSE(answer);
    EXPECT_NE(shown.text().find("Operador : Ana\n"), std::string::npos);

    shown.clear();
    std::thread answering([&] { answer = consent.ask(request, std::stop_token{}); });
    EXPECT_TRUE(shown.wait_for("Permitir?")) << shown.text();
    ASSERT_EQ(::write(fds[1], "  V \n", 5), 5);
    answering.join();
    EXPECT_EQ(answer, (std::vector<std::string>{"view"}));

    ::close(fds[1]);
    EXPECT_FALSE(consent.ask(request, std::stop_token{}));
    ::close(fds[0]);
}

}  // namespace
}  // namespace kesto::host
