/*
 * Runs the whole pairing command against a control plane inside the test process and checks what
 * it prints, asks, sends and leaves in the data folder. The fixture writes a config that points at
 * that plane, and pair() hands the command its output, prompt, clock and client. Time is virtual:
 * each wait of the poll calls a hook, and there a test acts as the operator by reading the printed
 * code and confirming it on the plane. That hook, and any canned replies, must therefore be set
 * before pair() is called. Later tests start from a working pairing and check that failed, killed
 * or concurrent runs leave it usable.
 */
#include "pair.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "env_guard.hpp"
#include "host_fixture.hpp"
#include "identity.hpp"
#include "log_lines.hpp"
#include "run_sync.hpp"
#include "store/key_swap.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_control_plane.hpp"
#include "zel/base/log.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using zel::testsupport::TestReply;
using zel::testsupport::TestRequest;

// Made once, on the first call, and shared by the plane's server and the client's trust list, so
// that the client accepts the server's certificate.
const zel::testsupport::TestPki& pki() {
    static const auto value = zel::testsupport::make_test_pki();
    return value;
}

// Time moves only when the poll waits; each wait may act as the operator.
class VirtualClock final : public PollClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    // Never suspends: it notes the delay, moves the time forward and calls the hook with the
    // number of waits so far, counted from 1. The hook ends before the poll's next query, so that
    // query already sees what the hook changed. Ten minutes of polling take no real waiting.
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) override {
        sleeps.push_back(delay);
        now_ += delay;
        if (on_sleep)
            on_sleep(sleeps.size());
        co_return;
    }
    std::chrono::milliseconds total() const {
        std::chrono::milliseconds sum{0};
        for (auto d : sleeps)
            sum += d;
        return sum;
    }
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> on_sleep;

  private:
    std::chrono::steady_clock::time_point now_{};
};

