#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "harness.hpp"
#include "log_lines.hpp"

namespace zel::agent_core::testing {
namespace {

using proto::SessionEndReason;

const std::string kId7 = sid(7).text();

std::string ended(std::string_view reason, bool by_agent) {
    return "SessionEnded { session_id: \"" + kId7 + "\", reason: " + std::string(reason) +
           ", by_agent: " + (by_agent ? "true" : "false") + " }";
}
std::string rejected(std::string_view why) {
    return "AuthorizationRejected { session_id: \"" + kId7 + "\", why: \"" + std::string(why) +
           "\" }";
}

class SessionTest : public World {
  protected:
    SessionTest() { consent->block = true; }
    std::vector<SessionEndReason> ends() const {
        std::vector<SessionEndReason> out;
        for (const auto& e : sent_of<proto::SessionEnd>())
            out.push_back(e.reason);
        return out;
    }
};

TEST_F(SessionTest, ChallengeIsRenewedEvery120sAndTheSessionGivesUpAt180s) {
    start_session(sid(7));
    ASSERT_EQ(sent_of<proto::AuthorizationChallenge>().size(), 1u);
    const auto first = last_nonce();
    advance(119s);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), 1u);
    advance(1s);
    ASSERT_EQ(sent_of<proto::AuthorizationChallenge>().size(), 2u);
    EXPECT_NE(last_nonce(), first);
    EXPECT_EQ(session->pending_challenge->issued_at, Instant{120s});
    advance(59s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    ASSERT_TRUE(session_result.has_value());
    EXPECT_TRUE(*session_result);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationUnavailable});
    EXPECT_EQ(port->sent.back(), proto::Message(proto::SessionEnd{
                                     sid(7), SessionEndReason::AuthorizationUnavailable}));
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "SessionRequested { session_id: \"" + kId7 + "\" }");
    EXPECT_EQ(l[1], "KeyListUpdated");
    EXPECT_EQ(l.back(), ended("AuthorizationUnavailable", true));
}

TEST_F(SessionTest, AnAuthorizationAt120sIsInTimeAndOneJustAfterIsNot) {
    for (std::chrono::nanoseconds late :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms)}) {
        SCOPED_TRACE(late.count());
        journal = std::make_shared<MemoryJournal>();
        context->journal = journal;
        port->sent.clear();
        start_session(sid(7));
        const auto nonce = last_nonce();
        advance(120s + late);  // the tick re-challenges at 120 s; answer the first
        auto a = authz_for(sid(7), nonce);
        session->pending_challenge = PendingChallenge{nonce, Instant{0}};
        push(proto::Authorization{sid(7), sign(a)});
        if (late == 0ns) {
            EXPECT_EQ(session->phase, SessionPhase::AwaitingConsent);
            push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        } else {
            EXPECT_TRUE(has_line(rejected("fora da janela de 120 s do desafio")));
            EXPECT_EQ(ends().back(), SessionEndReason::AuthorizationInvalid);
        }
        ASSERT_TRUE(session_result.has_value());
        session_result.reset();
    }
}

struct RefusalCase {
    const char* name;
    std::function<void(identity::SessionAuthz&)> edit;
    const char* why;
};

