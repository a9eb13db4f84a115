#include "zel/update/update_task.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "eventually.hpp"
#include "log_lines.hpp"
#include "required_peers.hpp"
#include "run_sync.hpp"
#include "small_disk.hpp"
#include "test_control_plane.hpp"
#include "update_fixtures.hpp"
#include "zel/base/log.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/unix_time.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/update/package.hpp"
#include "zel/update/swap.hpp"
#include "zel/update/update_state.hpp"

namespace zel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::present_at;
using testing::run;
using Check = std::expected<bool, std::string>;

constexpr std::string_view kManifestPath = "/v1/agent/update-manifest";
constexpr std::string_view kPackagePath = "/releases/kesto-host-2";

const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

// Waits for `done` with a generous deadline.
bool eventually(const std::function<bool()>& done) {
    return zel::test::eventually(done, 60s, 5ms);
}

using LogLines = zel::test::LogLines;

// The update task on a runtime of its own, with the stop it raises.
class LoopRun {
  public:
    explicit LoopRun(UpdateTask task) {
        task.stop = [this](std::string reason) {
            std::lock_guard lock(m_);
            reason_ = std::move(reason);
        };
        asio::co_spawn(io_, update_loop(std::move(task)), [this](std::exception_ptr) {
            std::lock_guard lock(m_);
            returned_ = true;
        });
        thread_ = std::jthread([this] { io_.run(); });
    }
    ~LoopRun() {
        io_.stop();
        thread_.join();
    }
    std::optional<std::string> reason() const {
        std::lock_guard lock(m_);
        return reason_;
    }
    bool returned() const {
        std::lock_guard lock(m_);
        return returned_;
    }

  private:
    asio::io_context io_;
    mutable std::mutex m_;
    std::optional<std::string> reason_;
    bool returned_ = false;
    std::jthread thread_;
};

// Build 1 at the executable's path; the tests' device API serves release 2,
// signed with the test release key, and its package.
class UpdateTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(old_.exe_dir());
        testing::write_program(old_.exe_path(), "1");
        plane_.enroll_device(device_);
        publish(2);
        plane_.set_file(std::string(kPackagePath), v2_);
    }
    void publish(std::uint64_t seq, bool revoked = false) {
        auto m = testing::manifest_for(seq, base::unix_now() - 10);
        m.artifacts[0] = artifact();
        plane_.set_update_manifest({{testing::signed_manifest(m), revoked}});
    }
    identity::ManifestArtifact artifact() const {
        return testing::artifact_of(v2_, plane_.origin() + std::string(kPackagePath));
    }
    proto::Config config() const { return config_for(plane_.origin()); }
    static proto::Config config_for(const std::string& origin) {
        const auto root = crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{9});
        return proto::parse_config(
                   fmt::format(R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}",)"
                               R"("signaling":"wss://127.0.0.1:9/ws"}},)"
                               R"("trust":{{"authz_root_public_key":"{1}"}}}})",
                               origin, proto::encode_base64url(root.public_key().bytes())))
            .value();
    }
    static std::expected<agent_net::F4Client, std::string> f4(const proto::Config& c) {
        auto settings = agent_net::HttpClientConfig::for_f4(c.servers.agent_api);
        settings.tls = agent_net::TlsOptions{false, {pki().ca_der}};
        auto client = agent_net::F4Client::create(settings);
        if (!client)
            return std::unexpected(agent_net::to_text(client.error()));
        return std::move(*client);
    }
    UpdateCheckNet net() const { return {f4, agent_net::TlsOptions{false, {pki().ca_der}}, 30s}; }
    std::expected<bool, std::string> check(const Updater& u,
                                           const crypto::Ed25519SigningKey* key = nullptr) {
        const auto& k = key ? *key : device_;
        return testsupport::run_sync(
            update_check_once(config(), u, k, identity::kid_of_public_key(k.public_key()), net()));
    }
    UpdateTask task(const Updater& u, bool health_pending) {
        UpdateTask t;
        t.config = config();
        t.updater = std::make_shared<const Updater>(u);
        t.device_key = std::make_shared<const crypto::Ed25519SigningKey>(device_);
        t.device_kid = identity::kid_of_public_key(device_.public_key());
        t.health_pending = health_pending;
        t.timings = {10ms, 10ms, 24h, 30s};
        t.build_f4 = f4;
        t.download_tls = agent_net::TlsOptions{false, {pki().ca_der}};
        return t;
    }
    std::size_t manifests() const { return plane_.count("GET", kManifestPath); }
    std::size_t downloads() const { return plane_.count("GET", kPackagePath); }
    UpdateState state() const { return updater_state(old_).value(); }

    testing::TempDir tmp_;
    Updater old_ = testing::make_updater(tmp_.path());
    Updater new_ = testing::make_updater_for_build(tmp_.path(), 2);
    std::vector<std::uint8_t> v2_ = testing::program("2");
    testsupport::TestControlPlane plane_{pki()};
    crypto::Ed25519SigningKey device_ =
        crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7, 7, 7});
};