class PairTest : public testing::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        env_.clear_network();
        env_.set("XDG_DATA_HOME", (root_ / "account").string());  // the account's own protection
        // Only `agent_api` leads to the plane, whose origin is known only once it runs, so the
        // file is written for each test.
        write(root_ / "config.json",
              fmt::format(R"({{"servers":{{"agent_api":"{}","auth_api":"https://b.example",)"
                          R"("signaling":"wss://s.example"}},"trust":{{"authz_root_public_key":)"
                          R"("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},"data_dir":"{}"}})",
                          plane_.origin(), data_dir().string()));
    }
    std::filesystem::path data_dir() const { return root_ / "data"; }

    // The operator types the shown code and fingerprint once the poll has
    // waited `after` times.
    void confirm_after(std::size_t after, std::string tenant_display = "Acme Ltda") {
        // Replaces any hook set before. It acts on one wait only, so the query after that wait is
        // the first that can find the pairing confirmed. A failed assertion in here leaves the
        // lambda, not the pairing that is running.
        clock_.on_sleep = [this, after, tenant_display](std::size_t n) {
            if (n != after)
                return;
            const std::string text = out_.str();
            const auto code_at = text.find("Código de pareamento: ");
            const auto fp_at = text.find("Impressão digital da chave: ");
            ASSERT_NE(code_at, std::string::npos);
            // Offsets count bytes, not letters: the label is 22 letters and signs long, but "ó"
            // takes two bytes in UTF-8, so the code starts 23 bytes after it. The fingerprint's
            // label has 28 and one "ã", which gives 29.
            const std::string code = text.substr(code_at + 23, 11);
            std::string hex = text.substr(fp_at + 29, 19);
            std::erase(hex, '-');
            zel::identity::TenantId tenant;
            // Sixteen bytes of 0x70, the letter "p". In unpadded base64url each three of them give
            // "cHBw" and the last one "cA", which is the 22-character tenant id that the record is
            // checked against.
            tenant.fill(0x70);
            auto done = plane_.confirm(code, std::stoull(hex, nullptr, 16), tenant, tenant_display);
            ASSERT_TRUE(done) << zel::identity::debug_text(done.error());
        };
    }

    // Blocks until the command has ended and returns its result. The same answer is given to every
    // question, and the questions are kept in `prompts_`, so a test can tell that none was asked.
    std::expected<void, std::string> pair(std::string answer, bool force = false) {
        PairPorts ports;
        ports.out = &out_;
        ports.prompt_line = [this, answer](std::string_view prompt) {
            std::lock_guard lock(mutex_);
            prompts_.emplace_back(prompt);
            return answer;
        };
        ports.clock = &clock_;
        // Set only when a test brought its own source; an empty function would otherwise replace
        // the default of the ports.
        if (random_)
            ports.random = random_;
        ports.build_client = [this](const zel::proto::Config& config)
            -> std::expected<zel::agent_net::F4Client, zel::agent_net::NetError> {
            // Stands for a client that cannot be built, which ends the pairing before it can send
            // anything.
            if (client_refused_)
                return std::unexpected(zel::agent_net::NetError::config("origem recusada"));
            auto settings = zel::agent_net::HttpClientConfig::for_f4(config.servers.agent_api);
            // The plane's certificate comes from the test CA, so that CA has to be given to the
            // client.
            settings.tls = zel::agent_net::TlsOptions{false, {pki().ca_der}};
            return zel::agent_net::F4Client::create(settings);
        };
        CommandLine cl{root_ / "config.json", "pair", std::nullopt, force};
        return zel::testsupport::run_sync(run_pair(cl, std::move(ports)));
    }

    // What identifies a pairing, taken from both the record and the key, so comparing two of them
    // shows a change in either.
    struct Pairing {
        std::array<std::uint8_t, 16> device_id;
        std::array<std::uint8_t, 32> public_key;
        bool operator==(const Pairing&) const = default;
    };
    // The pairing that `status` and `run` would use; fails the test without one.
    Pairing working_pairing() const {
        // Loading needs the record and the key to belong together, so this also fails when only
        // one of the two was put back.
        auto id = load_device_identity(data_dir());
        EXPECT_TRUE(id) << id.error();
        if (!id)
            return {};
        return {(*id)->device_id, (*id)->signing_key.public_key().bytes()};
    }
    // Prepares another run in the same test. The new clock also drops its hook, so confirm_after()
    // and set_hook() must come after this call. The data folder, the prompts, `random_` and the
    // plane's list of requests are left as they are.
    void start_over() {
        clock_ = VirtualClock{};
        out_.str("");
        plane_.set_hook({});
        client_refused_ = false;
    }

    bool key_exists() const { return std::filesystem::exists(data_dir() / "device.key"); }
    bool record_exists() const { return std::filesystem::exists(data_dir() / "device.json"); }

    zel::testsupport::EnvGuard env_;
    zel::testsupport::TestControlPlane plane_{pki()};
    VirtualClock clock_;
    std::ostringstream out_;
    std::mutex mutex_;
    std::vector<std::string> prompts_;
    bool client_refused_ = false;
    zel::identity::RandomFill random_;  // empty: the system's
};