class AuthorizationRefusal : public SessionTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthorizationRefusal, IsJournalledAndEndsTheSession) {
    (void)marks->save(proto::EpochMarks{3, 2});
    start_session(sid(7));
    authorize(sid(7), GetParam().edit);
    EXPECT_TRUE(has_line(rejected(GetParam().why))) << ::testing::PrintToString(lines());
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
    EXPECT_EQ(lines().back(), ended("AuthorizationInvalid", true));
    EXPECT_TRUE(sent_of<proto::Consent>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizationRefusal,
    ::testing::Values(
        RefusalCase{"scope",
                    [](auto& a) {
                        a.scope = identity::AuthzScope::Parvel;
                        a.access_type = identity::AccessType::Parvel;
                        a.device = identity::AuthzDeviceParvel{"123456789", {}};
                        a.pake_result_ref = identity::Bytes32{};
                    },
                    "escopo diferente de host"},
        RefusalCase{"session", [](auto& a) { a.session_id = b16(8); }, "session_id diverge"},
        RefusalCase{"nonce", [](auto& a) { a.nonce_agent[0] ^= 1; },
                    "nonce_agent diverge do desafio pendente"},
        RefusalCase{
            "device_id",
            [](auto& a) { std::get<identity::AuthzDeviceHost>(a.device).device_id[0] ^= 1; },
            "device_id diverge"},
        RefusalCase{
            "device_kid",
            [](auto& a) { std::get<identity::AuthzDeviceHost>(a.device).device_kid[0] ^= 1; },
            "device_kid diverge"},
        RefusalCase{"tenant", [](auto& a) { a.tenant_id[0] ^= 1; }, "tenant diverge"},
        RefusalCase{"device_epoch",
                    [](auto& a) { std::get<identity::AuthzDeviceHost>(a.device).device_epoch = 2; },
                    "device_epoch abaixo da marca"},
        RefusalCase{"tenant_epoch", [](auto& a) { a.tenant_epoch = 1; },
                    "tenant_epoch abaixo da marca"},
        RefusalCase{"proto_ver", [](auto& a) { a.proto_ver_min = 2; },
                    "proto_ver_min acima do suportado"},
        RefusalCase{"method", [](auto& a) { a.min_auth_method = "totp"; },
                    "min_auth_method fora de offered_methods"},
        RefusalCase{"prev", [](auto& a) { a.prev_authz_id = b16(9); },
                    "prev_authz_id sem autorização anterior"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, EnvelopeFailuresAreJudgedByKind) {
    struct Case {
        std::function<ByteVec(World&, const identity::SessionAuthz&)> bytes;
        const char* why;
        int fetches;  // after the one at start
    };
    const crypto::Ed25519SigningKey stranger = key(77);
    const std::vector<Case> cases = {
        {[](World& w, const auto& a) { return w.sign(a, nullptr, "https://other.example.com"); },
         "assinatura/audiência inválida", 0},
        {[&](World& w, const auto& a) { return w.sign(a, &stranger); }, "kid fora da lista ativa",
         1},
        {[](World&, const auto&) {
             return ByteVec{0xD2, 0x84, 0x01};
         },
         "autorização malformada ou fora do CDDL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        port->sent.clear();
        source->fetches = 0;
        clock->advance(31s);  // each case may fetch once
        start_session(sid(7));
        const int before = source->fetches;
        push(proto::Authorization{sid(7), c.bytes(*this, authz_for(sid(7), last_nonce()))});
        EXPECT_TRUE(has_line(rejected(c.why)));
        EXPECT_EQ(source->fetches - before, c.fetches);
        EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
        session_result.reset();
    }
}

TEST_F(SessionTest, AnUnknownKidRefreshesTheKeyListOnceThenAccepts) {
    const auto rotated = key(3);
    source->replies.push_back(key_list({cp.public_key(), rotated.public_key()}, kUnixStart));
    start_session(sid(7));
    EXPECT_EQ(source->fetches, 1);
    advance(30s);
    auto a = authz_for(sid(7), last_nonce());
    push(proto::Authorization{sid(7), sign(a, &rotated)});
    EXPECT_EQ(source->fetches, 2);
    EXPECT_EQ(session->phase, SessionPhase::AwaitingConsent);
    const auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "KeyListUpdated"), 2);
}

TEST_F(SessionTest, AnUnknownKidWithin30sOfTheLastFetchIsRefusedWithoutFetching) {
    const auto rotated = key(3);
    source->replies.push_back(key_list({cp.public_key(), rotated.public_key()}, kUnixStart));
    start_session(sid(7));
    advance(29s);
    auto a = authz_for(sid(7), last_nonce());
    push(proto::Authorization{sid(7), sign(a, &rotated)});
    EXPECT_EQ(source->fetches, 1);
    EXPECT_TRUE(has_line(rejected("kid fora da lista ativa")));
}

TEST_F(SessionTest, AKnownButRetiredKeyIsRefusedWithoutARefresh) {
    const auto retired = key(3);
    identity::AuthzKeyList list;
    list.issued_at = kUnixStart - 50;
    list.not_after = kUnixStart + 86'400;
    list.entries = {
        identity::AuthzKeyEntry::make(cp.public_key().bytes(), identity::KeyState::Active,
                                      kUnixStart + 86'400),
        identity::AuthzKeyEntry::make(retired.public_key().bytes(), identity::KeyState::Retired,
                                      kUnixStart + 86'400)};
    source->replies = {identity::sign_authz_key_list(list, root)};
    start_session(sid(7));
    advance(40s);
    push(proto::Authorization{sid(7), sign(authz_for(sid(7), last_nonce()), &retired)});
    EXPECT_EQ(source->fetches, 1);
    EXPECT_TRUE(has_line(rejected("kid fora da lista ativa")));
}

TEST_F(SessionTest, AcceptanceRaisesTheEpochMarks) {
    (void)marks->save(proto::EpochMarks{3, 1});
    start_session(sid(7));
    authorize(sid(7), [](auto& a) {
        std::get<identity::AuthzDeviceHost>(a.device).device_epoch = 5;
        a.tenant_epoch = 7;
    });
    EXPECT_EQ(marks->load(), (proto::EpochMarks{5, 7}));
    EXPECT_EQ(session->phase, SessionPhase::AwaitingConsent);
    EXPECT_TRUE(has_line("AuthorizationAccepted { session_id: \"" + kId7 + "\", renewal: false }"));
}

class FailingMarks final : public EpochMarksPort {
  public:
    proto::EpochMarks load() override { return {}; }
    std::expected<void, PortError> save(const proto::EpochMarks&) override {
        return std::unexpected(PortError::temporary("disco cheio"));
    }
};

// A renewal showing a raised device epoch revokes the session; marks that
// cannot be saved then change nothing of that, and are said with the reason.
class Revocation : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Revocation, ARenewalShowingARaisedDeviceEpochRevokesTheSession) {
    const bool marks_saved = GetParam();
    start_session(sid(7));
    authorize(sid(7));
    // What the media step will do once the transport is up.
    session->consent_question.reset();
    session->media_active = true;
    session->phase = SessionPhase::Active;
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Periodic});
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    if (!marks_saved)
        context->marks = std::make_shared<FailingMarks>();
    zel::test::LogLines log;
    authorize(
        sid(7),
        [](auto& a) {
            a.prev_authz_id = b16(1);
            std::get<identity::AuthzDeviceHost>(a.device).device_epoch = 4;
            a.tenant_epoch = 6;
        },
        2);
    if (marks_saved) {
        EXPECT_EQ(marks->load(), (proto::EpochMarks{4, 6}));
    }
    EXPECT_EQ(log.count({" WARN marcas de epoch da revogação não gravadas",
                         "sessao=\"" + kId7 + "\"", "erro=\"disco cheio\""}),
              marks_saved ? 0u : 1u)
        << log.all();
    EXPECT_TRUE(has_line("Revoked { session_id: \"" + kId7 + "\" }"));
    EXPECT_EQ(ends(), std::vector{SessionEndReason::Revoked});
    EXPECT_EQ(lines().back(), ended("Revoked", true));
}

INSTANTIATE_TEST_SUITE_P(Marks, Revocation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Saved" : "NotSaved"; });

TEST_F(SessionTest, RenewalRulesGuardTheRunningAuthorization) {
    consent->block = false;
    struct Case {
        std::function<void(identity::SessionAuthz&)> edit;
        const char* why;  // nullptr: accepted as a renewal
    };
    const std::vector<Case> cases = {
        {[](auto& a) { a.prev_authz_id.reset(); }, "renovação sem prev_authz_id da vigente"},
        {[](auto& a) { a.operator_.display.name = "Outra"; }, "operador diverge na renovação"},
        {[](auto& a) { a.access_type = identity::AccessType::Unattended; },
         "access_type diverge na renovação"},
        {[](auto& a) { a.authz_id = b16(1); }, "authz_id repetido"},
        {[](auto& a) {
             a.permissions_max = {"mouse", "zoom"};
         },
         nullptr},
    };
    int answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why ? c.why : "accepted");
        port->sent.clear();
        consent->answer = std::vector<std::string>{"keyboard", "mouse"};
        start_session(sid(7));
        authorize(sid(7));
        answered(++answers);
        ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);
        session->media_active = true;
        session->phase = SessionPhase::Active;
        push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Periodic});
        authorize(
            sid(7),
            [&](auto& a) {
                a.prev_authz_id = b16(1);
                c.edit(a);
            },
            2);
        if (c.why) {
            EXPECT_TRUE(has_line(rejected(c.why)));
            EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
        } else {
            EXPECT_TRUE(
                has_line("AuthorizationAccepted { session_id: \"" + kId7 + "\", renewal: true }"));
            EXPECT_EQ(session->permissions, std::vector<std::string>{"mouse"});
            EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
            EXPECT_EQ(consent->requests.size(), 1u);  // no second question
            push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        }
        ASSERT_TRUE(session_result.has_value());
        session_result.reset();
        consent->requests.clear();
    }
}

