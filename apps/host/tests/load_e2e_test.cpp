// The real binary's `pair` and `run` against the tests' control plane with
// two busy loops per core of the test beside it: every thread of the
// runtime's pool is preempted at any point, so a chain of work that is not
// kept on one strand races here. Rounds: KESTO_PAIR_ROUNDS, KESTO_RUN_ROUNDS;
// KESTO_LOAD_BIN runs another build of the program (an older one, to compare).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "busy_cores.hpp"
#include "eventually.hpp"
#include "host_session.hpp"
#include "race_reports.hpp"
#include "test_ca.hpp"
#include "test_control_plane.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using namespace kesto::host::test;
using zel::testsupport::TestReply;
using zel::testsupport::TestRequest;

std::string host_bin() {
    const char* other = std::getenv("KESTO_LOAD_BIN");
    return other && *other ? other : KESTO_HOST_BIN;
}

int rounds_from(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One run of the binary and what it ended with. A death by a signal (or
// no end) is -1.
struct Ended {
    int status = -1;
    std::string out, err;
};

class UnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            std::filesystem::temp_directory_path() / ("kesto-load-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        zel::testsupport::write_text_file(root_ / "ca.pem", pki().ca_pem);
        plane_ = std::make_unique<zel::testsupport::TestControlPlane>(pki());
        zel::testsupport::write_text_file(
            config(), zel::testsupport::host_config_for(*plane_, data().string(), "127.0.0.1"));
        ::setenv("XDG_DATA_HOME", (root_ / "account").c_str(), 1);
        races_.emplace(root_ / "races");
    }
    void TearDown() override {
        plane_.reset();
        if (races_)
            races_->expect_none();
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path data() const { return root_ / "data"; }
    std::string config() const { return (root_ / "host.json").string(); }
    std::vector<std::string> env(std::string display = {}) const {
        std::vector<std::string> e = races_->environment();
        e.insert(e.end(), {"SSL_CERT_FILE=" + (root_ / "ca.pem").string(),
                           "XDG_DATA_HOME=" + (root_ / "account").string()});
        if (!display.empty())
            e.push_back("DISPLAY=" + display);
        return e;
    }

    // `pair` (with `force`), the operator confirming and the user answering
    // `answer` once asked; nothing is confirmed when `confirm` is false.
    Ended pair(bool force, bool confirm, std::string answer, std::string bin = host_bin()) {
        std::vector<std::string> args = {"--config", config(), "pair"};
        if (force)
            args.push_back("--force");
        HostChild p(bin, args, env());
        if (confirm && p.wait_out("Informe o código", 60s)) {
            const std::string shown = p.out();
            const std::string kCode = "Código de pareamento: ";
            const std::string kPrint = "Impressão digital da chave: ";
            const auto code_at = shown.find(kCode);
            const auto print_at = shown.find(kPrint);
            if (code_at != std::string::npos && print_at != std::string::npos) {
                std::string hex = shown.substr(print_at + kPrint.size(), 19);
                std::erase(hex, '-');
                zel::identity::TenantId tenant;
                tenant.fill(0x70);
                const auto code = shown.substr(code_at + kCode.size(), 11);
                const auto until = Clock::now() + 60s;
                auto done =
                    plane_->confirm(code, std::stoull(hex, nullptr, 16), tenant, "Acme Ltda");
                while (!done && Clock::now() < until) {
                    std::this_thread::sleep_for(20ms);
                    done =
                        plane_->confirm(code, std::stoull(hex, nullptr, 16), tenant, "Acme Ltda");
                }
                if (done && p.wait_out("Confirmar o vínculo? [s/N]: ", 60s))
                    p.type(answer + "\n");
            }
        }
        Ended e;
        e.status = p.wait_exit(120s);
        e.out = p.out();
        e.err = p.err();
        return e;
    }

    std::filesystem::path root_;
    std::optional<testing::RaceReports> races_;
    std::unique_ptr<zel::testsupport::TestControlPlane> plane_;
};

// The five ways a pairing ends, each round on a fresh data folder: every
// run ends with its own outcome, none by a signal, none with a spurious
// cancel.
TEST_F(UnderLoad, PairEndsAsItShouldInEveryCase) {
    const int rounds = rounds_from("KESTO_PAIR_ROUNDS", 2);
    BusyCores load;
    int failed = 0, signalled = 0;
    const auto judge = [&](const char* name, const Ended& e, int status, std::string_view err) {
        const bool ok = e.status == status && e.err.find(err) != std::string::npos &&
                        (status != 0 || e.err.find("erro:") == std::string::npos);
        if (!ok) {
            ++failed;
            if (e.status == -1)
                ++signalled;
            ADD_FAILURE() << name << ": status " << e.status << "\n" << e.out << "\n" << e.err;
        }
        return ok;
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(data());
        plane_->set_hook({});
        judge("confirmed", pair(false, true, "s"), 0, "");
        const std::string record = read_all(data() / "device.json");
        const std::string key = read_all(data() / "device.key");

        const auto requests = plane_->server().request_count();
        judge("already paired", pair(false, false, "s"), 1,
              "erro: este computador já está pareado (use --force para parear de novo)\n");
        EXPECT_EQ(plane_->server().request_count(), requests);

        plane_->set_hook([](const TestRequest&) { return TestReply::http(500); });
        judge("--force failing", pair(true, false, "s"), 1,
              "erro: pareamento não concluído: servidor indisponível (500)\n");
        EXPECT_EQ(read_all(data() / "device.json"), record);
        EXPECT_EQ(read_all(data() / "device.key"), key);
        EXPECT_FALSE(std::filesystem::exists(data() / "device.key.old"));

        std::filesystem::remove_all(data());
        plane_->set_hook({});
        judge("refused", pair(false, true, "n"), 1,
              "erro: pareamento não concluído: vínculo recusado localmente\n");
        EXPECT_FALSE(std::filesystem::exists(data() / "device.key"));

        std::filesystem::remove_all(data());
        auto polls = std::make_shared<std::atomic<int>>(0);
        plane_->set_hook([polls](const TestRequest& r) -> std::optional<TestReply> {
            if (r.method == "GET" && r.target.starts_with("/v1/agent/pairings/") && (*polls)++ == 0)
                return TestReply::http(503);
            return std::nullopt;
        });
        judge("503 then confirmed", pair(false, true, "s"), 0,
              "consulta de pareamento falhou; nova tentativa");
        EXPECT_GE(polls->load(), 2);
    }
    RecordProperty("rounds", rounds);
    RecordProperty("busy_loops", static_cast<int>(load.loops()));
    std::fprintf(stderr, "pair under load: %d rounds, %d runs, %d failed, %d by a signal\n", rounds,
                 rounds * 5, failed, signalled);
    EXPECT_EQ(failed, 0);
}

// `run` from its start to its first session: the signalling connection,
// the key list, the authorization checked and the user asked; then Ctrl+C
// ends it cleanly. (This host builds no TURN-credential client.)
TEST_F(UnderLoad, RunStartsEverySession) {
    const int rounds = rounds_from("KESTO_RUN_ROUNDS", 2);
    // Set up by this build's own `pair`: the runs are what is judged here.
    const Ended paired = pair(false, true, "s", KESTO_HOST_BIN);
    ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
    auto device = load_device_identity(data());
    ASSERT_TRUE(device && *device);
    const std::string signaling_url = plane_->signaling().url();
    const std::string audience =
        signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
    BusyCores load;
    int started = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::size_t connections = plane_->signaling().connections();
        const auto keys = plane_->count("GET", "/v1/auth/authz-keys");
        // The key list is fetched afresh when none is kept.
        std::filesystem::remove(data() / "authz-keys.cose");
        HostChild host(host_bin(), {"--config", config(), "run"}, env());
        OperatorSide op(*plane_, **device, audience);
        const zel::proto::SessionId id(b16(static_cast<std::uint8_t>(round + 1)));
        const bool ok =
            host.wait_err("Host em execução; Ctrl+C encerra", 60s) &&
            plane_->signaling().wait_connections(connections + 1, 60s) &&
            op.request_and_authorize(id) &&
            host.wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 60s);
        EXPECT_TRUE(ok) << host.out() << host.err();
        if (ok) {
            host.type("s\n");
            EXPECT_TRUE(op.expect<zel::proto::Consent>(id)) << host.err();
            EXPECT_GT(plane_->count("GET", "/v1/auth/authz-keys"), keys);
            if (!HasFailure())
                ++started;
            op.end(id);
        }
        host.signal(SIGINT);
        EXPECT_EQ(host.wait_exit(60s), 0) << host.err();
        EXPECT_EQ(host.err().find("Operation canceled"), std::string::npos) << host.err();
    }
    std::fprintf(stderr, "run under load: %d rounds, %d sessions started\n", rounds, started);
    EXPECT_EQ(started, rounds);
}

}  // namespace
}  // namespace kesto::host
