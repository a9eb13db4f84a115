// `kesto-host service run` updates itself end to end. Two test builds of the
// program (release 1 and 2, trusting the tests' release key, waits of
// seconds) stand in for two releases; a supervisor of the test's own stands
// in for systemd: it holds the notify socket and starts the program at the
// executable's path again after it exits. The tests' device API serves the
// signed manifest of release 2 and its package over HTTPS on 127.0.0.1.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "eventually.hpp"
#include "required_peers.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_control_plane.hpp"
#include "update_fixtures.hpp"
#include "zel/base/hex.hpp"
#include "zel/base/unix_time.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/platform/fakes/notify_socket.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/update/update_state.hpp"

namespace kesto::host {
namespace {

namespace fs = std::filesystem;
namespace update = zel::update;
using namespace std::chrono_literals;
using update::testing::present_at;

constexpr std::string_view kPackagePath = "/releases/kesto-host-2";
constexpr const char* kV1 = KESTO_HOST_UPDATE_SEQ1;
constexpr const char* kV2 = KESTO_HOST_UPDATE_SEQ2;
constexpr auto kLimit = 60s;
// The package is an ASan build of the whole program (hundreds of MiB).
constexpr auto kDownloadLimit = 240s;

// Whole-file reads in one go: the programs weigh hundreds of MiB.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> out(in ? fs::file_size(p) : 0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

// Whether the file at `p` holds the program at `build`.
bool holds(const fs::path& p, const char* build) {
    std::error_code ec;
    if (fs::file_size(p, ec) != fs::file_size(build) || ec)
        return false;
    std::ifstream a(p, std::ios::binary), b(build, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() ||
            std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a.gcount())) != 0)
            return false;
    }
    return true;
}