TEST_F(SessionTest, ASecondAuthorizationWithoutAChallengeIsIgnored) {
    start_session(sid(7));
    const auto nonce = last_nonce();
    authorize(sid(7));
    push(proto::Authorization{sid(7), sign(authz_for(sid(7), nonce, 2))});
    EXPECT_TRUE(has_line("AuthorizationIgnored { session_id: \"" + kId7 +
                         "\", why: \"sem authorization_challenge pendente\" }"));
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(SessionTest, UnattendedAccessSkipsConsentOnlyWhenThePolicyAllowsIt) {
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow);
        context->policy.allow_unattended = allow;
        context->policy.allowed_permissions = std::vector<std::string>{"view", "mouse"};
        port->sent.clear();
        consent->requests.clear();
        start_session(sid(7));
        authorize(sid(7), [](auto& a) { a.access_type = identity::AccessType::Unattended; });
        if (!allow)
            consent->wait_asked(1);
        EXPECT_EQ(session->permissions, (std::vector<std::string>{"mouse", "view"}));
        if (allow) {
            EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
            EXPECT_EQ(session->phase_deadline, clock->now() + 60s);
            EXPECT_EQ(consent->asked(), 0);
            EXPECT_TRUE(sent_of<proto::Consent>().empty());
            EXPECT_FALSE(has_line("ConsentShown { session_id: \"" + kId7 + "\" }"));
            // Unattended life is capped at 300 s.
            EXPECT_EQ(session->accepted_authz->renew_by, clock->now() + 300s);
            EXPECT_EQ(session->accepted_authz->renew_at, clock->now() + 225s);
            advance(60s);
            EXPECT_EQ(ends().back(), SessionEndReason::NegotiationFailed);
        } else {
            ASSERT_EQ(consent->requests.size(), 1u);
            EXPECT_TRUE(consent->requests[0].unattended_requested);
            EXPECT_EQ(consent->requests[0].permissions,
                      (std::vector<std::string>{"mouse", "view"}));
            push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        }
        ASSERT_TRUE(session_result.has_value());
        session_result.reset();
    }
}

