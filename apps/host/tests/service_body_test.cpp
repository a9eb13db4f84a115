// The service body's order and outcomes with its collaborators replaced, the
// bounded shutdown of the service's tasks, and the runtime they run on.
#include "service/service_body.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "host_fixture.hpp"
#include "log_lines.hpp"
#include "lookup_processes.hpp"
#include "paths.hpp"
#include "peer_checks.hpp"
#include "required_peers.hpp"
#include "runtime.hpp"
#include "service/service_tasks.hpp"
#include "zel/base/log.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr auto kPatience = 30s;

zel::crypto::Ed25519SigningKey key_from(std::uint8_t seed) {
    return zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{seed});
}

// Waits with a generous limit for a condition another thread makes true.
bool eventually(const std::function<bool()>& done) {
    return zel::test::eventually(done, kPatience, 5ms);
}

// Completes only when cancelled.
asio::awaitable<void> wait_for_cancel() {
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

using LogCapture = zel::test::LogLines;

// The folder a path names, its last step resolved through the held folder's
// descriptor link ("/proc/self/fd/N/update" names the held folder's update).
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto parent = std::filesystem::canonical(p.parent_path(), ec);
    return ec ? p : parent / p.filename();
}
std::filesystem::path resolved_dir(const std::filesystem::path& p) {
    std::error_code ec;
    auto dir = std::filesystem::canonical(p, ec);
    return ec ? p : dir;
}