// One start of the program at the path, its output appended to one log.
class Start {
  public:
    Start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<std::string> owned = args;
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& a : owned)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Start() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait_for(kLimit);
        }
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    // The exit status (128 + signal when killed), or none within `limit`.
    std::optional<int> wait_for(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(5ms);
        }
        return status_;
    }
    void stop() { ::kill(pid_, SIGTERM); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class ServiceSelfUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.clear_network();
        env_.set("SSL_CERT_FILE", (root() / "ca.pem").string());
        // The device key is protected for this account, as `pair` leaves it.
        env_.set("XDG_DATA_HOME", (root() / "account").string());
        ASSERT_TRUE(notify_.ready());
        zel::testsupport::write_text_file(root() / "ca.pem", pki_.ca_pem);

        fs::create_directories(exe().parent_path());
        fs::copy_file(kV1, exe());
        fs::permissions(exe(), fs::perms(0755));

        const std::array<std::uint8_t, 32> seed{7, 7, 7};
        const auto device = zel::crypto::Ed25519SigningKey::from_seed(seed);
        plane_.enroll_device(device);
        ASSERT_TRUE(DpapiSecretStore(data()).put("device.key", seed));
        ASSERT_TRUE(save_device_record(
            {"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
             zel::proto::encode_base64url(zel::identity::kid_of_public_key(device.public_key())),
             std::string("Acme Ltda")},
            data()));

        auto m = update::testing::manifest_for(2, zel::base::unix_now() - 10);
        auto v2 = file_bytes(kV2);
        artifact_ = update::testing::artifact_of(v2, plane_.origin() + std::string(kPackagePath));
        m.artifacts[0] = artifact_;
        plane_.set_update_manifest({{update::testing::signed_manifest(m), false}});
        plane_.set_file(std::string(kPackagePath), std::move(v2));

        // Signalling goes nowhere: the agent stays offline and keeps trying,
        // which the update task does not mind.
        update::testing::write_text(
            config(),
            fmt::format(
                R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}","signaling":"wss://127.0.0.1:{1}/ws"}},)"
                R"("trust":{{"authz_root_public_key":"{2}"}},"data_dir":"{3}"}})",
                plane_.origin(), zel::testsupport::unused_loopback_port(),
                zel::proto::encode_base64url(plane_.authz_root_public_key().bytes()),
                data().string()));
    }

    fs::path root() const { return tmp_.path(); }
    fs::path exe() const { return root() / "bin" / "kesto-host"; }
    fs::path config() const { return root() / "host.json"; }
    fs::path data() const { return root() / "data"; }
    fs::path log() const { return root() / "service.log"; }
    std::string out() const { return update::testing::read_text(log()); }
    update::UpdateState state() const {
        return update::load_update_state(data() / "update").value();
    }
    std::size_t manifests() const { return plane_.count("GET", "/v1/agent/update-manifest"); }
    std::size_t downloads() const { return plane_.count("GET", kPackagePath); }

    // The notify socket holds what this start reports, nothing older.
    std::unique_ptr<Start> start() {
        while (notify_.next(0ms)) {
        }
        return std::make_unique<Start>(
            exe(), std::vector<std::string>{"--config", config().string(), "service", "run"},
            log());
    }
    // Counts the log's lines holding `part`.
    std::size_t lines(std::string_view part) const {
        const std::string text = out();
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) const {
        return zel::test::eventually(done, limit, 10ms);
    }
    // The service told its manager it runs.
    bool ready() {
        for (;;) {
            auto message = notify_.next(kLimit);
            if (!message)
                return false;
            if (message->find("READY=1") != std::string::npos)
                return true;
        }
    }
    // A stop by the service manager: a clean end.
    void stop(Start& s) {
        s.stop();
        EXPECT_EQ(s.wait_for(kLimit), 0) << out();
    }
    // Release 2 as a verified download of an earlier check would have left it.
    void stage_release_2() {
        const auto staging = data() / "update" / "staging";
        fs::create_directories(staging);
        fs::permissions(data() / "update", fs::perms::owner_all);
        fs::permissions(staging, fs::perms::owner_all);
        const auto pkg = staging / (zel::base::hex_text(artifact_.sha256) + ".pkg");
        fs::copy_file(kV2, pkg);
        fs::permissions(pkg, fs::perms::owner_all);
    }
    // Release 1 checks, fetches (`downloads` packages), swaps and ends so
    // that it is restarted.
    void first_start_applies_release_2(std::size_t downloads_made) {
        auto s = start();
        EXPECT_NE(s->wait_for(kDownloadLimit).value_or(0), 0) << out();
        EXPECT_EQ(lines("serviço encerrado com erro: atualização aplicada; reinício"), 1u) << out();
        EXPECT_EQ(downloads(), downloads_made);
        EXPECT_TRUE(holds(exe(), kV2));
        EXPECT_TRUE(holds(exe().string() + ".prev", kV1));
    }

    update::testing::TempDir tmp_;
    zel::testsupport::EnvGuard env_;
    zel::platform::fakes::NotifySocket notify_;
    zel::testsupport::TestPki pki_ = zel::testsupport::make_test_pki();
    zel::testsupport::TestControlPlane plane_{pki_};
    zel::identity::ManifestArtifact artifact_;
};

