// A whole session of the session core with the TURN-credential port over a
// real F7 client, against the tests' own control plane on 127.0.0.1.

#include "zel/agent_ports/turn_credentials_port.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "media_fakes.hpp"
#include "test_ca.hpp"
#include "test_control_plane.hpp"
#include "turn_fakes.hpp"
#include "zel/proto/base64url.hpp"

namespace zel::agent_ports {
namespace {

using namespace agent_core::testing;
using agent_core::ByteVec;
using agent_core::SessionPhase;
using testsupport::TestReply;
using testsupport::TestRequest;
using UrlLists = std::vector<std::vector<std::string>>;

constexpr std::string_view kTarget = "/v1/turn/credentials";

const testsupport::TestPki& pki() {
    static const auto p = testsupport::make_test_pki();
    return p;
}

std::string grant_body() {
    return R"({"ice_servers":[{"urls":["turn:127.0.0.1:3478?transport=udp","turns:127.0.0.1:5349"],)"
           R"("username":"u","credential":"c"},{"urls":["stun:127.0.0.1:19302"]}],)"
           R"("expires_at":"2100-01-01T00:00:00Z"})";
}

class TurnPortTest : public World {
  public:
    TurnPortTest() {
        consent->answer = std::vector<std::string>{"keyboard", "mouse", "view"};
        context->transports = factory;
        context->media = media;
        proto::IceServerCfg cfg;
        cfg.urls = {"stun:cfg.example:3478"};
        context->ice_servers = {cfg};
        control_plane.set_hook([this](const TestRequest& r) -> std::optional<TestReply> {
            if (r.target != kTarget)
                return std::nullopt;
            std::lock_guard lock(mutex);
            return reply;
        });
    }
    ~TurnPortTest() override {
        port->close();
        poll();
    }

    // The port over an F7 client of the control plane's origin.
    void use_client() {
        auto config =
            agent_net::http_client_config_for_f7(*url::Url::parse(control_plane.origin()));
        config.tls = agent_net::TlsOptions{false, {pki().ca_der}};
        config.use_system_proxy = false;
        auto client = agent_net::TurnClient::create(config);
        ASSERT_TRUE(client.has_value());
        context->turn = std::make_shared<F7TurnCredentials>(std::move(*client));
    }
    void answer_with(TestReply r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
    }
    ByteVec to_awaiting_offer() {
        start_session(sid(7));
        auto bytes = sign(authz_for(sid(7), last_nonce()));
        push(proto::Authorization{sid(7), bytes});
        answered();
        EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
        return bytes;
    }
    void offer() { push(proto::SdpOffer{sid(7), *proto::Sdp::make("v=0 relay"), b16(0x0F)}); }
    std::vector<TestRequest> turn_requests() const {
        std::vector<TestRequest> out;
        for (auto& r : control_plane.server().requests())
            if (r.target == kTarget)
                out.push_back(r);
        return out;
    }
    UrlLists configured_urls() const {
        UrlLists out;
        for (const auto& s : factory->configs.at(0).ice_servers)
            out.push_back(s.urls);
        return out;
    }

    testsupport::TestControlPlane control_plane{pki()};
    std::mutex mutex;
    TestReply reply = TestReply::json(200, grant_body());
    std::shared_ptr<ScriptFactory> factory = std::make_shared<ScriptFactory>(io.get_executor());
    std::shared_ptr<ScriptMedia> media = std::make_shared<ScriptMedia>();
    LogLines log_lines;
};

TEST_F(TurnPortTest, TheGrantOfTheServiceJoinsTheTransportAfterTheConfiguredServers) {
    use_client();
    const auto authorization = to_awaiting_offer();
    offer();
    run_until([&] { return session->phase == SessionPhase::AwaitingContext; });
    EXPECT_EQ(configured_urls(), (UrlLists{{"stun:cfg.example:3478"},
                                           {"turn:127.0.0.1:3478?transport=udp"},
                                           {"stun:127.0.0.1:19302"}}));
    const auto& relay = factory->configs[0].ice_servers[1];
    EXPECT_EQ(relay.username, "u");
    ASSERT_TRUE(relay.credential.has_value());
    EXPECT_EQ(relay.credential->expose(), "c");
    EXPECT_EQ(log_lines.count({"WARN URL ICE descartada", "turns:127.0.0.1:5349"}), 1u);

    const auto requests = turn_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"),
              "Bearer " + proto::encode_base64url(authorization));
    EXPECT_EQ(requests[0].header("user-agent"), "kesto/0.1.0");
    EXPECT_EQ(requests[0].body,
              R"({"session_id":")" + proto::encode_base64url(sid(7).bytes()) + R"("})");
}

TEST_F(TurnPortTest, ARefusedFetchIsLoggedAndTheSessionGoesOnWithTheConfiguredServers) {
    use_client();
    answer_with(TestReply::json(401, ""));
    to_awaiting_offer();
    offer();
    run_until([&] { return session->phase == SessionPhase::AwaitingContext; });
    EXPECT_EQ(configured_urls(), (UrlLists{{"stun:cfg.example:3478"}}));
    const std::string erro = "erro=\"" + to_text(agent_net::NetError::unauthorized()) + "\"";
    EXPECT_EQ(log_lines.count({"WARN F7: credenciais TURN indisponíveis", erro}), 1u);
    EXPECT_EQ(turn_requests().size(), 1u);
    EXPECT_FALSE(session->turn_grant.has_value());
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(TurnPortTest, WithoutAClientNoFetchStartsAndNoRequestIsSent) {
    to_awaiting_offer();
    EXPECT_FALSE(session->turn_fetch);
    offer();
    run_until([&] { return session->phase == SessionPhase::AwaitingContext; });
    EXPECT_EQ(configured_urls(), (UrlLists{{"stun:cfg.example:3478"}}));
    EXPECT_TRUE(turn_requests().empty());
    EXPECT_EQ(log_lines.count({"F7"}), 0u);
}

// A service that never answers costs the offer its wait and nothing more;
// once the session has ended, nothing of the fetch is left running.
TEST_F(TurnPortTest, AServiceThatNeverAnswersLeavesNoTaskBehindTheSession) {
    use_client();
    answer_with(TestReply::stalled());
    to_awaiting_offer();
    run_until([&] { return turn_requests().size() == 1; });
    offer();
    advance(3s);
    ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
    EXPECT_EQ(configured_urls(), (UrlLists{{"stun:cfg.example:3478"}}));
    EXPECT_EQ(
        log_lines.count({"WARN F7: credenciais TURN não chegaram a tempo; seguindo sem relay"}),
        1u);
    push(proto::SessionEnd{sid(7), proto::SessionEndReason::EndedByOperator});
    ASSERT_TRUE(session_result.has_value());
    port->close();
    // With the session and the signalling gone, the runtime runs dry.
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace zel::agent_ports