class ServiceBodyTest : public testing::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_config(fmt::format(R"("data_dir":"{}",)", data().string()));
        auto runtime = Runtime::start(2);
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
    }
    // The body as the service runs it: on a thread of its own, its tasks on
    // the program's runtime.
    std::expected<void, std::string> run_body(ServiceBodyParts p,
                                              const std::filesystem::path& config) {
        return run_service_body(runtime_->executor(), std::move(p), config);
    }
    void write_config(const std::string& data_dir_member) {
        write(
            root_ / "host.json",
            fmt::format(
                R"({{"servers":{{"agent_api":"https://127.0.0.1:1","auth_api":"https://127.0.0.1:1",)"
                R"("signaling":"wss://127.0.0.1:1/ws"}},{}"video":{{"bitrate_bps":2500000}},)"
                R"("trust":{{"authz_root_public_key":"{}"}}}})",
                data_dir_member, zel::proto::encode_base64url(root_key_.public_key().bytes())));
    }
    std::filesystem::path data() const { return root_ / "data"; }

    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    Strings calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool called(std::string_view call) {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

    // Every collaborator recorded; the agent-core run gives `core_result`
    // at once, or waits to be cancelled when it is none; the helper manager
    // returns at once (a stop from the control manager) unless the core
    // ends by itself, then it waits for the flag.
    ServiceBodyParts parts(std::optional<std::expected<void, std::string>> core_result) {
        ServiceBodyParts p;
        p.wait_control = [this](std::chrono::nanoseconds limit) {
            note(fmt::format("wait {}",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
            return wake_;
        };
        p.run_helpers = [this, waits = core_result.has_value()](
                            zel::hub::ServiceBridge, const std::filesystem::path& exe,
                            std::shared_ptr<const std::atomic<bool>> flag,
                            const std::function<void()>&) {
            note("helpers " + exe.filename().string());
            if (waits) {
                EXPECT_TRUE(eventually([&] { return flag->load() && helpers_may_return_(); }));
            }
        };
        p.journal_path = [this](const std::filesystem::path& dir) {
            journal_dir_ = resolved_dir(dir);  // the folder it names while the body runs
            return dir / "service-state.json";
        };
        p.mark_start =
            [this](const std::filesystem::path&) -> std::expected<StartMarkResult, std::string> {
            note("mark_start");
            return mark_;
        };
        p.mark_clean_stop =
            [this](const std::filesystem::path&) -> std::expected<void, std::string> {
            note("clean_stop");
            return std::unexpected(
                std::string("disco cheio"));  // best effort: never changes the outcome
        };
        p.load_identity = [this](const std::filesystem::path& dir)
            -> std::expected<std::shared_ptr<const core::DeviceIdentity>, std::string> {
            note("identity");
            identity_dir_ = resolved_dir(dir);
            if (!paired_)
                return std::unexpected(
                    std::string("este computador não está pareado (kesto-host pair)"));
            return std::make_shared<const core::DeviceIdentity>(
                core::DeviceIdentity{{}, {}, {}, key_from(3)});
        };
        p.executable_path = [this]() -> std::expected<std::filesystem::path, std::string> {
            return root_ / "bin" / "kesto-host";
        };
        p.release_keys = [this] { return release_keys_; };
        p.core_run =
            [this, core_result](
                zel::proto::Config config, std::shared_ptr<const core::DeviceIdentity>,
                zel::hub::ServiceBridge) -> asio::awaitable<std::expected<void, std::string>> {
            note("core");
            core_video_ = config.video.bitrate_bps;
            if (core_result)
                co_return *core_result;
            co_await wait_for_cancel();
            co_return std::unexpected(std::string("sinalização encerrada"));
        };
        return p;
    }

    zel::crypto::Ed25519SigningKey root_key_ = key_from(9);
    std::vector<zel::update::ReleaseKey> release_keys_;
    StartMarkResult mark_;
    ControlWake wake_ = ControlWake::Other;
    bool paired_ = true;
    std::function<bool()> helpers_may_return_ = [] { return true; };
    std::mutex mutex_;
    Strings calls_;
    std::filesystem::path journal_dir_, identity_dir_;
    std::atomic<std::uint32_t> core_video_{0};
    std::unique_ptr<Runtime> runtime_;
};

struct OutcomeCase {
    const char* what;
    std::optional<std::expected<void, std::string>> core;
    bool update_applied;               // the update task installs a version and stops the service
    std::optional<std::string> error;  // none: success
    bool clean_mark;
};

TEST_F(ServiceBodyTest, TheStopCauseDecidesResultAndCleanMark) {
    const OutcomeCase cases[] = {
        {"stop from the control manager", std::nullopt, false, std::nullopt, true},
        {"signalling ended", std::unexpected(std::string("sinalização encerrada")), false,
         "sinalização encerrada", false},
        {"agent loop returned", std::expected<void, std::string>{}, false,
         "núcleo do agente encerrou", false},
        {"update applied", std::nullopt, true, "atualização aplicada; reinício", true},
        // Only the update task's stop is an update, whatever an error says.
        {"an agent error worded as an update",
         std::unexpected(std::string("atualização aplicada; reinício")), false,
         "atualização aplicada; reinício", false},
    };
    release_keys_ = {key_from(5).public_key()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        auto p = parts(c.core);
        if (c.update_applied) {
            p.update.update_loop = [this](UpdateTaskInputs inputs) -> asio::awaitable<void> {
                note("update");
                inputs.stop->request(StopReason::update_applied());
                co_return;
            };
            // The helper manager leaves on the flag.
            p.run_helpers = [this](zel::hub::ServiceBridge, const std::filesystem::path& exe,
                                   std::shared_ptr<const std::atomic<bool>> flag,
                                   const std::function<void()>&) {
                note("helpers " + exe.filename().string());
                EXPECT_TRUE(eventually([&] { return flag->load(); }));
            };
        }
        const auto result = run_body(std::move(p), root_ / "host.json");
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        const Strings expected =
            c.clean_mark ? Strings{"mark_start", "identity", "helpers kesto-host", "clean_stop"}
                         : Strings{"mark_start", "identity", "helpers kesto-host"};
        auto seen = calls();
        // The tasks run on the runtime's threads: only their presence is ordered.
        std::erase(seen, "core");
        std::erase(seen, "update");
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(called("core"));
        EXPECT_EQ(called("update"), c.update_applied);
    }
    EXPECT_EQ(core_video_.load(), 2500000u);  // the task got the configuration
}

// At a stop the session's task is cancelled while the helper is still
// there, so that the session's end lets go of its keys through it; the
// helper goes after.
TEST_F(ServiceBodyTest, TheSessionEndsBeforeTheHelpersGo) {
    auto p = parts(std::nullopt);
    struct Ended {
        std::function<void()> on_end;
        ~Ended() { on_end(); }
    };
    p.core_run = [this](
                     zel::proto::Config, std::shared_ptr<const core::DeviceIdentity>,
                     zel::hub::ServiceBridge) -> asio::awaitable<std::expected<void, std::string>> {
        Ended ended{[this] { note("core ended"); }};
        note("core");
        co_await wait_for_cancel();
        co_return std::expected<void, std::string>{};
    };
    p.run_helpers = [this](zel::hub::ServiceBridge, const std::filesystem::path&,
                           std::shared_ptr<const std::atomic<bool>>,
                           const std::function<void()>& before_helpers_go) {
        EXPECT_TRUE(eventually([&] { return called("core"); }));
        note("helpers leave");
        before_helpers_go();
        note("helpers go");
    };
    EXPECT_TRUE(run_body(std::move(p), root_ / "host.json"));
    EXPECT_EQ(calls(), (Strings{"mark_start", "identity", "core", "helpers leave", "core ended",
                                "helpers go", "clean_stop"}));
}

// An agent run that throws is a failure like any other: the service stops.
TEST_F(ServiceBodyTest, AnAgentRunThatThrowsStopsTheServiceWithItsText) {
    auto p = parts(std::unexpected(std::string("unused")));
    p.core_run = [](zel::proto::Config, std::shared_ptr<const core::DeviceIdentity>,
                    zel::hub::ServiceBridge) -> asio::awaitable<std::expected<void, std::string>> {
        throw std::runtime_error("estado perdido");
        co_return std::expected<void, std::string>{};
    };
    const auto result = run_body(std::move(p), root_ / "host.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "estado perdido");
    EXPECT_FALSE(called("clean_stop"));
}

TEST_F(ServiceBodyTest, UpdateReasonAfterTheAgentsWinsAndGivesTheCleanMark) {
    std::atomic<bool> update_done{false};
    auto p = parts(std::unexpected(std::string("sinalização encerrada")));
    release_keys_ = {key_from(5).public_key()};
    p.update.reconcile = [](const zel::update::Updater&) -> std::expected<Reconciled, std::string> {
        return Reconciled{};
    };
    p.update.update_loop = [&](UpdateTaskInputs inputs) -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!inputs.stop->raised()) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        inputs.stop->request(StopReason::update_applied());
        update_done = true;
    };
    helpers_may_return_ = [&] { return update_done.load(); };
    const auto result = run_body(std::move(p), root_ / "host.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "atualização aplicada; reinício");
    EXPECT_TRUE(called("clean_stop"));
}

TEST_F(ServiceBodyTest, CrashDelayWaitsOnTheControlQueue) {
    LogCapture log;
    mark_ = StartMarkResult{3, 30s};
    // A stop during the delay: success and the clean mark, nothing started.
    wake_ = ControlWake::Stop;
    auto result = run_body(parts(std::nullopt), root_ / "host.json");
    EXPECT_TRUE(result);
    EXPECT_EQ(calls(), (Strings{"mark_start", "wait 30", "clean_stop"}));
    EXPECT_EQ(log.count("partida após queda; aguardando unclean=3 delay=30s"), 1u);

    // Any other event cuts the delay short and the start goes on.
    calls_.clear();
    wake_ = ControlWake::Other;
    result = run_body(parts(std::nullopt), root_ / "host.json");
    EXPECT_TRUE(result);
    EXPECT_TRUE(called("identity"));
    EXPECT_TRUE(called("clean_stop"));
}

// A disk that cannot take the start mark (full, failing) must not keep the
// service down: the start goes on after one line, and the stop still tries
// its clean mark.
TEST_F(ServiceBodyTest, AStartMarkThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
    LogCapture log;
    auto p = parts(std::nullopt);
    p.mark_start =
        [this](const std::filesystem::path&) -> std::expected<StartMarkResult, std::string> {
        note("mark_start");
        return std::unexpected(std::string("No space left on device (os error 28)"));
    };
    const auto result = run_body(std::move(p), root_ / "host.json");
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(called("identity"));
    EXPECT_TRUE(called("helpers kesto-host"));
    EXPECT_TRUE(called("clean_stop"));
    EXPECT_FALSE(called("wait 0"));
    EXPECT_EQ(log.count("marca de partida não gravada; a partida continua"), 1u);
    EXPECT_EQ(log.count("No space left on device (os error 28)"), 1u);
}

// Files another account may change would steer the service: refused before
// anything is read or written, with the path in the text.
TEST_F(ServiceBodyTest, AConfigurationOrDataFolderOthersMayWriteIsRefused) {
    const auto config = root_ / "host.json";
    struct Case {
        const char* what;
        std::filesystem::path path;
        bool folder;
        unsigned mode;
        std::string error;
    };
    const Case cases[] = {
        {"world-writable configuration", config, false, 0666,
         config.string() + ": gravável por outras contas (modo 0666)"},
        {"group-writable configuration", config, false, 0620,
         config.string() + ": gravável por outras contas (modo 0620)"},
        {"world-writable data folder", data(), true, 0777,
         data().string() + ": gravável por outras contas (modo 0777)"},
        {"group-writable data folder", data(), true, 0770,
         data().string() + ": gravável por outras contas (modo 0770)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        std::filesystem::create_directories(data());
        ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.mode)), 0);
        const auto result = run_body(parts(std::nullopt), config);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(calls().empty());
        ASSERT_EQ(::chmod(c.path.c_str(), c.folder ? 0700 : 0600), 0);
    }
    // Closed again: the service starts.
    calls_.clear();
    EXPECT_TRUE(run_body(parts(std::nullopt), config));
    EXPECT_TRUE(called("identity"));
}