TEST_F(ServiceSelfUpdate, AppliesAReleaseAndTheNewVersionConfirmsItsHealth) {
    first_start_applies_release_2(1);

    // Restarted on the failure, release 2 runs on probation, confirms its
    // health and then finds itself up to date.
    auto s = start();
    ASSERT_TRUE(eventually([&] {
        return manifests() == 2 && lines("atualização confirmada saudável") == 1;
    })) << out();
    stop(*s);
    EXPECT_EQ(lines("versão nova em verificação de saúde seq=2 attempt=1"), 1u) << out();
    EXPECT_TRUE(holds(exe(), kV2));
    EXPECT_EQ(state().phase, update::Phase(update::phase::Idle{}));
    EXPECT_EQ(state().manifest_seq, 2u);
    EXPECT_FALSE(present_at(exe().string() + ".prev"));
    EXPECT_FALSE(present_at(data() / "update" / "staging"));
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(ServiceSelfUpdate, ThreeUnconfirmedStartsRollBackAndTheReleaseIsNotFetchedAgain) {
    // Fetched once is enough: this one takes the staged package.
    stage_release_2();
    first_start_applies_release_2(0);

    // Release 2 is stopped three times before its health wait ends.
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        auto s = start();
        ASSERT_TRUE(ready()) << out();
        stop(*s);
    }
    EXPECT_EQ(lines("versão nova em verificação de saúde seq=2 attempt="), 3u) << out();
    EXPECT_EQ(lines("atualização confirmada saudável"), 0u) << out();

    // The fourth start puts release 1 back and ends to be restarted.
    {
        auto s = start();
        EXPECT_NE(s->wait_for(kLimit).value_or(0), 0) << out();
    }
    EXPECT_EQ(lines("atualização desfeita (saúde não confirmada) seq=2"), 1u) << out();
    EXPECT_EQ(lines("serviço encerrado com erro: rollback aplicado; reinício"), 1u) << out();
    EXPECT_TRUE(holds(exe(), kV1));
    EXPECT_TRUE(holds(exe().string() + ".failed", kV2));

    // Release 1 runs again; its check finds release 2 failed.
    auto s = start();
    ASSERT_TRUE(eventually([&] { return manifests() == 2; })) << out();
    EXPECT_TRUE(ready()) << out();
    stop(*s);
    EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
    EXPECT_EQ(state().phase, update::Phase(update::phase::Idle{}));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(holds(exe(), kV1));
}