TEST_F(SessionTest, ConsentAcceptedGrantsOnlyWhatWasAskedAndWaitsForTheOffer) {
    consent->block = false;
    consent->answer = std::vector<std::string>{"view", "camera", "mouse"};
    start_session(sid(7));
    authorize(sid(7));
    answered();
    ASSERT_EQ(consent->requests.size(), 1u);
    const auto& r = consent->requests[0];
    EXPECT_EQ(r.session_id, sid(7).bytes());
    EXPECT_EQ(r.name, "Ana Souza");
    EXPECT_EQ(r.permissions, (std::vector<std::string>{"keyboard", "mouse", "view"}));
    EXPECT_FALSE(r.unattended_requested);
    const auto consents = sent_of<proto::Consent>();
    ASSERT_EQ(consents.size(), 1u);
    EXPECT_EQ(consents[0].decision, proto::ConsentDecision::Accepted);
    ASSERT_EQ(consents[0].accepted_permissions.size(), 2u);
    EXPECT_EQ(consents[0].accepted_permissions[0].view(), "mouse");
    EXPECT_EQ(consents[0].accepted_permissions[1].view(), "view");
    EXPECT_TRUE(has_line("ConsentAccepted { session_id: \"" + kId7 +
                         "\", permissions: [\"mouse\", \"view\"] }"));
    EXPECT_EQ(session->phase, SessionPhase::AwaitingOffer);
    advance(59s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::NegotiationFailed});
}