TEST_F(ServiceBodyTest, AConfigurationOrDataFolderOfAnotherAccountIsRefused) {
    if (!zel::test::require_conditions(
            {zel::test::unmet_root("to give files to another account")})) {
        return;
    }
    constexpr uid_t kOther = 4242;
    const auto config = root_ / "host.json";
    std::filesystem::create_directories(data());
    for (const auto& path : {config, data()}) {
        SCOPED_TRACE(path.string());
        calls_.clear();
        ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
        const auto result = run_body(parts(std::nullopt), config);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), path.string() + ": pertence a outra conta (uid 4242)");
        EXPECT_TRUE(calls().empty());
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(run_body(parts(std::nullopt), config));
}

// A folder on the way to the configuration or the data folder that another
// account owns or may write lets that account rename a step under the
// service: refused, with the step in the text. A root-owned sticky folder
// (as /tmp) passes when what lies below it is the service's.
TEST_F(ServiceBodyTest, AFolderAboveThatAnotherAccountMaySteerIsRefused) {
    if (!zel::test::require_conditions(
            {zel::test::unmet_root("to give files to another account")})) {
        return;
    }
    constexpr uid_t kOther = 4242;
    namespace fs = std::filesystem;
    const fs::path theirs = root_ / "home-other";  // another account's folder
    const fs::path shared = root_ / "srv";         // a group-writable tree
    const fs::path sticky = root_ / "tmp";         // as /tmp
    for (const auto& d : {theirs, shared, sticky})
        fs::create_directories(d);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const auto config_in = [&](const fs::path& dir, const fs::path& data_dir) {
        fs::create_directories(dir);
        write_config(fmt::format(R"("data_dir":"{}",)", data_dir.string()));
        fs::rename(root_ / "host.json", dir / "host.json");
        return dir / "host.json";
    };
    struct Case {
        const char* what;
        std::function<fs::path()> make;  // the configuration's path
        std::optional<std::string> error;
    };
    const auto create_first = [&](const fs::path& first, const std::string& tail) {
        return sticky.string() +
               ": gravável por outras contas (modo 1777); o serviço não cria pastas nela: crie "
               "antes " +
               first.string() + " como pasta do serviço (da conta do serviço, modo 0700)" + tail;
    };
    const Case cases[] = {
        {"configuration below another account's folder",
         [&] { return config_in(theirs / "kesto", data()); },
         theirs.string() + ": pertence a outra conta (uid 4242)"},
        {"data folder below a group-writable folder",
         [&] { return config_in(root_ / "etc", shared / "kesto" / "data"); },
         shared.string() + ": gravável por outras contas (modo 0775)"},
        {"data folder by a link to a root-owned 0700 folder below another account's folder",
         [&] {
             const fs::path target = theirs / "owned-by-root";
             fs::create_directories(target);
             fs::permissions(target, fs::perms::owner_all);
             fs::create_directories(root_ / "lnk");
             fs::create_symlink(target, root_ / "lnk" / "data");
             return config_in(root_ / "etc2", root_ / "lnk" / "data");
         },
         theirs.string() + ": pertence a outra conta (uid 4242)"},
        {"configuration by a link another account placed",
         [&] {
             const fs::path c = config_in(root_ / "etc3", data());
             fs::create_directories(root_ / "lnk2");
             fs::create_symlink(c, root_ / "lnk2" / "host.json");
             EXPECT_EQ(::lchown((root_ / "lnk2" / "host.json").c_str(), kOther, kOther), 0);
             return root_ / "lnk2" / "host.json";
         },
         (root_ / "lnk2" / "host.json").string() + ": pertence a outra conta (uid 4242)"},
        {"a step of another account's in a sticky folder",
         [&] {
             const fs::path c = config_in(sticky / "theirs", data());
             EXPECT_EQ(::chown((sticky / "theirs").c_str(), kOther, kOther), 0);
             return c;
         },
         (sticky / "theirs").string() + ": pertence a outra conta (uid 4242)"},
        {"the service's own folder in a sticky folder",
         [&] { return config_in(sticky / "ours", data()); }, std::nullopt},
        // Made nowhere below a sticky folder: the text names what to create.
        {"a data folder to be made in a sticky folder",
         [&] { return config_in(root_ / "etc4", sticky / "kesto"); },
         create_first(sticky / "kesto", "")},
        {"a data folder to be made two steps below a sticky folder",
         [&] { return config_in(root_ / "etc5", sticky / "kesto2" / "data"); },
         create_first(sticky / "kesto2",
                      " para o diretório de dados " + (sticky / "kesto2" / "data").string())},
        {"that folder once the administrator made it",
         [&] {
             fs::create_directories(sticky / "kesto2");
             fs::permissions(sticky / "kesto2", fs::perms::owner_all);
             return config_in(root_ / "etc6", sticky / "kesto2" / "data");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        const fs::path config = c.make();
        const auto result = run_body(parts(std::nullopt), config);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_TRUE(calls().empty());
        } else {
            EXPECT_TRUE(result) << result.error();
            EXPECT_TRUE(called("identity"));
        }
    }
}

// Names swapped in a loop while the service starts (renameat2 with
// RENAME_EXCHANGE, as another account with write access to the folder
// could): every start either refuses what it found or runs on what it
// checked, never the stand-ins, another account's configuration and data
// folder.
TEST_F(ServiceBodyTest, ANameSwappedBetweenTheCheckAndTheUseChangesNothing) {
    if (!zel::test::require_conditions(
            {zel::test::unmet_root("to give files to another account")})) {
        return;
    }
    namespace fs = std::filesystem;
    constexpr uid_t kOther = 4242;
    const fs::path config = root_ / "host.json";
    const fs::path their_config = root_ / "theirs.json";
    const fs::path their_data = root_ / "their-data";
    // Theirs: the same configuration but for the video bitrate and a marker.
    write(their_config, read(config).replace(read(config).find("2500000"), 7, "1111111"));
    fs::create_directories(data());
    fs::create_directories(their_data);
    write(data() / "marker", "ours");
    write(their_data / "marker", "theirs");
    for (const auto& p : {their_config, their_data})
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);

    // The core ends by itself, after it has seen its configuration.
    auto p = parts(std::expected<void, std::string>{});
    std::vector<std::string> markers;
    p.load_identity = [&](const fs::path& dir)
        -> std::expected<std::shared_ptr<const core::DeviceIdentity>, std::string> {
        markers.push_back(read(dir / "marker"));
        return std::make_shared<const core::DeviceIdentity>(
            core::DeviceIdentity{{}, {}, {}, key_from(3)});
    };
    std::atomic<bool> stop{false};
    std::jthread swapper([&] {
        while (!stop) {
            (void)::renameat2(AT_FDCWD, config.c_str(), AT_FDCWD, their_config.c_str(),
                              RENAME_EXCHANGE);
            (void)::renameat2(AT_FDCWD, data().c_str(), AT_FDCWD, their_data.c_str(),
                              RENAME_EXCHANGE);
        }
    });
    // Until enough starts got past the check, whatever the scheduling: on a
    // loaded machine the swapper may win nearly every race, so the bound is
    // time (outlasting a starved minute), not a count of tries.
    std::size_t ran = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ran < 40 && std::chrono::steady_clock::now() < until) {
        core_video_ = 0;
        auto result = run_body(p, config);
        ASSERT_FALSE(result);
        if (result.error().find("pertence a outra conta (uid 4242)") != std::string::npos) {
            ++refused;
            continue;
        }
        ++ran;
        EXPECT_EQ(result.error(), "núcleo do agente encerrou");
        EXPECT_EQ(core_video_.load(), 2500000u);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(ran, 40u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(std::count(markers.begin(), markers.end(), "ours"),
              static_cast<std::ptrdiff_t>(markers.size()));
}

TEST_F(ServiceBodyTest, FailuresBeforeTheManagerEndWithTheirText) {
    // Configuration: nothing else is touched.
    auto result = run_body(parts(std::nullopt), root_ / "missing.json");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("não foi possível ler ")) << result.error();
    EXPECT_TRUE(calls().empty());

    // Not paired: the start mark is already written, no clean mark follows.
    paired_ = false;
    result = run_body(parts(std::nullopt), root_ / "host.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "este computador não está pareado (kesto-host pair)");
    EXPECT_EQ(calls(), (Strings{"mark_start", "identity"}));

    // No executable path: the tasks already started are released.
    paired_ = true;
    calls_.clear();
    auto p = parts(std::nullopt);
    p.executable_path = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("No such file or directory (os error 2)"));
    };
    result = run_body(std::move(p), root_ / "host.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(called("helpers kesto-host"));
}