// Downloaded, verified, swapped, the stop raised; then the new version
// confirms its health and its own check finds nothing newer.
TEST_F(UpdateTaskTest, AppliesThenTheNewVersionConfirmsItsHealth) {
    LogLines logs;
    {
        LoopRun loop(task(old_, false));
        ASSERT_TRUE(eventually([&] { return loop.returned(); }));
        EXPECT_EQ(loop.reason(), std::optional<std::string>("atualização aplicada; reinício"));
    }
    EXPECT_EQ(run(old_.exe_path()), "2");
    EXPECT_EQ(run(old_.prev_exe_path()), "1");
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 0}));
    EXPECT_EQ(manifests(), 1u);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(logs.count(R"(INFO baixando atualização seq=2 version="0.2.0" mandatory=false)"), 1u)
        << logs.all();
    // Only the manifest request carries the device token.
    for (const auto& r : plane_.server().requests()) {
        if (r.target.starts_with(kPackagePath)) {
            EXPECT_EQ(r.header("authorization"), "");
        }
        if (r.target.starts_with(kManifestPath)) {
            EXPECT_TRUE(r.header("authorization").starts_with("Bearer "));
            EXPECT_EQ(r.target, "/v1/agent/update-manifest?current_version=0.1.0");
        }
    }

    ASSERT_EQ(reconcile_update_state(new_).value(),
              ReconcileOutcome(reconcile::PendingHealth{1, 2}));
    {
        LoopRun loop(task(new_, true));
        ASSERT_TRUE(eventually([&] { return manifests() == 2; }));
        EXPECT_FALSE(loop.reason());
    }
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_FALSE(present_at(old_.prev_exe_path()));
    EXPECT_FALSE(present_at(staging_dir(old_)));
    EXPECT_EQ(logs.count("INFO atualização confirmada saudável"), 1u);
    EXPECT_EQ(logs.count("verificação de atualização"), 0u) << logs.all();
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdateTaskTest, RolledBackReleaseIsNeverFetchedAgain) {
    ASSERT_EQ(check(old_), Check(true));
    for (std::uint32_t k = 1; k <= 3; ++k)
        ASSERT_EQ(reconcile_update_state(new_).value(),
                  ReconcileOutcome(reconcile::PendingHealth{k, 2}));
    ASSERT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    EXPECT_EQ(run(old_.exe_path()), "1");
    EXPECT_EQ(check(old_), Check(false));
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(manifests(), 2u);
}

TEST_F(UpdateTaskTest, FailedChecks) {
    const auto restricted = crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{8});
    plane_.enroll_device(restricted, false);
    auto got = check(old_, &restricted);
    EXPECT_EQ(got, std::unexpected(
                       std::string("escopo do token de dispositivo inadequado para a operação")));
    EXPECT_EQ(manifests(), 0u);

    plane_.set_hook([](const testsupport::TestRequest& r) -> std::optional<testsupport::TestReply> {
        if (r.target.starts_with(kManifestPath))
            return testsupport::TestReply::http(401);
        return std::nullopt;
    });
    EXPECT_EQ(check(old_), std::unexpected(std::string("não autenticado")));
    plane_.set_hook({});

    // A package that fails its digest changes nothing but the mark.
    plane_.set_file(std::string(kPackagePath), testing::program("3"));
    EXPECT_EQ(check(old_),
              std::unexpected(std::string("pacote recusado: SHA-256 diferente do manifesto")));
    EXPECT_EQ(run(old_.exe_path()), "1");
    EXPECT_FALSE(present_at(old_.prev_exe_path()));
    EXPECT_EQ(state().manifest_seq, 2u);
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));

    // A manifest signed by another key changes nothing at all.
    fs::remove(old_.state_path());
    auto m = testing::manifest_for(3, base::unix_now() - 10);
    plane_.set_update_manifest(
        {{identity::sign_update_manifest(
              m, identity::SigningKey::from_seed(std::array<std::uint8_t, 32>{1}))
              .value(),
          false}});
    got = check(old_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("manifesto recusado: ")) << got.error();
    EXPECT_FALSE(present_at(old_.state_path()));
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdateTaskTest, RevokedFlagAloneDownloadsNothing) {
    LogLines logs;
    publish(1, true);
    EXPECT_EQ(check(old_), Check(false));
    EXPECT_EQ(logs.count("WARN versão em execução revogada pelo servidor"), 1u) << logs.all();
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdateTaskTest, StagedPackageIsInstalledWithoutDownload) {
    ASSERT_TRUE(stage_package(old_, artifact(), v2_));
    EXPECT_EQ(check(old_), Check(true));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(run(old_.exe_path()), "2");
}