TEST_F(PairTest, ConfirmedAndAcceptedWritesTheRecordAndTheKey) {
    // The confirmation comes during the second wait, so the poll gets two "pending" answers and
    // finds the pairing confirmed on its third query.
    confirm_after(2);
    auto done = pair("s");
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(key_exists());
    auto record = load_device_record(data_dir()).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tenant_display, "Acme Ltda");
    // A device id is 16 bytes, which unpadded base64url writes as 22 characters.
    EXPECT_EQ(record->device_id.size(), 22u);
    EXPECT_EQ(record->tenant_id, "cHBwcHBwcHBwcHBwcHBwcA");

    const std::string text = out_.str();
    EXPECT_NE(text.find("Informe o código no /app (válido por 10 minutos) e confira a impressão "
                        "digital.\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nVincular este computador a: Acme Ltda\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with(fmt::format("Pareado. Dispositivo {}.\n", record->device_id)))
        << text;
    EXPECT_EQ(prompts_, std::vector<std::string>{"Confirmar o vínculo? [s/N]: "});

    // Two "pending" answers waited 250-500 ms and 500-1000 ms.
    ASSERT_EQ(clock_.sleeps.size(), 2u);
    EXPECT_GE(clock_.sleeps[0], 250ms);
    EXPECT_LE(clock_.sleeps[0], 500ms);
    EXPECT_GE(clock_.sleeps[1], 500ms);
    EXPECT_LE(clock_.sleeps[1], 1000ms);
    EXPECT_EQ(plane_.count("GET", "/v1/agent/pairings/"), 3u);
    // The poll carries no token.
    for (const auto& r : plane_.server().requests()) {
        if (r.method == "GET") {
            EXPECT_EQ(r.header("authorization"), "");
        }
    }
}

// The tenant's name is the server's text: on the console its control
// sequences are escapes, so the question shows what it says; the record
// keeps the name as given.
TEST_F(PairTest, ATenantNameWithControlSequencesIsShownEscaped) {
    // The sequences would erase the line, move the cursor up and return to its start, so that
    // "Banco Oficial" would stand where the question was.
    const std::string tenant = "Acme\x1b[2K\x1b[1A\rBanco Oficial\x07";
    // As the device API sends it: JSON escapes (the plane writes the text as given).
    confirm_after(1, R"(Acme\u001b[2K\u001b[1A\rBanco Oficial\u0007)");
    auto done = pair("s");
    ASSERT_TRUE(done) << done.error();
    const std::string text = out_.str();
    EXPECT_NE(text.find("\nVincular este computador a: Acme\\u{1b}[2K\\u{1b}[1A\\rBanco "
                        "Oficial\\u{7}\nImpressão digital da chave: "),
              std::string::npos)
        << text;
    // Searches the whole output, not just the question, for the raw control bytes.
    for (const char raw : {'\x1b', '\r', '\x07'})
        EXPECT_EQ(text.find(raw), std::string::npos) << static_cast<int>(raw);
    auto record = load_device_record(data_dir()).value();
    ASSERT_TRUE(record);
    // Escaping belongs to the display alone: the record has to hold the very bytes that the JSON
    // escapes stand for.
    EXPECT_EQ(record->tenant_display, tenant);
}

TEST_F(PairTest, RefusedLocallyDeletesTheKey) {
    confirm_after(1);
    // "yes" is not an accepted answer, so it counts as a refusal even though the operator has
    // confirmed on the server.
    auto done = pair("yes");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "pareamento não concluído: vínculo recusado localmente");
    EXPECT_FALSE(key_exists());
    EXPECT_FALSE(record_exists());
    EXPECT_EQ(plane_.count("POST", "/v1/agent/pairings/"), 1u);  // the refusal
}

TEST_F(PairTest, PendingForeverTimesOutWithinTheDeadline) {
    auto done = pair("s");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "pareamento não concluído: tempo esgotado");
    EXPECT_LE(clock_.total(), 600s);
    // Together the two bounds put the end between 540 and 600 s: the poll neither gives up early
    // nor waits beyond the code's ten minutes.
    EXPECT_GT(clock_.total(), 600s - 60s);
    EXPECT_FALSE(key_exists());
    // The question follows a confirmation, so a pairing that stayed pending must never ask it.
    EXPECT_TRUE(prompts_.empty());
}

