// The service body with the real self-update pieces: a start on probation
// reconciles, counts its attempt and has the update task confirm its
// health; a fourth unconfirmed start rolls back and ends the body.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "host_fixture.hpp"
#include "log_lines.hpp"
#include "runtime.hpp"
#include "service/service_body.hpp"
#include "service/update_hooks.hpp"
#include "zel/base/log.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/update/update_state.hpp"
#include "eventually.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace update = zel::update;
using namespace std::chrono_literals;

zel::crypto::Ed25519SigningKey key_from(std::uint8_t seed) {
    return zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{seed});
}

bool eventually(const std::function<bool()>& done) {
    return zel::test::eventually(done, 60s, 5ms);
}

asio::awaitable<void> wait_for_cancel() {
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string runs(const std::filesystem::path& program) {
    FILE* p = ::popen(fmt::format("'{}' 2>/dev/null", program.string()).c_str(), "r");
    if (!p) return {};
    char buf[64] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    return out;
}

class ServiceUpdateTest : public testing::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write(root_ / "host.json",
              fmt::format(R"({{"servers":{{"agent_api":"https://127.0.0.1:1","auth_api":"https://127.0.0.1:1",)"
                          R"("signaling":"wss://127.0.0.1:1/ws"}},"data_dir":"{}",)"
                          R"("trust":{{"authz_root_public_key":"{}"}}}})",
                          data().string(), zel::proto::encode_base64url(key_from(9).public_key().bytes())));
        std::filesystem::create_directories(exe().parent_path());
        program(exe(), "new");
        program(exe().string() + ".prev", "old");
        auto runtime = Runtime::start(2);
        ASSERT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
    }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path exe() const { return root_ / "bin" / "kesto-host"; }
    void program(const std::filesystem::path& path, std::string_view says) {
        write(path, fmt::format("#!/bin/sh\necho {}\n", says));
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    // This build (its seq) installed over seq 0, `attempts` starts so far.
    void on_probation(std::uint32_t attempts) {
        update::UpdateState state;
        state.phase = update::phase::PendingHealth{update::build_seq(), 0, attempts};
        ASSERT_TRUE(update::save_update_state(state, data() / "update"));
    }
    update::UpdateState state() const { return update::load_update_state(data() / "update").value(); }

    ServiceBodyParts parts() {
        ServiceBodyParts p;
        p.wait_control = [](std::chrono::nanoseconds) { return ControlWake::Other; };
        // The control manager stops the service once `stop_when` holds.
        p.run_helpers = [this](zel::hub::ServiceBridge, const std::filesystem::path&,
                               std::shared_ptr<std::atomic<bool>>, const std::function<void()>&) {
            EXPECT_TRUE(eventually(stop_when_));
        };
        p.journal_path = [](const std::filesystem::path& dir) { return dir / "service-state.json"; };
        p.mark_start = [this](const std::filesystem::path&) -> std::expected<StartMarkResult, std::string> {
            ++marks_;
            return StartMarkResult{};
        };
        p.mark_clean_stop = [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; };
        p.load_identity = [](const std::filesystem::path&)
            -> std::expected<std::shared_ptr<const core::DeviceIdentity>, std::string> {
            return std::make_shared<const core::DeviceIdentity>(core::DeviceIdentity{{}, {}, {}, key_from(3)});
        };
        p.executable_path = [this]() -> std::expected<std::filesystem::path, std::string> { return exe(); };
        p.release_keys = [] { return std::vector<update::ReleaseKey>{key_from(4).public_key()}; };
        p.update = production_update_hooks({10ms, 24h, 24h, 30s});
        p.core_run = [](zel::proto::Config, std::shared_ptr<const core::DeviceIdentity>,
                        zel::hub::ServiceBridge) -> asio::awaitable<std::expected<void, std::string>> {
            co_await wait_for_cancel();
            co_return std::expected<void, std::string>{};
        };
        return p;
    }

    std::function<bool()> stop_when_ = [] { return true; };
    int marks_ = 0;
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(ServiceUpdateTest, AStartOnProbationReconcilesAndConfirmsItsHealth) {
    on_probation(0);
    zel::test::LogLines capture;
    stop_when_ = [this] { return std::holds_alternative<update::phase::Idle>(state().phase); };
    const auto result = run_service_body(runtime_->executor(), parts(), root_ / "host.json");
    const auto lines = capture.lines();
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(runs(exe()), "new\n");
    EXPECT_FALSE(std::filesystem::exists(exe().string() + ".prev"));
    const auto has = [&](std::string_view part) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(fmt::format("INFO versão nova em verificação de saúde seq={} attempt=1", update::build_seq())));
    EXPECT_TRUE(has("INFO atualização confirmada saudável"));
}

TEST_F(ServiceUpdateTest, AFourthUnconfirmedStartRollsBackAndEndsTheBody) {
    on_probation(3);
    const auto result = run_service_body(runtime_->executor(), parts(), root_ / "host.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "rollback aplicado; reinício");
    EXPECT_EQ(marks_, 0);  // ended before the start mark
    EXPECT_EQ(runs(exe()), "old\n");
    EXPECT_EQ(runs(exe().string() + ".failed"), "new\n");
    EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{update::build_seq()});
}

}  // namespace
}  // namespace kesto::host
