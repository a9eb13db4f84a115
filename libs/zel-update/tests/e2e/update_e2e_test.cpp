// Real self-updates end to end: a probe program built with build seq 1 runs
// from the executable's path under a supervisor that restarts it on a
// non-zero exit; the tests' device API serves a signed manifest of release 2
// and its package over HTTPS on 127.0.0.1, trusted through the system roots
// (SSL_CERT_FILE). The executable and the package are launchers of the
// seq-1 and the seq-2 build (the builds themselves weigh tens of MiB).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "env_guard.hpp"
#include "eventually.hpp"
#include "test_control_plane.hpp"
#include "update_fixtures.hpp"
#include "zel/base/unix_time.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/update/update_state.hpp"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::present_at;

constexpr std::string_view kPackagePath = "/releases/kesto-host-2";

const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    const std::string text = testing::read_text(p);
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> launcher(const char* build) {
    return testing::bytes_of(fmt::format("#!/bin/sh\nexec '{}' \"$0\" \"$@\"\n", build));
}

// One start of the program at the path, its output appended to one log.
class Start {
  public:
    Start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log,
          std::vector<std::string> env) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            for (auto& e : env)
                ::putenv(e.data());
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
            (void)wait();
        }
    }
    // The exit status once it ended; none while it runs.
    std::optional<int> poll() {
        if (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }
    int wait() {
        while (!poll())
            std::this_thread::sleep_for(5ms);
        return *status_;
    }
    void stop() { ::kill(pid_, SIGTERM); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class SelfUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(exe().parent_path());
        testing::write_text(exe(), std::string(v1_.begin(), v1_.end()));
        fs::permissions(exe(), fs::perms(0755));
        testsupport::write_text_file(root() / "ca.pem", pki().ca_pem);
        const auto device = crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7, 7, 7});
        plane_.enroll_device(device);
        auto m = testing::manifest_for(2, base::unix_now() - 10);
        m.artifacts[0] = testing::artifact_of(v2_, plane_.origin() + std::string(kPackagePath));
        plane_.set_update_manifest({{testing::signed_manifest(m), false}});
        plane_.set_file(std::string(kPackagePath), v2_);
        const auto root_key = crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{9});
        testing::write_text(
            config(), fmt::format(R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}",)"
                                  R"("signaling":"wss://127.0.0.1:9/ws"}},)"
                                  R"("trust":{{"authz_root_public_key":"{1}"}}}})",
                                  plane_.origin(), proto::encode_base64url(root_key.public_key().bytes())));
    }
    fs::path root() const { return tmp_.path(); }
    fs::path exe() const { return root() / "bin" / "kesto-host"; }
    fs::path config() const { return root() / "host.json"; }
    fs::path data() const { return root() / "data"; }
    fs::path log() const { return root() / "starts.log"; }
    UpdateState state() const { return load_update_state(data() / "update").value(); }
    std::size_t manifests() const { return plane_.count("GET", "/v1/agent/update-manifest"); }
    std::size_t downloads() const { return plane_.count("GET", kPackagePath); }

    // Starts the program at the path again after every non-zero exit, as
    // the service manager does; the last start is left running.
    std::unique_ptr<Start> supervise(std::size_t restarts, std::vector<std::string> env = {}) {
        env.push_back("SSL_CERT_FILE=" + (root() / "ca.pem").string());
        for (std::size_t k = 0;; ++k) {
            auto start = std::make_unique<Start>(exe(), std::vector<std::string>{config().string(), data().string()},
                                                 log(), env);
            if (k == restarts)
                return start;
            EXPECT_EQ(start->wait(), 1) << testing::read_text(log());
        }
    }
    // The running start checked for updates `n` times in all.
    bool checked(std::size_t n) const {
        return zel::test::eventually([&] { return manifests() >= n; }, 60s, 5ms);
    }
    std::size_t lines(std::string_view part) const {
        const std::string text = testing::read_text(log());
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    testing::TempDir tmp_;
    testsupport::EnvGuard env_;
    testsupport::TestControlPlane plane_{pki()};
    std::vector<std::uint8_t> v1_ = launcher(PROBE_SEQ1);
    std::vector<std::uint8_t> v2_ = launcher(PROBE_SEQ2);
};

TEST_F(SelfUpdate, UpdatesThenTheNewVersionConfirmsItsHealth) {
    auto running = supervise(1);
    ASSERT_TRUE(checked(2)) << testing::read_text(log());
    // The second check is the new version's, after its confirmation.
    (void)zel::test::eventually([&] { return lines("atualização confirmada saudável") > 0; }, 60s, 5ms);
    running->stop();
    EXPECT_EQ(running->wait(), 128 + SIGTERM);
    const std::string out = testing::read_text(log());
    EXPECT_EQ(lines("erro: atualização aplicada; reinício"), 1u) << out;
    EXPECT_EQ(lines("probe seq=2 running on probation"), 1u) << out;
    EXPECT_EQ(lines("INFO atualização confirmada saudável"), 1u) << out;
    EXPECT_EQ(file_bytes(exe()), v2_);
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_FALSE(present_at(exe().string() + ".prev"));
    EXPECT_FALSE(present_at(data() / "update" / "staging"));
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(SelfUpdate, UnconfirmedVersionRollsBackOnItsFourthStart) {
    // seq 1 applies; seq 2 dies unconfirmed three times, then rolls back;
    // seq 1 runs again and its check finds the release failed.
    auto running = supervise(5, {"PROBE_DIE_UNCONFIRMED=1"});
    ASSERT_TRUE(checked(2)) << testing::read_text(log());
    running->stop();
    EXPECT_EQ(running->wait(), 128 + SIGTERM);
    const std::string out = testing::read_text(log());
    EXPECT_EQ(lines("probe seq=2 running on probation"), 3u) << out;
    EXPECT_EQ(lines("WARN atualização desfeita (saúde não confirmada) seq=2"), 1u) << out;
    EXPECT_EQ(lines("erro: rollback aplicado; reinício"), 1u) << out;
    EXPECT_EQ(lines("probe seq=1 running"), 2u) << out;
    EXPECT_EQ(file_bytes(exe()), v1_);
    EXPECT_EQ(file_bytes(exe().string() + ".failed"), v2_);
    EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_EQ(downloads(), 1u);  // PreviouslyFailed: nothing fetched again
}

}  // namespace
}  // namespace zel::update
