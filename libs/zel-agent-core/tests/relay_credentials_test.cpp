// A session's relay credentials through a scripted TURN-credential port, and
// the ICE servers it hands to the transport.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "media_fakes.hpp"
#include "turn_fakes.hpp"

namespace zel::agent_core::testing {
namespace {

using proto::SessionEndReason;
using UrlLists = std::vector<std::vector<std::string>>;

proto::IceServerCfg configured(std::vector<std::string> urls,
                               std::optional<std::string> user = std::nullopt,
                               std::optional<std::string> credential = std::nullopt) {
    proto::IceServerCfg c;
    c.urls = std::move(urls);
    c.username = std::move(user);
    if (credential)
        c.credential = proto::SecretText(*credential);
    return c;
}

UrlLists urls_of(const TransportConfig& config) {
    UrlLists out;
    for (const auto& s : config.ice_servers)
        out.push_back(s.urls);
    return out;
}

class RelayTest : public World {
  public:
    RelayTest() {
        consent->answer = std::vector<std::string>{"keyboard", "mouse", "view"};
        context->transports = factory;
        context->media = media;
        context->turn = turn;
        context->ice_servers = {configured({"stun:cfg.example:3478"})};
    }
    ~RelayTest() override {
        port->close();
        poll();
    }

    // The latest challenge answered; returns the authorization's bytes.
    ByteVec authorize_now(std::uint8_t authz_id = 1) {
        auto bytes = sign(authz_for(sid(7), last_nonce(), authz_id));
        push(proto::Authorization{sid(7), bytes});
        return bytes;
    }
    void to_awaiting_offer() {
        session_result.reset();
        start_session(sid(7));
        authorize_now();
        answered(++consents);
        ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);
    }
    void offer() { push(proto::SdpOffer{sid(7), *proto::Sdp::make("v=0 relay"), b16(0x0F)}); }
    void end_session() {
        push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        ASSERT_TRUE(session_result.has_value());
    }
    TurnGrant grant(std::uint64_t expires_at) {
        TurnGrant g;
        g.servers.push_back(granted({"turn:relay.example:3478?transport=udp",
                                     "turns:relay.example:5349", "stun:relay.example"}));
        g.servers.push_back(granted({"turn:bare.example"}, std::nullopt, std::nullopt));
        g.servers.push_back(granted({"stun:second.example:19302"}, std::nullopt, std::nullopt));
        g.expires_at = expires_at;
        return g;
    }