TEST_F(ServiceBodyTest, ReconciliationOutcomes) {
    release_keys_ = {key_from(5).public_key()};
    const std::filesystem::path config = root_ / "host.json";

    // A rollback ends before the start journal is touched.
    auto p = parts(std::nullopt);
    p.update.reconcile = [](const zel::update::Updater&) -> std::expected<Reconciled, std::string> {
        return Reconciled{Reconciled::Kind::RolledBack, 0, 0};
    };
    auto result = run_body(std::move(p), config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "rollback aplicado; reinício");
    EXPECT_TRUE(calls().empty());

    // A reconciliation error ends with its text.
    p = parts(std::nullopt);
    p.update.reconcile = [](const zel::update::Updater&) -> std::expected<Reconciled, std::string> {
        return std::unexpected(std::string("estado de atualização ilegível"));
    };
    result = run_body(std::move(p), config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "estado de atualização ilegível");

    // A version on probation: one line, and the update task knows.
    LogCapture log;
    std::promise<UpdateTaskInputs> given;
    p = parts(std::nullopt);
    p.update.reconcile =
        [&](const zel::update::Updater& updater) -> std::expected<Reconciled, std::string> {
        EXPECT_EQ(resolved(updater.update_dir()), data() / "update");
        EXPECT_EQ(updater.exe_dir(), root_ / "bin");
        EXPECT_EQ(updater.exe_name(), "kesto-host");
        return Reconciled{Reconciled::Kind::PendingHealth, 7, 2};
    };
    p.update.update_loop = [&](UpdateTaskInputs inputs) -> asio::awaitable<void> {
        given.set_value(inputs);
        co_await wait_for_cancel();
    };
    result = run_body(std::move(p), config);
    EXPECT_TRUE(result);
    EXPECT_EQ(log.count("versão nova em verificação de saúde seq=7 attempt=2"), 1u);
    auto inputs = given.get_future().get();
    EXPECT_TRUE(inputs.health_pending);
    EXPECT_EQ(inputs.device_kid, zel::identity::kid_of_public_key(key_from(3).public_key()));
}

