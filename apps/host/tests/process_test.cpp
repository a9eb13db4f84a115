// The binary itself: what a user sees on standard error, and the status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_line.hpp"
#include "env_guard.hpp"
#include "host_fixture.hpp"
#include "identity.hpp"
#include "race_reports.hpp"
#include "status.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_control_plane.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace {

struct Outcome {
    int status = -1;  // the exit status; -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return s;
}

enum class Stdout { Pipe, Full, Closed };

// The binary in a child process. A child that hangs is ended by an alarm,
// so a test never waits forever on it.
class Child {
public:
    explicit Child(std::vector<std::string> args, Stdout stdout_to = Stdout::Pipe) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return;
        std::vector<std::string> env = kesto::host::testing::program_race_reports().environment();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(60);
            // As from a terminal, whatever the test runner ignores.
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
            if (stdout_to == Stdout::Pipe) {
                ::dup2(out_pipe[1], 1);
            } else if (stdout_to == Stdout::Full) {
                const int full = ::open("/dev/full", O_WRONLY);
                if (full < 0) ::_exit(126);
                ::dup2(full, 1);
            } else {
                ::close(1);
            }
            ::dup2(err_pipe[1], 2);
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            for (auto& e : env)
                ::putenv(e.data());
            std::vector<char*> argv;
            std::string bin = KESTO_HOST_BIN;
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_ = out_pipe[0];
        err_ = err_pipe[0];
    }
    pid_t pid() const { return pid_; }
    Outcome wait() {
        Outcome o;
        // Both pipes are small here; reading one after the other cannot block.
        o.err = drain(err_);
        o.out = drain(out_);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        o.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
        kesto::host::testing::program_race_reports().expect_none();
        return o;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

Outcome run_host(std::vector<std::string> args, Stdout stdout_to = Stdout::Pipe) {
    return Child(std::move(args), stdout_to).wait();
}

const std::string kUsageLine = std::string(kesto::host::kUsage) + "\n";

TEST(HostProcess, CommandLineErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, kUsageLine},
        {{"-h"}, kUsageLine},
        {{"run", "run"}, "argumento inesperado: run\n" + kUsageLine},
        {{"service", "--config"}, "subcomando de serviço inesperado: --config\n" + kUsageLine},
        {{"--config", "run"}, kUsageLine},
        {{""}, "argumento inesperado: \n" + kUsageLine},
    };
    for (const auto& c : cases) {
        const auto o = run_host(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

TEST(HostProcess, ServiceInstallWithoutItsConfigurationFailsWithOne) {
    const auto o = run_host({"--config", "/nonexistent/host.json", "service", "install"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("erro: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("/nonexistent/host.json"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

class HostProcessFiles : public kesto::host::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        env_.clear_network();
        env_.set("XDG_DATA_HOME", (root_ / "account").string());
        write_config("https://a.example");
    }
    void write_config(const std::string& agent_api) const {
        write(config(),
              fmt::format(R"({{"servers":{{"agent_api":"{}","auth_api":"https://b.example",)"
                          R"("signaling":"wss://s.example"}},"trust":{{"authz_root_public_key":)"
                          R"("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},"data_dir":"{}"}})",
                          agent_api, data().string()));
    }
    std::string config() const { return (root_ / "host.json").string(); }
    std::filesystem::path data() const { return root_ / "data"; }

    zel::testsupport::EnvGuard env_;
};

TEST_F(HostProcessFiles, EndlessOrBlockingConfigurationEndsWithOne) {
    const std::string fifo = (root_ / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo}) {
        const auto o = run_host({"--config", path, "status"});
        EXPECT_EQ(o.status, 1) << path;
        EXPECT_EQ(o.err, fmt::format("erro: não foi possível ler {}: não é um arquivo regular\n", path));
        EXPECT_EQ(o.out, "");
    }
    // A FIFO among the data files ends the report at its line.
    std::filesystem::create_directories(data());
    ASSERT_EQ(::mkfifo((data() / "marks.json").c_str(), 0600), 0);
    const auto o = run_host({"--config", config(), "status"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "erro: marks.json: não é um arquivo regular\n");
}

TEST_F(HostProcessFiles, StatusThatCannotBeWrittenEndsWithOne) {
    for (const Stdout to : {Stdout::Full, Stdout::Closed}) {
        const auto o = run_host({"--config", config(), "status"}, to);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "erro: saída padrão: falha ao escrever o relatório\n");
    }
    EXPECT_EQ(run_host({"--config", config(), "status"}).status, 0);
}

// Ctrl+C or SIGTERM while the pairing waits for the operator: the pairing in
// place still works afterwards.
TEST_F(HostProcessFiles, InterruptedForcedPairingLeavesTheOldOneWorking) {
    const auto pki = zel::testsupport::make_test_pki();
    zel::testsupport::TestControlPlane plane(pki);
    write(root_ / "ca.pem", pki.ca_pem);
    env_.set("SSL_CERT_FILE", (root_ / "ca.pem").string());
    write_config(plane.origin());

    const std::array<std::uint8_t, 32> seed{4, 2};
    const auto key = zel::crypto::Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(kesto::host::DpapiSecretStore(data()).put("device.key", seed));
    const std::string device = "AAECAwQFBgcICQoLDA0ODw";
    ASSERT_TRUE(kesto::host::save_device_record(
        {device, "EBESExQVFhcYGRobHB0eHw",
         zel::proto::encode_base64url(zel::identity::kid_of_public_key(key.public_key())),
         std::nullopt},
        data()));

    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The first status poll comes after the new key was stored.
        auto polled = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        plane.set_hook([polled, once](const zel::testsupport::TestRequest& r)
                           -> std::optional<zel::testsupport::TestReply> {
            if (r.method == "GET") std::call_once(*once, [&] { polled->set_value(); });
            return std::nullopt;
        });
        Child child({"--config", config(), "pair", "--force"});
        const bool waiting =
            polled->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ::kill(child.pid(), sig);
        const auto o = child.wait();
        ASSERT_TRUE(waiting) << o.err;
        EXPECT_EQ(o.signal, sig) << o.err;
        EXPECT_NE(o.out.find("Código de pareamento: "), std::string::npos);

        auto identity = kesto::host::load_device_identity(data());
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ((*identity)->signing_key.public_key().bytes(), key.public_key().bytes());
        EXPECT_FALSE(std::filesystem::exists(data() / "device.key.old"));
        std::ostringstream report;
        ASSERT_TRUE(kesto::host::print_status(config(), report, 0));
        EXPECT_NE(report.str().find("Dispositivo  : " + device + "\n"), std::string::npos)
            << report.str();
    }
}

}  // namespace