    std::shared_ptr<ScriptFactory> factory = std::make_shared<ScriptFactory>(io.get_executor());
    std::shared_ptr<ScriptMedia> media = std::make_shared<ScriptMedia>();
    std::shared_ptr<ScriptTurnPort> turn = std::make_shared<ScriptTurnPort>(io.get_executor());
    LogLines log_lines;
    int consents = 0;
};

TEST_F(RelayTest, AGrantArrivingDuringTheOfferJoinsAfterTheConfiguredServers) {
    start_session(sid(7));
    const auto bytes = authorize_now();
    ASSERT_EQ(turn->fetches.size(), 1u);
    EXPECT_EQ(turn->session_ids[0], sid(7).bytes());
    EXPECT_EQ(turn->authorizations[0], bytes);
    answered();

    offer();  // waits for the running fetch
    EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
    EXPECT_TRUE(factory->configs.empty());
    turn->fetches[0]->finish(grant(kUnixStart + 600));
    poll();
    ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
    ASSERT_EQ(factory->configs.size(), 1u);
    const auto& servers = factory->configs[0].ice_servers;
    // Unusable granted URLs and a server left without any are dropped.
    EXPECT_EQ(urls_of(factory->configs[0]),
              (UrlLists{{"stun:cfg.example:3478"},
                        {"turn:relay.example:3478?transport=udp", "stun:relay.example"},
                        {"stun:second.example:19302"}}));
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_FALSE(servers[0].username.has_value());
    EXPECT_EQ(servers[1].username, "u");
    ASSERT_TRUE(servers[1].credential.has_value());
    EXPECT_EQ(servers[1].credential->expose(), "c");
    EXPECT_EQ(log_lines.count({"WARN URL ICE descartada",
                               "turns: (TLS) ainda não suportado): turns:relay.example:5349"}),
              1u);
    EXPECT_EQ(
        log_lines.count({"WARN URL ICE descartada", "TURN sem credenciais: turn:bare.example"}),
        1u);
    EXPECT_FALSE(session->turn_fetch);
    EXPECT_TRUE(session->turn_grant.has_value());
}

// Whatever the service answers, the session sets up with what it has.
TEST_F(RelayTest, AFetchThatGivesNoUsableGrantLeavesTheConfiguredServers) {
    struct OutcomeCase {
        const char* name;
        std::function<std::optional<TurnFetchResult>(RelayTest&)> outcome;
        std::size_t warnings;  // "F7: credenciais TURN indisponíveis"
    };
    const OutcomeCase cases[] = {
        {"refused",
         [](RelayTest&) {
             return std::optional<TurnFetchResult>(
                 std::unexpected(PortError::permanent("não autorizado (401)")));
         },
         1},
        {"expired",
         [](RelayTest& t) { return std::optional<TurnFetchResult>(t.grant(kUnixStart)); }, 0},
        {"task failed", [](RelayTest&) { return std::optional<TurnFetchResult>(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = log_lines.count(
            {"WARN F7: credenciais TURN indisponíveis", "erro=\"não autorizado (401)\""});
        to_awaiting_offer();
        turn->fetches.back()->finish(c.outcome(*this));
        offer();
        ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
        EXPECT_EQ(urls_of(factory->configs.back()), (UrlLists{{"stun:cfg.example:3478"}}));
        EXPECT_EQ(log_lines.count({"WARN F7: credenciais TURN indisponíveis",
                                   "erro=\"não autorizado (401)\""}) -
                      before,
                  c.warnings);
        end_session();
    }
}

TEST_F(RelayTest, ALateFetchLetsTheOfferGoOnAfterThreeSecondsAndTheTickCollectsIt) {
    to_awaiting_offer();
    offer();
    advance(2999ms);
    EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
    EXPECT_TRUE(factory->configs.empty());
    advance(1ms);
    ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
    EXPECT_EQ(urls_of(factory->configs[0]), (UrlLists{{"stun:cfg.example:3478"}}));
    EXPECT_EQ(
        log_lines.count({"WARN F7: credenciais TURN não chegaram a tempo; seguindo sem relay"}),
        1u);
    // The fetch stays with the session until the tick finds it finished.
    ASSERT_TRUE(session->turn_fetch);
    EXPECT_FALSE(turn->fetches[0]->dropped);
    turn->fetches[0]->finish(grant(kUnixStart + 600));
    advance(250ms);
    EXPECT_FALSE(session->turn_fetch);
    ASSERT_TRUE(session->turn_grant.has_value());
    EXPECT_EQ(session->turn_grant->servers.size(), 3u);
}

TEST_F(RelayTest, EachAuthorizationReplacesTheFetchAndTheEndLeavesNoneBehind) {
    to_awaiting_offer();
    ASSERT_EQ(turn->fetches.size(), 1u);
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Reconnection});
    authorize_now(2);
    ASSERT_EQ(turn->fetches.size(), 2u);
    EXPECT_TRUE(turn->fetches[0]->dropped_running);  // cancelled by the new one
    turn->fetches[1]->finish(grant(kUnixStart + 600));
    advance(250ms);
    ASSERT_TRUE(session->turn_grant.has_value());

    answered(++consents);
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Reconnection});
    authorize_now(3);
    ASSERT_EQ(turn->fetches.size(), 3u);
    EXPECT_TRUE(session->turn_grant.has_value());  // a new fetch keeps the old grant
    end_session();
    EXPECT_TRUE(turn->fetches[2]->dropped_running);
    EXPECT_FALSE(session->turn_fetch);
    EXPECT_FALSE(session->turn_grant.has_value());
}

// One bad URL of host.json used to make the transport refuse every session.
TEST_F(RelayTest, UnusableConfiguredIceUrlsAreLeftOutWithAWarningAndTheSessionGoesOn) {
    context->turn = nullptr;
    context->ice_servers = {
        configured({"stun://bad.example", "stun:good.example"}),
        configured({"turns:relay.example:5349"}),
        configured({"turn:relay.example"}, "u", ""),
        configured({"turn:relay.example?transport=tcp", "turn:relay.example:3478"}, "u", "c"),
        configured({"ftp:x"}),
        configured({"turn:bare.example", "stun:bare.example"}),
    };
    const char* warnings[] = {
        "URL ICE inválida (host/porta): stun://bad.example",
        "URL ICE inválida (turns: (TLS) ainda não suportado): turns:relay.example:5349",
        "TURN sem credenciais: turn:relay.example\"",
        "URL ICE inválida (só TURN sobre UDP é suportado): turn:relay.example?transport=tcp",
        "URL ICE inválida (esquema desconhecido): ftp:x",
        "TURN sem credenciais: turn:bare.example",
    };
    to_awaiting_offer();
    offer();
    ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
    ASSERT_EQ(factory->configs.size(), 1u);
    EXPECT_EQ(
        urls_of(factory->configs[0]),
        (UrlLists{{"stun:good.example"}, {"turn:relay.example:3478"}, {"stun:bare.example"}}));
    // Each kept server names the member it came from, counted in host.json.
    std::vector<std::string> sources;
    for (const auto& server : factory->configs[0].ice_servers)
        sources.push_back(server.source);
    EXPECT_EQ(sources, (std::vector<std::string>{"network.ice_servers[0].urls",
                                                 "network.ice_servers[3].urls",
                                                 "network.ice_servers[5].urls"}));
    for (const char* w : warnings)
        EXPECT_EQ(log_lines.count({"WARN URL ICE descartada", w}), 1u) << w;
    EXPECT_EQ(log_lines.count({"WARN URL ICE descartada"}), 6u);
    EXPECT_TRUE(turn->fetches.empty());
    EXPECT_FALSE(session->turn_fetch);
}

}  // namespace
}  // namespace zel::agent_core::testing