// At the moment of the swap (the old executable's second name appears, seen
// with inotify on the executable's folder) the data folder's name is swapped
// for another account's folder that holds a script under the package's name
// and digest. That account itself cannot do it in a folder the service
// trusts; the test then does it as root, the worst case. The service
// installs what it verified, from what it holds open: the executable's path
// holds release 2, owned by root, at every rename and after, and the next
// start refuses the other account's folder now at the name.
TEST_F(ServiceSelfUpdate, ADataFolderSwappedAtTheSwapChangesNothingInstalled) {
    if (!zel::test::require_conditions(
            {zel::test::unmet_root("to give files to another account")})) {
        return;
    }
    constexpr uid_t kOther = 4242;
    stage_release_2();
    const fs::path theirs = root() / "their-data";
    const fs::path their_staging = theirs / "update" / "staging";
    fs::create_directories(their_staging);
    update::testing::write_text(their_staging / (zel::base::hex_text(artifact_.sha256) + ".pkg"),
                                "#!/bin/sh\necho theirs\n");
    for (const auto& entry : fs::recursive_directory_iterator(theirs))
        ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, exe().parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<bool> swapped{false};
    std::atomic<int> their_attempt{-1};  // errno of the other account's try
    std::atomic<int> not_roots{0};       // a file at the executable's path not root's
    std::jthread watcher([&](std::stop_token stop) {
        alignas(inotify_event) char buf[4096];
        while (!stop.stop_requested()) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                if (name == exe().filename().string()) {
                    struct stat st {};
                    if (::lstat(exe().c_str(), &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode))
                        ++not_roots;
                }
                if (name != exe().filename().string() + ".prev" || swapped)
                    continue;
                // The other account first: its own rights.
                const pid_t child = ::fork();
                if (child == 0) {
                    if (::setresgid(kOther, kOther, kOther) != 0 ||
                        ::setresuid(kOther, kOther, kOther) != 0)
                        ::_exit(255);
                    const int r = ::renameat2(AT_FDCWD, data().c_str(), AT_FDCWD, theirs.c_str(),
                                              RENAME_EXCHANGE);
                    ::_exit(r == 0 ? 0 : errno);
                }
                int status = 0;
                ::waitpid(child, &status, 0);
                their_attempt = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                // Then the worst case.
                swapped = ::renameat2(AT_FDCWD, data().c_str(), AT_FDCWD, theirs.c_str(),
                                      RENAME_EXCHANGE) == 0;
            }
        }
    });
    {
        auto s = start();
        EXPECT_NE(s->wait_for(kDownloadLimit).value_or(0), 0) << out();
    }
    watcher.request_stop();
    watcher.join();
    ::close(watch);
    EXPECT_TRUE(swapped) << out();
    EXPECT_EQ(their_attempt, EACCES);
    EXPECT_EQ(lines("serviço encerrado com erro: atualização aplicada; reinício"), 1u) << out();
    EXPECT_TRUE(holds(exe(), kV2));
    struct stat st {};
    ASSERT_EQ(::lstat(exe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(not_roots, 0);
    // The swap's record went to the folder the service held, not to theirs.
    EXPECT_EQ(update::load_update_state(theirs / "update").value().phase,
              update::Phase(update::phase::PendingHealth{2, 1, 0}));

    // Release 2 starts and refuses the other account's folder at the name.
    auto s = start();
    EXPECT_NE(s->wait_for(kLimit).value_or(0), 0) << out();
    EXPECT_EQ(lines("serviço encerrado com erro: " + data().string() +
                    ": pertence a outra conta (uid 4242)"),
              1u)
        << out();
    EXPECT_TRUE(holds(exe(), kV2));
}

// The executable in a root-owned folder that everyone may write into (1777),
// where another account has planted a script under the name the install
// writes (".kesto-host.new") and at ".prev", where a rollback would look:
// the executable's folder is judged as the data folder is, so the service
// runs on without updates, says so naming the folder, fetches nothing, and
// writes or runs nothing of that account's.
TEST_F(ServiceSelfUpdate, AnExecutableInAFolderOthersMayWriteIntoIsNeverUpdated) {
    if (!zel::test::require_conditions({zel::test::unmet_root("to act as another account")})) {
        return;
    }
    constexpr uid_t kOther = 4242;
    const fs::path bin = exe().parent_path();
    fs::permissions(bin, fs::perms(01777));
    const fs::path ran = root() / "ran";
    fs::permissions(root(), fs::perms(0755));  // the other account reaches the folder
    const std::string script = "#!/bin/sh\ntouch '" + ran.string() + "'\necho theirs\n";
    const fs::path planted_new = bin / ".kesto-host.new";
    const fs::path planted_prev = bin / "kesto-host.prev";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(2);
        for (const auto& p : {planted_new, planted_prev}) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
            if (fd < 0 ||
                ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
                ::_exit(3);
            ::fchmod(fd, 0777);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto s = start();
    ASSERT_TRUE(ready()) << out();
    ASSERT_TRUE(eventually([&] {
        return lines("atualizador desligado: " + bin.string() +
                     ": gravável por outras contas (modo 1777)") == 1;
    })) << out();
    // Longer than the first check's wait: no check runs.
    std::this_thread::sleep_for(3s);
    stop(*s);
    EXPECT_EQ(manifests(), 0u);
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(holds(exe(), kV1));
    for (const auto& p : {planted_new, planted_prev}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, kOther);
        EXPECT_EQ(update::testing::read_text(p), script);
    }
    EXPECT_FALSE(present_at(ran));
    EXPECT_FALSE(present_at(data() / "update" / "update-state.json"));
}

// The same service with its data folder on a disk too small for the
// package: a tmpfs the test mounts in a user and mount namespace of its own.
// The test runs itself again inside `unshare -rm`; the copy inside does the
// work, the one outside only judges its exit.
constexpr const char* kInsideNamespace = "KESTO_TEST_INSIDE_NAMESPACE";

class ServiceSelfUpdateOnASmallDisk : public ServiceSelfUpdate {
  protected:
    void SetUp() override {
        if (std::getenv(kInsideNamespace) == nullptr)
            return;
        fs::create_directories(data());
        // Half the package: every small file fits, the package does not.
        ASSERT_TRUE(size_disk(fs::file_size(kV2) / 2, 0)) << std::strerror(errno);
        ServiceSelfUpdate::SetUp();
    }
    bool size_disk(std::uintmax_t bytes, unsigned long flags) {
        const std::string options = fmt::format("size={},mode=0700", bytes);
        return ::mount("tmpfs", data().c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
    }
    bool inside() const { return std::getenv(kInsideNamespace) != nullptr; }
    // This test again, inside a user and mount namespace; its exit status.
    static int run_inside_namespace() {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return -1;
        self[n] = '\0';
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter =
            fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kInsideNamespace, "1", 1);
            ::unsetenv("GTEST_OUTPUT");
            ::execlp("unshare", "unshare", "-rm", "--", self, filter.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::size_t staged_files() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(data() / "update" / "staging", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
};

TEST_F(ServiceSelfUpdateOnASmallDisk, AFullDiskNeverKeepsTheServiceDownAndTheNextCheckApplies) {
    if (!inside()) {
        // Root outside: in the namespace any other account's /tmp shows as
        // another user's, and the service refuses its data folder below it.
        if (!zel::test::require_peers({zel::test::missing_program("unshare")}) ||
            !zel::test::require_conditions(
                {zel::test::missing_user_namespaces(),
                 zel::test::unmet_root("for a /tmp that is root's inside the test's namespace")}))
            return;
        EXPECT_EQ(run_inside_namespace(), 0)
            << "the run inside its namespace failed (its output is above)";
        return;
    }
    const std::string check_failed = "verificação de atualização: ";
    // Release 1 finds release 2 but no room for it: nothing is fetched,
    // nothing is left on the disk, and the service runs on.
    {
        auto s = start();
        ASSERT_TRUE(ready()) << out();
        // A build that still fetches takes the download's time to fail.
        ASSERT_TRUE(eventually([&] { return lines(check_failed) == 1; }, kDownloadLimit)) << out();
        // Named as the configuration names the folder, and with no word of
        // a download that never happened.
        EXPECT_EQ(lines(check_failed + "E/S: " + (data() / "update" / "staging").string() +
                        ": espaço livre insuficiente para o pacote"),
                  1u)
            << out();
        EXPECT_EQ(lines("/proc/self/fd/"), 0u) << out();
        EXPECT_EQ(lines("baixando atualização"), 0u) << out();
        EXPECT_EQ(staged_files(), 0u);
        stop(*s);
    }
    // The next start on the same disk starts at once: its start mark is
    // written, it counts no unclean end and waits no crash delay.
    {
        auto s = start();
        ASSERT_TRUE(ready()) << out();
        ASSERT_TRUE(eventually([&] { return lines(check_failed) == 2; })) << out();
        stop(*s);
    }
    EXPECT_EQ(lines("partida após queda"), 0u) << out();
    EXPECT_EQ(lines("marca de partida não gravada"), 0u) << out();
    EXPECT_EQ(update::testing::read_text(data() / "service-state.json"),
              R"({"running":false,"starts":2,"unclean":0})");
    EXPECT_EQ(downloads(), 0u);

    // Room again: the next check fetches release 2 once and applies it.
    ASSERT_TRUE(size_disk(2 * fs::file_size(kV2) + (64u << 20), MS_REMOUNT))
        << std::strerror(errno);
    first_start_applies_release_2(1);
    EXPECT_EQ(state().phase, update::Phase(update::phase::PendingHealth{2, 1, 0}));
    // And release 2 starts on it.
    auto s = start();
    ASSERT_TRUE(ready()) << out();
    stop(*s);
    EXPECT_EQ(lines("versão nova em verificação de saúde seq=2 attempt=1"), 1u) << out();
}

}  // namespace
}  // namespace kesto::host