// A failed health confirmation is logged and the checks go on.
TEST_F(UpdateTaskTest, FailuresAreLoggedAndTheTaskGoesOn) {
    LogLines logs;
    fs::create_directories(old_.update_dir());
    fs::permissions(old_.update_dir(), fs::perms(0700));
    testing::write_text(old_.state_path(), "{");
    LoopRun loop(task(new_, true));
    ASSERT_TRUE(eventually([&] { return logs.count("verificação de atualização: ") == 1; }))
        << logs.all();
    EXPECT_EQ(logs.count("WARN confirmação de saúde: estado: diário ilegível: "), 1u) << logs.all();
    EXPECT_EQ(logs.count("INFO verificação de atualização: estado: diário ilegível: "), 1u);
    EXPECT_FALSE(loop.returned());
    EXPECT_FALSE(loop.reason());
}

// A check refused for want of room fetches nothing and says nothing of a
// download: the refusal is the only line about it, and it names the staging
// folder by its path.
TEST_F(UpdateTaskTest, ACheckRefusedForRoomSaysNoDownload) {
    // Root outside: in the namespace any other account's /tmp shows as
    // another user's, which the data folder's walk refuses before the room.
    if (!zel::test::require_conditions(
            {zel::test::missing_user_namespaces(),
             zel::test::unmet_root("for a /tmp that is root's inside the test's namespace")}))
        return;
    fs::create_directories(tmp_.path() / "data");
    const auto& ca = pki();  // made before the child starts
    auto report = testing::on_small_disk(tmp_.path() / "data", 1u << 20, [&] {
        LogLines logs;
        testsupport::TestControlPlane plane{ca};
        plane.enroll_device(device_);
        auto m = testing::manifest_for(2, base::unix_now() - 10);
        m.artifacts[0] = testing::artifact_of(v2_, plane.origin() + std::string(kPackagePath));
        plane.set_update_manifest({{testing::signed_manifest(m), false}});
        plane.set_file(std::string(kPackagePath), v2_);
        auto got = testsupport::run_sync(
            update_check_once(config_for(plane.origin()), old_, device_,
                              identity::kid_of_public_key(device_.public_key()), net()));
        return fmt::format("{}|downloads {}|said {}", got ? "checked" : got.error(),
                           plane.count("GET", kPackagePath), logs.count("baixando atualização"));
    });
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->starts_with("E/S: " + staging_dir(old_).string() +
                                    ": espaço livre insuficiente para o pacote ("))
        << *report;
    EXPECT_TRUE(report->ends_with("|downloads 0|said 0")) << *report;
    EXPECT_EQ(run(old_.exe_path()), "1");
}

// The executable's folder bind-mounted over itself, on the data folder's own
// disk: one file system through two mounts, where a rename between them gives
// EXDEV before the kernel looks at a read-only flag. Read-only, each of two
// checks is refused, naming that folder, and nothing is fetched; writable,
// the same layout takes the update through a copy.
TEST_F(UpdateTaskTest, AReadOnlyExecutableFolderIsRefusedBeforeAnyDownload) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    const fs::path bin = old_.exe_dir();
    const std::string refused =
        fmt::format("E/S: {}: {}", bin.string(), base::os_error_text(EROFS));
    struct Case {
        const char* name;
        bool read_only;
        std::string said;  // each check's result, then the download lines
        std::size_t downloads;
        std::string at_path;
    };
    const Case cases[] = {
        {"read-only", true, refused + "\n" + refused + "\nsaid 0", 0, "1"},
        {"writable", false, "applied\nsaid 1", 1, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging_dir(old_));
        const std::size_t before = downloads();
        auto report = testing::in_own_mounts([&]() -> std::string {
            if (::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                (c.read_only && ::mount(nullptr, bin.c_str(), nullptr,
                                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                return fmt::format("bind mount: {}", std::strerror(errno));
            const Updater updater = testing::make_updater(tmp_.path());
            LogLines logs;
            std::string out;
            for (int k = 0; k < (c.read_only ? 2 : 1); ++k) {
                auto got = check(updater);
                out += (got ? (*got ? "applied" : "nothing") : got.error()) + "\n";
            }
            return out + fmt::format("said {}", logs.count("baixando atualização"));
        });
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, c.said);
        EXPECT_EQ(downloads() - before, c.downloads);
        EXPECT_EQ(run(old_.exe_path()), c.at_path);
        EXPECT_FALSE(present_at(bin / ".kesto-host.probe"));
    }
}

}  // namespace
}  // namespace zel::update