TEST_F(SessionTest, ConsentRefusalAnswersTheOperatorBeforeEnding) {
    consent->block = false;
    consent->answer = std::nullopt;
    start_session(sid(7));
    authorize(sid(7));
    answered();
    ASSERT_TRUE(session_result.has_value());
    const auto n = port->sent.size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(port->sent[n - 2],
              proto::Message(proto::Consent{sid(7), proto::ConsentDecision::Rejected, {}}));
    EXPECT_EQ(port->sent[n - 1],
              proto::Message(proto::SessionEnd{sid(7), SessionEndReason::ConsentRejected}));
    EXPECT_TRUE(has_line("ConsentRejected { session_id: \"" + kId7 + "\" }"));
    EXPECT_EQ(lines().back(), ended("ConsentRejected", true));
}

TEST_F(SessionTest, ConsentTimeoutSendsOnlyTheEnd) {
    context->policy.consent_timeout_secs = 0;  // clamped to 5 s
    consent->block = true;
    start_session(sid(7));
    authorize(sid(7));
    consent->wait_asked(1);
    EXPECT_EQ(consent->asked(), 1);
    advance(4s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    ASSERT_TRUE(session_result.has_value());
    EXPECT_TRUE(sent_of<proto::Consent>().empty());
    EXPECT_EQ(ends(), std::vector{SessionEndReason::ConsentTimeout});
    EXPECT_TRUE(has_line("ConsentTimeout { session_id: \"" + kId7 + "\" }"));
    // The end stopped the question and joined its thread.
    EXPECT_EQ(consent->stopped(), 1);
    EXPECT_EQ(lines().back(), ended("ConsentTimeout", true));
}

class ThrowingConsent final : public ConsentPort {
  public:
    std::optional<std::vector<std::string>> ask(const ConsentRequest&, std::stop_token) override {
        throw std::runtime_error("janela fechada");
    }
};

TEST_F(SessionTest, AFailingConsentPortCountsAsATimeout) {
    context->consent = std::make_shared<ThrowingConsent>();
    start_session(sid(7));
    authorize(sid(7));
    run_until([&] { return session_result.has_value(); });
    EXPECT_EQ(ends(), std::vector{SessionEndReason::ConsentTimeout});
    EXPECT_TRUE(sent_of<proto::Consent>().empty());
}

TEST_F(SessionTest, MarksThatCannotBeSavedRefuseTheAuthorization) {
    context->marks = std::make_shared<FailingMarks>();
    start_session(sid(7));
    authorize(sid(7));
    EXPECT_TRUE(has_line(rejected("falha ao persistir marcas de epoch")));
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
}

TEST_F(SessionTest, AConsentLongerThanTheSetUpLimitLosesToIt) {
    context->policy.consent_timeout_secs = 600;
    consent->block = true;
    start_session(sid(7));
    advance(100s);
    session->pending_challenge->issued_at = clock->now();
    authorize(sid(7));
    consent->wait_asked(1);
    advance(80s);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::NegotiationFailed});
}