TEST_F(ServiceBodyTest, WithoutAUsableReleaseKeyThereIsNoUpdaterAfterOneLine) {
    const std::vector<std::vector<zel::update::ReleaseKey>> key_sets = {
        {},                         // none pinned
        {key_from(9).public_key()}  // the authorization root itself
    };
    for (const auto& keys : key_sets) {
        LogCapture log;
        release_keys_ = keys;
        auto p = parts(std::nullopt);
        bool reconciled = false, looped = false;
        p.update.reconcile =
            [&](const zel::update::Updater&) -> std::expected<Reconciled, std::string> {
            reconciled = true;
            return Reconciled{};
        };
        p.update.update_loop = [&](UpdateTaskInputs) -> asio::awaitable<void> {
            looped = true;
            co_return;
        };
        EXPECT_TRUE(run_body(std::move(p), root_ / "host.json"));
        EXPECT_EQ(log.count("atualizador desligado: "), 1u);
        EXPECT_FALSE(reconciled);
        EXPECT_FALSE(looped);
    }
}

TEST_F(ServiceBodyTest, AbsentDataDirIsTheDefaultForJournalIdentityAndUpdates) {
    // The default folder is made when missing: under this test's own root.
    ASSERT_EQ(std::getenv("ProgramData"), nullptr);
    ASSERT_EQ(::setenv("ProgramData", root_.c_str(), 1), 0);
    struct Unset {
        ~Unset() { ::unsetenv("ProgramData"); }
    } unset;
    write_config("");
    release_keys_ = {key_from(5).public_key()};
    std::filesystem::path update_dir;
    auto p = parts(std::nullopt);
    p.update.reconcile =
        [&](const zel::update::Updater& updater) -> std::expected<Reconciled, std::string> {
        update_dir = resolved(updater.update_dir());
        return Reconciled{};
    };
    EXPECT_TRUE(run_body(std::move(p), root_ / "host.json"));
    EXPECT_EQ(journal_dir_, default_data_dir());
    EXPECT_EQ(identity_dir_, default_data_dir());
    EXPECT_EQ(update_dir, default_data_dir() / "update");
}