TEST_F(PairTest, PollErrorsRetryOrFail) {
    struct Case {
        const char* name;
        std::vector<TestReply> polls;  // answers in turn, then the service's own
        // Without a value the reply broke the contract, and only the start of the message is
        // checked because the rest holds the parser's detail.
        std::optional<std::string> error;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"401 fails at once",
         {TestReply::http(401)},
         "pareamento não concluído: não autenticado",
         0},
        {"400 fails at once",
         {TestReply::json(400, zel::testsupport::problem_body(400, "pairing.gone"))},
         "pareamento não concluído: requisição recusada (400)",
         0},
        {"429 beyond the deadline",
         {TestReply::http(429, "", {{"Retry-After", "601"}})},
         "pareamento não concluído: tempo esgotado",
         0},
        {"garbage status", {TestReply::json(200, R"({"status":"weird"})")}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts as a computer that was never paired, and the new clock below makes the
        // waits count per case.
        std::filesystem::remove_all(data_dir());
        clock_ = VirtualClock{};
        auto polls = std::make_shared<std::size_t>(0);
        plane_.set_hook([&, polls](const TestRequest& r) -> std::optional<TestReply> {
            // Only the poll is answered here. An empty result hands the request to the plane's own
            // service, so the pairing is still created normally.
            if (r.method != "GET")
                return std::nullopt;
            if (*polls < c.polls.size())
                return c.polls[(*polls)++];
            return std::nullopt;
        });
        auto done = pair("s");
        ASSERT_FALSE(done);
        if (c.error)
            EXPECT_EQ(done.error(), *c.error);
        else
            EXPECT_TRUE(done.error().starts_with(
                "pareamento não concluído: resposta fora do contrato: consultarPareamento: "))
                << done.error();
        // None of these cases waits. Even the 429 ends at once, because its 601 s would pass the
        // 600 s that the code is valid.
        EXPECT_EQ(clock_.sleeps.size(), c.sleeps);
        EXPECT_FALSE(key_exists());
    }
}

TEST_F(PairTest, RetriedPollErrorsWaitAndWarn) {
    zel::test::LogLines capture;
    auto polls = std::make_shared<int>(0);
    plane_.set_hook([polls](const TestRequest& r) -> std::optional<TestReply> {
        if (r.method != "GET")
            return std::nullopt;
        // Three failures, each followed by one wait: a 503, a 429 that names its delay and a 429
        // that does not. The fourth query reaches the service, which by then has the confirmation.
        switch ((*polls)++) {
            case 0:
                return TestReply::http(503);
            case 1:
                return TestReply::http(429, "", {{"Retry-After", "7"}});
            case 2:
                return TestReply::http(429);
            default:
                return std::nullopt;
        }
    });
    confirm_after(3);
    auto done = pair("sim");
    const auto lines = capture.lines();
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(clock_.sleeps.size(), 3u);
    EXPECT_LE(clock_.sleeps[0], 500ms);
    // A delay named by the server is kept exactly, with no random part.
    EXPECT_EQ(clock_.sleeps[1], 7s);
    // The range doubles with each attempt: 250-500 ms, 500-1000 ms, 1000-2000 ms. The wait of 7 s
    // used up attempt 1, although its length came from the server.
    EXPECT_GE(clock_.sleeps[2], 1000ms);  // attempt 2 of the back-off
    EXPECT_LE(clock_.sleeps[2], 2000ms);
    std::size_t warned = 0;
    for (const auto& line : lines)
        if (line.find("consulta de pareamento falhou; nova tentativa") != std::string::npos) {
            ++warned;
            EXPECT_NE(line.find("servidor indisponível (503)"), std::string::npos) << line;
        }
    // Only the 503 is worth a warning; the two 429 answers are waited out silently.
    EXPECT_EQ(warned, 1u);
}

// The random source failing at the key's seed or at the code: the one text
// of a failed random source, and nothing shown, sent or stored.
TEST_F(PairTest, AFailedRandomSourceEndsWithItsOneText) {
    // The first draw is the key's seed and the second the pairing code, so the second round fails
    // when a key already exists and has to be cleaned up.
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        start_over();
        int draws = 0;
        random_ =
            [&](std::span<std::uint8_t> out) -> std::expected<void, zel::crypto::RandomError> {
            if (++draws == failing)
                return std::unexpected(zel::crypto::RandomError::Unavailable);
            return zel::crypto::fill_random(out);
        };
        auto done = pair("s");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "falha do gerador aleatório do sistema");
        // Equal counts show that nothing was drawn after the failure, so there was no second try.
        EXPECT_EQ(draws, failing);
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(plane_.server().request_count(), 0u);
        EXPECT_FALSE(key_exists());
    }
}