TEST_F(SessionTest, PeriodicRenewalPausesThenExpires) {
    consent->block = false;
    consent->answer = std::vector<std::string>{"mouse"};
    start_session(sid(7));
    authorize(sid(7));  // life 600 s: renew_at +480 s, renew_by +600 s
    answered();
    const auto t0 = clock->now();
    session->media_active = true;
    session->phase = SessionPhase::Active;
    session->phase_deadline.reset();
    const auto challenges = sent_of<proto::AuthorizationChallenge>().size();
    advance(479s);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), challenges);
    advance(1s);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), challenges + 1);
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    advance(120s);  // renew_by; the challenge is 120 s old, so re-sent too
    EXPECT_EQ(clock->now() - t0, 600s);
    EXPECT_TRUE(session->media_paused);
    advance(1s);
    advance(58s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationExpired});
    const auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(),
                         "ReauthorizationRequested { session_id: \"" + kId7 +
                             "\", why: \"renovação periódica (renew_by)\" }"),
              1);
    EXPECT_EQ(std::count(l.begin(), l.end(),
                         "MediaPaused { session_id: \"" + kId7 + "\", why: \"renew_by vencido\" }"),
              1);
}

TEST_F(SessionTest, RenewalTimesFollowTheAuthorizationLifeAndThePolicyCaps) {
    struct Case {
        identity::AccessType access;
        std::uint64_t span;
        bool parvel;
        std::chrono::milliseconds renew_at, renew_by;
    };
    const std::vector<Case> cases = {
        {identity::AccessType::Supervised, 600, false, 480'000ms, 600'000ms},
        {identity::AccessType::Unattended, 600, false, 225'000ms, 300'000ms},
        {identity::AccessType::Supervised, 2, false, 1'500ms, 2'000ms},
        {identity::AccessType::Supervised, 3, false, 2'250ms, 3'000ms},
        {identity::AccessType::Supervised, 5000, false, 1'680'000ms, 1'800'000ms},
        {identity::AccessType::Parvel, 600, true, 600'000ms, 600'000ms},
    };
    const Instant now = 1000s;
    for (const auto& c : cases) {
        identity::SessionAuthz a;
        a.access_type = c.access;
        a.iat = 1000;
        a.renew_by = 1000 + c.span;
        const auto t = renewal_times(context->policy, context->settings, a, c.parvel, {}, now);
        EXPECT_EQ(t, (RenewalTimes{now + c.renew_by, now + c.renew_at})) << c.span;
    }
    // A Parvel revalidation never extends the session.
    identity::SessionAuthz a;
    a.access_type = identity::AccessType::Parvel;
    a.iat = 1000;
    a.renew_by = 1600;
    const auto t = renewal_times(context->policy, context->settings, a, true, now + 100s, now);
    EXPECT_EQ(t.renew_by, now + 100s);
}