constexpr const char* kInsideSilentNamespace = "KESTO_SERVICE_TEST_SILENT_DNS";

// Outside: runs this test again in a user, mount and network namespace of
// its own whose resolver asks 127.0.0.1:53 and waits 30 s for an answer,
// and says false. Inside: true.
bool inside_a_namespace_without_answers(const std::filesystem::path& dir) {
    if (std::getenv(kInsideSilentNamespace))
        return true;
    if (!zel::test::require_peers(
            {zel::test::missing_program("unshare"), zel::test::missing_program("ip")}) ||
        !zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return false;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string cmd = fmt::format(
        "{}=1 unshare -rnm sh -c 'ip link set lo up && mount --bind {} /etc/resolv.conf && mount "
        "--bind {} /etc/nsswitch.conf && exec \"{}\" --gtest_filter={}.{}'",
        kInsideSilentNamespace, (dir / "resolv.conf").string(), (dir / "nsswitch.conf").string(),
        std::filesystem::read_symlink("/proc/self/exe").string(), test->test_suite_name(),
        test->name());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run inside the namespace failed";
    return false;
}

// A stop from the control manager while the service's own agent run waits
// on lookups that no server answers (the device API's and the key-list
// service's names): the body ends within its bound for the tasks, and the
// lookups' processes end with it instead of running on until the resolver
// gives up 30 s later.
TEST_F(ServiceBodyTest, AStopWhileALookupIsStuckEndsTheLookupsProcesses) {
    if (!inside_a_namespace_without_answers(root_ / "namespace"))
        return;
    // Takes every query and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "127.0.0.1:53";
    write(
        root_ / "host.json",
        fmt::format(R"({{"servers":{{"agent_api":"https://stuck.kesto.test:4433",)"
                    R"("auth_api":"https://stuck-keys.kesto.test:4433",)"
                    R"("signaling":"wss://stuck.kesto.test:4434/ws"}},"data_dir":"{}",)"
                    R"("trust":{{"authz_root_public_key":"{}"}}}})",
                    data().string(), zel::proto::encode_base64url(root_key_.public_key().bytes())));
    auto p = parts(std::nullopt);
    p.core_run = {};           // the service's own agent run
    std::vector<int> lookups;  // pidfds of the processes running at the stop
    std::chrono::steady_clock::time_point stopped;
    p.run_helpers = [&](zel::hub::ServiceBridge, const std::filesystem::path&,
                        std::shared_ptr<const std::atomic<bool>>, const std::function<void()>&) {
        std::vector<pid_t> running;
        EXPECT_TRUE(zel::test::eventually(
            [&] { return !(running = kesto::host::test::lookups_of(::getpid())).empty(); }, 90s,
            5ms))
            << "no lookup started";
        for (const pid_t pid : running)
            if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0)
                lookups.push_back(fd);
        stopped = std::chrono::steady_clock::now();
    };
    const auto result = run_body(std::move(p), root_ / "host.json");
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(result) << result.error();
    // Cancelled, not abandoned at the bound.
    EXPECT_LT(ended - stopped, kTasksShutdownBound);
    ASSERT_FALSE(lookups.empty());
    for (const int fd : lookups) {
        pollfd gone{fd, POLLIN, 0};
        // A long wait, judged against the bound: one left to run would end
        // when the resolver gives up.
        EXPECT_EQ(::poll(&gone, 1, 90'000), 1);
        const auto after = std::chrono::steady_clock::now() - ended;
        EXPECT_LE(after, 1s) << "a lookup's process ended "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
                             << " ms after the service body";
        ::close(fd);
    }
    ::close(silent);
}

TEST(CaptureSettings, AreTheCompactVideoJson) {
    zel::proto::Video video;
    video.bitrate_bps = 2500000;
    video.max_fps = 12.5f;
    video.monitor = 1;
    const auto bytes = capture_settings(video);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"({"bitrate_bps":2500000,"max_fps":12.5,"monitor":1})");
}

// A task that ignores the cancellation is abandoned at the bound and ends
// later on the runtime, after its group is gone, at its next wait.
TEST(ServiceTasks, ShutdownCancelsTasksAndAbandonsOnesThatIgnoreIt) {
    auto runtime = Runtime::start(2);
    ASSERT_TRUE(runtime) << runtime.error();
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stuck_started{false};
    std::atomic<bool> stuck_saw_cancel{false};
    std::atomic<bool> stuck_ended{false};
    {
        ServiceTasks tasks((*runtime)->executor());
        tasks.spawn([&]() -> asio::awaitable<void> {
            co_await wait_for_cancel();
            cancelled = true;
        });
        // A wait that no cancellation reaches, like a call stuck in the network.
        tasks.spawn([&]() -> asio::awaitable<void> {
            asio::steady_timer stuck(co_await asio::this_coro::executor, 2s);
            asio::cancellation_signal unrelated;
            stuck_started = true;
            (void)co_await stuck.async_wait(asio::bind_cancellation_slot(
                unrelated.slot(), asio::as_tuple(asio::use_awaitable)));
            stuck_saw_cancel = (co_await asio::this_coro::cancellation_state).cancelled() !=
                               asio::cancellation_type::none;
            stuck_ended = true;
        });
        ASSERT_TRUE(eventually([&] { return stuck_started.load(); }));
        EXPECT_EQ(tasks.shutdown(100ms), 1u);
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(stuck_ended);
    }
    EXPECT_TRUE(eventually([&] { return stuck_ended.load(); }));
    EXPECT_TRUE(stuck_saw_cancel);
}

// A task that dies of an exception leaves a line; the exception that a
// cancelled task leaves by is its way out, not a fault.
TEST(ServiceTasks, ATaskThatThrowsIsLoggedButNotItsCancellation) {
    LogCapture log;
    auto runtime = Runtime::start(2);
    ASSERT_TRUE(runtime) << runtime.error();
    ServiceTasks tasks((*runtime)->executor());
    std::atomic<bool> waiting{false};
    tasks.spawn([]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("estado corrompido");
    });
    tasks.spawn([&]() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, 24h);
        waiting = true;
        co_await never.async_wait(asio::use_awaitable);  // throws once cancelled
    });
    ASSERT_TRUE(
        eventually([&] { return waiting.load() && log.count("terminou com exceção") == 1; }));
    EXPECT_EQ(tasks.shutdown(kPatience), 0u);
    EXPECT_EQ(log.count("ERROR tarefa do serviço terminou com exceção: estado corrompido"), 1u);
    EXPECT_EQ(log.count("terminou com exceção"), 1u);
}

// What escapes a handler is logged, escaped, and the thread goes back to
// the pool instead of ending the process.
TEST(Runtime, AHandlerThatThrowsIsLoggedAndThePoolGoesOn) {
    LogCapture log;
    auto runtime = Runtime::start(1);
    ASSERT_TRUE(runtime) << runtime.error();
    asio::post((*runtime)->context(), [] { throw std::runtime_error("falhou\nlinha forjada"); });
    asio::post((*runtime)->context(), [] { throw 42; });
    std::promise<void> served;
    asio::post((*runtime)->context(), [&] { served.set_value(); });
    ASSERT_EQ(served.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(log.count("ERROR tarefa do runtime terminou com exceção: falhou\\nlinha forjada"),
              1u);
    EXPECT_EQ(log.count("ERROR tarefa do runtime terminou com exceção: exceção desconhecida"), 1u);
}

}  // namespace
}  // namespace kesto::host