TEST_F(PairTest, ExistingPairingWithoutForceSendsNothing) {
    zel::proto::DeviceRecord record{"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA",
                                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt};
    // Only the record is written, with no key beside it: the record alone is enough for the
    // command to refuse.
    ASSERT_TRUE(save_device_record(record, data_dir()));
    auto done = pair("s");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "este computador já está pareado (use --force para parear de novo)");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(plane_.server().request_count(), 0u);
    EXPECT_FALSE(key_exists());

    // With --force a failed pairing removes the new key and keeps the old record.
    plane_.set_hook([](const TestRequest&) { return TestReply::http(500); });
    auto forced = pair("s", true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), "pareamento não concluído: servidor indisponível (500)");
    EXPECT_FALSE(key_exists());
    // The whole record is compared, so a failed forced run may not have changed any field of it.
    EXPECT_EQ(load_device_record(data_dir()).value(), record);
}

TEST_F(PairTest, FailedForcedPairingLeavesTheOldOneWorking) {
    confirm_after(1);
    ASSERT_TRUE(pair("s"));
    // Taken once, before the cases: after each failure the loaded identity must still equal this
    // one.
    const Pairing old = working_pairing();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string answer;
        // Compared with the end of the message, since a file error has the path of the data folder
        // in front.
        std::string error;  // its end
        // Tells how far the run got: the code is printed once the client is built, so only the
        // last case ends without it.
        bool code_shown;
    };
    const Case cases[] = {
        {"device API refuses",
         [&] { plane_.set_hook([](const TestRequest&) { return TestReply::http(500); }); }, "s",
         "pareamento não concluído: servidor indisponível (500)", true},
        {"user refuses", [&] { confirm_after(1); }, "n",
         "pareamento não concluído: vínculo recusado localmente", true},
        {"record cannot be saved",
         [&] {
             confirm_after(1);
             // A folder at the name of the temporary file makes the record's save fail, after the
             // new key was stored and the user said yes. This is the latest point at which the old
             // key has to come back.
             std::filesystem::create_directories(data_dir() / "device.json.tmp");
         },
         "s", "device.json.tmp: Is a directory (os error 21)", true},
        {"client cannot be built", [&] { client_refused_ = true; }, "s", "origem recusada", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        // Must follow start_over(), which would clear the hooks and the refusal set here.
        c.arrange();
        auto done = pair(c.answer, true);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().ends_with(c.error)) << done.error();
        EXPECT_EQ(working_pairing(), old);
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "device.key.old"));
        EXPECT_EQ(out_.str().find("Código de pareamento: ") != std::string::npos, c.code_shown);
        // Removes the obstacle of the case that blocks the save; in the others there is nothing to
        // remove.
        std::filesystem::remove_all(data_dir() / "device.json.tmp");
    }

    // A forced pairing that succeeds replaces both and keeps nothing aside.
    start_over();
    confirm_after(1);
    ASSERT_TRUE(pair("s", true));
    EXPECT_NE(working_pairing(), old);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "device.key.old"));
}