TEST_F(SessionTest, WrongTurnAndForeignMessagesAreIgnoredUnanswered) {
    start_session(sid(7));
    const auto sent = port->sent.size();
    push(proto::SessionContext{sid(7), proto::Role::Agent, {1, 2}});
    EXPECT_EQ(session->last_ignored, kContextOutOfTurn);
    session->last_ignored = {};
    push(proto::SessionContext{sid(7), proto::Role::Operator, {1, 2}});  // before AwaitingContext
    EXPECT_EQ(session->last_ignored, kContextOutOfTurn);
    push(proto::Pake{sid(7), proto::Role::Operator, 0, Nonce16{}, {1}});
    EXPECT_EQ(session->last_ignored, kPakeOutOfTurn);
    push(proto::SessionEnd{sid(8), SessionEndReason::EndedByOperator});  // another session
    push(proto::Consent{sid(7), proto::ConsentDecision::Accepted, {}});
    push(proto::AuthorizationChallenge{sid(7), Nonce16{}});
    push(proto::SessionRequest{sid(7), proto::Scope::Host, std::nullopt});  // its own id
    push(proto::HelloAck{1});
    push_event(F5Disconnected{});
    push_event(F5Connected{});
    EXPECT_EQ(port->sent.size(), sent);
    EXPECT_FALSE(session_result.has_value());
    EXPECT_TRUE(session->pending_challenge.has_value());
}

TEST_F(SessionTest, CandidatesBeforeATransportAreKeptUpTo64) {
    start_session(sid(7));
    auto cand = [](std::string t) {
        return proto::IceCandidate{sid(7), *proto::Candidate::make(std::move(t)), std::nullopt,
                                   std::nullopt};
    };
    push(cand(""));
    for (int i = 0; i < 70; ++i)
        push(cand("candidate:" + std::to_string(i)));
    ASSERT_EQ(session->pending_candidates.size(), 64u);
    EXPECT_EQ(session->pending_candidates.front(), "candidate:0");
    EXPECT_EQ(session->pending_candidates.back(), "candidate:63");
}

TEST_F(SessionTest, ReauthorizationWhileAskingDropsTheQuestionAndChallengesAgain) {
    consent->block = true;
    start_session(sid(7));
    authorize(sid(7));
    consent->wait_asked(1);
    ASSERT_EQ(session->phase, SessionPhase::AwaitingConsent);
    const auto challenges = sent_of<proto::AuthorizationChallenge>().size();
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Periodic});
    EXPECT_FALSE(session->consent_question);
    EXPECT_EQ(consent->stopped(), 1);  // the dropped question's thread is gone
    EXPECT_FALSE(session->accepted_authz);
    EXPECT_TRUE(session->permissions.empty());
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), challenges + 1);
    EXPECT_TRUE(
        has_line("ReauthorizationRequested { session_id: \"" + kId7 + "\", why: \"periodic\" }"));
    // A reused authz_id is refused even in a new round.
    authorize(
        sid(7), [](auto& a) { a.prev_authz_id = b16(1); }, 1);
    EXPECT_TRUE(has_line(rejected("authz_id repetido")));
}