// A failed forced pairing whose old key cannot be put back (a folder stands
// at the key's name when the device API refuses): the log says so and why,
// the old key waits aside, and the next `pair` puts it back.
TEST_F(PairTest, AnOldKeyThatCannotBePutBackIsSaidAndTheNextPairPutsItBack) {
    confirm_after(1);
    ASSERT_TRUE(pair("s"));
    const Pairing old = working_pairing();
    const auto key = data_dir() / "device.key";
    const auto kept = data_dir() / "device.key.old";
    start_over();
    // Runs on the pairing's first request, when the old key is already aside and the new one
    // stored. It swaps the new key for a folder with another folder in it, because an empty one
    // could simply be removed.
    plane_.set_hook([key](const TestRequest&) -> std::optional<TestReply> {
        std::error_code ignored;
        std::filesystem::remove(key, ignored);
        std::filesystem::create_directories(key / "in-the-way", ignored);
        return TestReply::http(500);
    });
    zel::test::LogLines log;
    auto forced = pair("s", true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), "pareamento não concluído: servidor indisponível (500)");
    EXPECT_EQ(log.count({" WARN chave anterior do dispositivo não reposta: fica em device.key.old "
                         "até o próximo pair",
                         "erro=\"Is a directory (os error 21)\""}),
              1u)
        << log.all();
    // The old key is now the only copy of a key that fits the record, so the failed run must not
    // delete it.
    EXPECT_TRUE(std::filesystem::exists(kept));

    // Clears the name by hand, as the operator would have to before the next run.
    std::filesystem::remove_all(key);
    start_over();
    // Runs without force and is refused, yet it puts the kept key back first. The refusal alone
    // would leave the record without its key.
    auto again = pair("s");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "este computador já está pareado (use --force para parear de novo)");
    EXPECT_EQ(working_pairing(), old);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(PairTest, KeyKeptAsideByAKilledRunIsPutBackOnlyWhenItBelongsToTheRecord) {
    confirm_after(1);
    ASSERT_TRUE(pair("s"));
    const Pairing old = working_pairing();
    const DpapiSecretStore store(data_dir());
    // Differs from the paired key, so it stands for a key that does not belong to the record.
    const std::array<std::uint8_t, 32> other{9};
    const auto key = data_dir() / "device.key";
    const auto kept = data_dir() / "device.key.old";

    // Killed after storing its key: the old one waits aside.
    std::filesystem::copy_file(key, kept);
    // Now the record and the key aside belong together, while `device.key` is the killed run's.
    // Loading has to fail on that mismatch instead of using the wrong key.
    ASSERT_TRUE(store.put("device.key", other));
    EXPECT_FALSE(load_device_identity(data_dir()));
    start_over();
    auto again = pair("s");
    EXPECT_EQ(again.error(), "este computador já está pareado (use --force para parear de novo)");
    EXPECT_EQ(working_pairing(), old);
    EXPECT_FALSE(std::filesystem::exists(kept));

    // Killed after saving its record: the key aside is no one's.
    ASSERT_TRUE(store.put("device.key.old", other));
    start_over();
    EXPECT_FALSE(pair("s"));
    EXPECT_EQ(working_pairing(), old);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(PairTest, SecondRunOnTheSameFolderEndsAtOnce) {
    std::optional<std::expected<void, std::string>> second;
    std::ostringstream second_out;
    VirtualClock second_clock;
    confirm_after(2);
    // Keeps the operator's hook, because the wrapper below takes its place and passes each wait on
    // to it.
    auto confirm = clock_.on_sleep;
    clock_.on_sleep = [&, confirm](std::size_t n) {
        // The second run happens inside the first one's first wait, so the first is surely still
        // in progress and not yet confirmed.
        if (n == 1) {
            PairPorts ports;
            ports.out = &second_out;
            ports.prompt_line = [](std::string_view) { return std::string("s"); };
            ports.clock = &second_clock;
            // With force, an existing pairing would not stop this run, so only the one in progress
            // can.
            CommandLine cl{root_ / "config.json", "pair", std::nullopt, true};
            const auto requests = plane_.server().request_count();
            second = zel::testsupport::run_sync(run_pair(cl, std::move(ports)));
            EXPECT_EQ(plane_.server().request_count(), requests);  // it sent nothing
        }
        confirm(n);
    };
    auto first = pair("s");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(),
              fmt::format("outro pareamento em andamento em {}", data_dir().string()));
    EXPECT_EQ(second_out.str(), "");
    // Called for its own checks: the first run's record and key must still load together after the
    // second run was turned away.
    working_pairing();
}

TEST(PairAnswer, OnlySOrSimAccept) {
    for (const char* yes : {"s", "sim"})
        EXPECT_TRUE(is_pairing_yes(yes));
    // The empty answer, a bare Enter, means no. "si" and "simm" show that the whole word has to
    // match, not just its beginning.
    for (const char* no : {"", "yes", "n", "não", "si", "simm"})
        EXPECT_FALSE(is_pairing_yes(no));
}

}  // namespace
}  // namespace kesto::host