class FakeTransport final : public TransportHandle {
  public:
    const Fingerprint& local_fingerprint() const override { return fp_; }
    asio::awaitable<std::expected<std::string, TransportError>> accept_offer(std::string) override {
        co_return std::string("v=0");
    }
    asio::awaitable<std::expected<std::optional<Fingerprint>, TransportError>> remote_fingerprint()
        override {
        co_return std::optional<Fingerprint>{};
    }
    asio::awaitable<std::expected<void, TransportError>> add_remote_candidate(
        std::string candidate) override {
        candidates->push_back(std::move(candidate));
        co_return std::unexpected(TransportError{TransportError::Kind::TooLarge, "x"});
    }
    asio::awaitable<std::expected<void, TransportError>> bind_fingerprint(Fingerprint) override {
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<std::expected<void, TransportError>> send_video(AccessUnit) override {
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<void> close() override {
        ++*closes;
        co_return;
    }
    // A quiet driver: the wait ends only when the run loop cancels it.
    asio::awaitable<std::optional<DriverEvent>> next_event() override {
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return std::nullopt;
    }

    std::shared_ptr<std::vector<std::string>> candidates =
        std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int> closes = std::make_shared<int>(0);

  private:
    Fingerprint fp_{};
};

class FakeInput final : public InputSink {
  public:
    void input(const InputMsg&) override {}
    void release_all() override { ++*releases; }
    void clipboard(std::span<const std::uint8_t>) override {}
    void file(std::span<const std::uint8_t>) override {}
    std::shared_ptr<int> releases = std::make_shared<int>(0);
};

TEST_F(SessionTest, CandidatesGoToTheTransportAndReauthorizationBeforeMediaClosesIt) {
    start_session(sid(7));
    auto transport = std::make_unique<FakeTransport>();
    auto candidates = transport->candidates;
    auto closes = transport->closes;
    session->transport = std::move(transport);
    push(proto::IceCandidate{sid(7), *proto::Candidate::make("candidate:1"), std::nullopt,
                             std::nullopt});
    EXPECT_EQ(*candidates, std::vector<std::string>{"candidate:1"});  // a refusal is silent
    EXPECT_TRUE(session->pending_candidates.empty());
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Reconnection});
    EXPECT_EQ(*closes, 1);
    EXPECT_FALSE(session->transport);
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(SessionTest, PermissionsChangedWhileMediaRunSuspendsInputOnly) {
    start_session(sid(7));
    authorize(sid(7));
    session->consent_question.reset();
    session->media_active = true;
    session->phase = SessionPhase::Active;
    auto input = std::make_unique<FakeInput>();
    auto releases = input->releases;
    session->input_sink = std::move(input);
    const auto challenges = sent_of<proto::AuthorizationChallenge>().size();
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::PermissionsChanged});
    EXPECT_TRUE(session->input_suspended);
    EXPECT_EQ(*releases, 1);
    EXPECT_TRUE(session->media_active);
    EXPECT_TRUE(session->accepted_authz.has_value());
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), challenges + 1);
    push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
    EXPECT_EQ(*releases, 2);  // the end releases held input once more
}

TEST_F(SessionTest, TheOperatorsEndIsSilentAndARevocationIsJournalled) {
    start_session(sid(7));
    push(proto::SessionEnd{sid(7), SessionEndReason::Revoked});
    ASSERT_TRUE(session_result.has_value());
    EXPECT_FALSE(*session_result);
    EXPECT_TRUE(ends().empty());
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "Revoked { session_id: \"" + kId7 + "\" }");
    EXPECT_EQ(l.back(), ended("Revoked", false));
}

TEST_F(SessionTest, TheContextsRandomSourceMakesEveryRunRepeatable) {
    auto run = [&](std::uint64_t seed) {
        context->random = std::make_shared<SeededRandom>(seed);
        port->sent.clear();
        session_result.reset();
        start_session(sid(7));
        const auto nonce = last_nonce();
        push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        EXPECT_TRUE(session_result.has_value());
        return nonce;
    };
    const auto first = run(42);
    EXPECT_EQ(first, *SeededRandom(42).array<16>());  // drawn from the context, first
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(43), first);
}

TEST_F(SessionTest, AFloodOfMessagesForTheSessionNeverGrowsItsRecord) {
    start_session(sid(7));
    std::vector<proto::Message> kinds = {
        proto::Pake{sid(7), proto::Role::Operator, 1, std::nullopt, {1}},
        proto::SessionContext{sid(7), proto::Role::Agent, {1}},
        proto::IceCandidate{sid(7), *proto::Candidate::make("c"), std::nullopt, std::nullopt},
        proto::PakeResult{sid(7), {1}},
        proto::SessionRequest{sid(9), proto::Scope::Parvel, std::nullopt},
        proto::SdpOffer{sid(7), *proto::Sdp::make("v=0"), Nonce16{}},
    };
    for (int i = 0; i < 3000; ++i)
        push(kinds[static_cast<std::size_t>(i) % kinds.size()]);
    EXPECT_FALSE(session_result.has_value());
    EXPECT_EQ(session->pending_candidates.size(), 64u);
    EXPECT_EQ(sent_of<proto::SessionEnd>().size(), 500u);  // one per foreign request
}

}  // namespace
}  // namespace zel::agent_core::testing
