// A Parvel session against the operator's side of the access-code exchange.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "media_fakes.hpp"
#include "zel/identity/parvel.hpp"
#include "zel/pake/operator.hpp"

namespace zel::agent_core::testing {
namespace {

using proto::SessionEndReason;
// Every message in these tests belongs to session sid(7); its text form is kept here because the
// expected log lines quote it.
const std::string kId = sid(7).text();
constexpr std::string_view kPublicId = "123456789";
constexpr std::string_view kCode = "1234567890";

// Builds the expected text of a log line whose one field is the session id, such as PakeAuthorized
// { session_id: "..." }.
std::string id_line(std::string_view kind) {
    return std::string(kind) + " { session_id: \"" + kId + "\" }";
}

// Plays the operator against a real Session over scripted signalling and a fake clock. counter and
// offer outlive each Session, so a test that calls start() several times keeps spending attempts
// of the same code unless it puts a new ParvelCodeState in offer.code first.
class ParvelTest : public World {
  public:
    ParvelTest() {
        offer.public_id = std::string(kPublicId);
        offer.agent_key = std::make_shared<crypto::Ed25519SigningKey>(key(0x50));
        // A freshly offered code: its counter starts at 0.
        EXPECT_TRUE(counter->write(pake::CounterKey{}, 0).has_value());
        offer.code = std::make_shared<ParvelCodeState>(kCode, pake::CounterKey{}, counter);
        context->parvel_offer = offer;
    }

    // Can run several times in one test. It does not clear session_result or port->sent, so the
    // caller must do that between sessions. Its ASSERT leaves only this helper, not the calling
    // test.
    void start() {
        // An existing inbox keeps serving its port across sessions. A test that replaces port must
        // also reset inbox, or the new session would go on listening to the old stream.
        if (!inbox)
            inbox = SignalInbox::start(port, strand);
        // Replacing the pointer destroys the previous Session, whose coroutine works on that
        // object, so the earlier run must have ended before start() is called again.
        session = std::make_unique<Session>(context, sid(7), offer, strand);
        // The handler fills session_result only when the coroutine returns. That is why an empty
        // session_result means "still running" throughout these tests, and a filled one means the
        // session has ended.
        asio::co_spawn(io, session_run(*session, *inbox), [this](std::exception_ptr e, bool by) {
            if (e)
                std::rethrow_exception(e);
            session_result = by;
        });
        poll();
        ASSERT_EQ(session->phase, SessionPhase::AwaitingPakeAuthorization);
    }
    // Describes an authorization that fits the current session in every field. It needs the nonce
    // of a challenge, so it is of use only after start().
    identity::PvPakeAuthz pv_authz() {
        identity::PvPakeAuthz a;
        a.authz_id = b16(0x21);
        a.session_id = sid(7).bytes();
        a.iat = clock->now_unix();
        // The 90 second validity counts from the fake clock at the time of the call, so an
        // authorization made after advance(150s) is still fresh.
        a.exp = a.iat + 90;
        a.nonce_agent = last_nonce();
        a.operator_id = b16(4);
        a.operator_pk = key(60).public_key().bytes();
        a.tenant_id = b16(0x7E);
        a.public_id = std::string(kPublicId);
        a.agent_pk = offer.agent_key->public_key().bytes();
        return a;
    }
    // The edit is applied before signing, so an altered authorization still carries a valid
    // signature and its refusal comes from the changed field.
    void authorize_pake(const std::function<void(identity::PvPakeAuthz&)>& edit = {}) {
        auto a = pv_authz();
        if (edit)
            edit(a);
        auto bytes = identity::sign_pv_pake_authz(a, cp, kAudience);
        ASSERT_TRUE(bytes.has_value());
        push(proto::Authorization{sid(7), *bytes});
    }
    // Gives the operator the values both sides must agree on. The nonce comes from the
    // authorization the session has stored, so this must be called after authorize_pake() has been
    // accepted; earlier it would hold a default nonce that matches no challenge.
    pake::PakeBinding binding() {
        const auto a = pv_authz();
        return pake::PakeBinding{
            std::string(kPublicId),
            std::string(kAudience),
            sid(7).bytes(),
            session->pv_authz ? session->pv_authz->authz.nonce_agent : Nonce16{},
            a.operator_pk,
            a.agent_pk};
    }
    static proto::Pake to_message(const pake::PakeWire& w) {
        return proto::Pake{sid(7), proto::Role::Operator, w.seq, w.nonce_operator, w.payload};
    }
    // The role is set to Agent whatever the message says, which is why exchange() checks the role
    // of the reply separately.
    static pake::PakeWire to_wire(const proto::Pake& m) {
        return pake::PakeWire{m.session_id.bytes(), pake::PakeRole::Agent, m.seq, m.nonce_operator,
                              m.payload};
    }
    // The operator's whole exchange with `typed`; its confirm key when it
    // could check the agent's reply.
    std::optional<crypto::SecureArray<32>> exchange(std::string_view typed) {
        auto started = pake::OperatorAwaitAgent::start(binding(), typed, b16(0x33));
        EXPECT_TRUE(started.has_value());
        if (!started)
            return std::nullopt;
        // push() lets the session handle the first message, so its reply can be read straight
        // away.
        push(to_message(started->message));
        auto replies = sent_of<proto::Pake>();
        // sent_of() looks through the whole of port->sent, so an earlier session's reply would be
        // counted too. Tests clear the list or take a new port before each further exchange.
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty())
            return std::nullopt;
        EXPECT_EQ(replies[0].role, proto::Role::Agent);
        // The operator's state is moved from, so each started exchange can take one reply. With a
        // wrong code the two sides hold different secrets and the reply does not check out.
        auto finish = std::move(started->state).on_agent_message(to_wire(replies[0]));
        if (!finish) {
            // A wrong code: the operator cannot finish; send a tag of its own.
            auto bogus = started->message;
            // The first message serves as a template: the nonce is dropped and 32 fixed bytes
            // stand where the tag goes. Without this message the agent would keep waiting for a
            // tag and the attempt would not be settled here.
            bogus.seq = 2;
            bogus.nonce_operator.reset();
            bogus.payload.assign(32, 0x77);
            push(to_message(bogus));
            return std::nullopt;
        }
        // The tag goes out before the key is returned, so when the caller gets the key the session
        // has already handled the tag.
        push(to_message(finish->message));
        return std::move(finish->confirm_key);
    }
    // Lists only the session_end messages the agent itself sent, in order. It is empty when the
    // operator or a closed stream ended the session.
    std::vector<SessionEndReason> ends() const {
        std::vector<SessionEndReason> out;
        for (const auto& e : sent_of<proto::SessionEnd>())
            out.push_back(e.reason);
        return out;
    }

    // Holds the attempt counts outside the code objects, one per CounterKey. A new code needs its
    // own entry written as 0, or the same entry set back to 0, before it is used.
    std::shared_ptr<pake::MemoryCodeCounter> counter = std::make_shared<pake::MemoryCodeCounter>();
    ParvelOffer offer;
};

// Follows the good path: a message out of turn, the authorization, the exchange, the signed result
// and the next challenge.
TEST_F(ParvelTest, AnExchangeWithTheRightCodeSignsItsResultAndChallengesAgain) {
    start();
    push(proto::Pake{sid(7), proto::Role::Operator, 0, b16(1), {1, 2}});
    EXPECT_EQ(session->last_ignored, kPakeOutOfTurn);  // before the authorization
    authorize_pake();
    ASSERT_EQ(session->phase, SessionPhase::AwaitingPake);
    EXPECT_EQ(lines().back(), id_line("PakeAuthorized"));
    ASSERT_TRUE(session->phase_deadline.has_value());
    // The phase limit is measured from the moment the authorization was accepted. The fake clock
    // has not moved since, so the comparison can be exact.
    EXPECT_EQ(*session->phase_deadline, clock->now() + 60s);
    authorize_pake();  // again in AwaitingPake: dropped
    EXPECT_EQ(lines().back(), id_line("PakeAuthorized"));
    // Taken before the exchange because start() has already caused a challenge; the check at the
    // end looks for exactly one more.
    const auto challenges = sent_of<proto::AuthorizationChallenge>().size();

    auto confirm = exchange(kCode);
    ASSERT_TRUE(confirm.has_value());
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    // The 60 second limit belongs to the exchange alone and must be gone once it succeeds, or it
    // would cut off the wait for the second authorization.
    EXPECT_FALSE(session->phase_deadline.has_value());
    const auto results = sent_of<proto::PakeResult>();
    ASSERT_EQ(results.size(), 1u);
    auto result = identity::verify_pv_pake_result(results[0].cose_sign1,
                                                  offer.agent_key->public_key().bytes(), kAudience);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->public_id, kPublicId);
    EXPECT_EQ(result->session_id, sid(7).bytes());
    // The operator's key and the value signed by the agent are equal only if both sides reached
    // the same secret.
    EXPECT_TRUE(std::equal(confirm->data(), confirm->data() + 32, result->pake_confirm.begin()));
    ASSERT_TRUE(session->pake_confirm.has_value());
    EXPECT_EQ(*session->pake_confirm, result->pake_confirm);
    // The reference is a digest of the signed bytes exactly as sent. The next authorization has to
    // repeat it, which ties it to this exchange.
    EXPECT_EQ(session->pake_result_ref, identity::object_digest(results[0].cose_sign1));
    EXPECT_EQ(lines().back(), id_line("PakeSucceeded"));

    // The result goes out before the new challenge.
    const auto& sent = port->sent;
    ASSERT_GE(sent.size(), 2u);
    EXPECT_NE(sent[sent.size() - 2].get_if<proto::PakeResult>(), nullptr);
    EXPECT_NE(sent.back().get_if<proto::AuthorizationChallenge>(), nullptr);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>().size(), challenges + 1);
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(ParvelTest, AWrongCodeFailsTheExchangeAndCountsTheAttempt) {
    start();
    authorize_pake();
    EXPECT_FALSE(exchange("9999999999").has_value());
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(sent_of<proto::PakeFailed>().size(), 1u);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    // The failure is the last line but one, since ending the session writes a line after it.
    EXPECT_EQ(l[l.size() - 2], "PakeFailed { session_id: \"" + kId + "\", code_locked: false }");
    // The code state is shared with the session, so its mutex is held while the attempts are read.
    std::lock_guard lock(offer.code->mutex);
    EXPECT_LT(offer.code->code.remaining_attempts(), 3);
}

// All three sessions use the same offer.code, so the failures add up: attempts 0 and 1 report
// code_locked: false, and attempt 2 uses up the last of the three and reports true.
TEST_F(ParvelTest, TheCodeIsLockedAfterItsLastAttempt) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        port->sent.clear();
        session_result.reset();
        start();
        authorize_pake();
        EXPECT_FALSE(exchange("9999999999").has_value());
        ASSERT_TRUE(session_result.has_value());
        const std::string locked = attempt == 2 ? "true" : "false";
        EXPECT_TRUE(
            has_line("PakeFailed { session_id: \"" + kId + "\", code_locked: " + locked + " }"));
    }
}

struct RefusalCase {
    const char* name;
    std::function<void(identity::PvPakeAuthz&)> edit;
    // The exact reason text expected in the log; the comparison covers the whole line, so a change
    // of wording in the session must be repeated here.
    const char* why;
};

// Each case changes one field of an otherwise fitting authorization. The session ends as
// AuthorizationInvalid but sends no PakeFailed, because no exchange was authorized.
TEST_F(ParvelTest, ExchangeAuthorizationsOutOfOrderAreRefused) {
    const RefusalCase cases[] = {
        {"nonce", [](auto& a) { a.nonce_agent = b16(0xEE); },
         "nonce_agent diverge do desafio pendente"},
        {"session", [](auto& a) { a.session_id = b16(0xEE); }, "session_id diverge"},
        {"public id", [](auto& a) { a.public_id = "987654321"; },
         "public_id/agent_pk divergem dos do agente"},
        {"agent key", [](auto& a) { a.agent_pk = key(0x51).public_key().bytes(); },
         "public_id/agent_pk divergem dos do agente"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port->sent.clear();
        session_result.reset();
        start();
        authorize_pake(c.edit);
        ASSERT_TRUE(session_result.has_value());
        EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
        EXPECT_TRUE(has_line("AuthorizationRejected { session_id: \"" + kId + "\", why: \"" +
                             c.why + "\" }"));
        EXPECT_TRUE(sent_of<proto::PakeFailed>().empty());
    }
    // Signed by a key outside the list.
    port->sent.clear();
    session_result.reset();
    start();
    // The content fits the session and only the signer differs. authorize_pake() cannot be used
    // here because it signs with cp.
    auto bytes = identity::sign_pv_pake_authz(pv_authz(), key(9), kAudience);
    ASSERT_TRUE(bytes.has_value());
    push(proto::Authorization{sid(7), *bytes});
    ASSERT_TRUE(session_result.has_value());
    EXPECT_TRUE(has_line("AuthorizationRejected { session_id: \"" + kId +
                         "\", why: \"kid fora da lista ativa\" }"));
}

TEST_F(ParvelTest, AReauthorizationOrTheDeadlineAbortsARunningExchange) {
    start();
    authorize_pake();
    // The operator's side is driven by hand because exchange() would go on to send the tag and
    // finish the run.
    auto started = pake::OperatorAwaitAgent::start(binding(), kCode, b16(0x33));
    ASSERT_TRUE(started.has_value());
    push(to_message(started->message));  // the run now waits for the tag
    push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Reconnection});
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(sent_of<proto::PakeFailed>().size(), 1u);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
    EXPECT_FALSE(session->pake_run.has_value());

    port->sent.clear();
    session_result.reset();
    start();
    authorize_pake();
    // 59 seconds leave the session running and one more reaches the 60 second limit. No operator
    // message was sent this time, yet PakeFailed still goes out.
    advance(59s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(sent_of<proto::PakeFailed>().size(), 1u);
    EXPECT_EQ(ends(), std::vector{SessionEndReason::AuthorizationInvalid});
}

// However the session ends while its exchange waits for the operator's tag,
// the attempt counts as failed and the code is free for the next exchange.
TEST_F(ParvelTest, AnEndWhileTheExchangeWaitsFreesTheCodeForTheNext) {
    struct EndCase {
        const char* name;
        // Runs between start() and authorize_pake(), so it can use up set-up time before the phase
        // limit starts to count.
        std::function<void(ParvelTest&)> before;  // ahead of the exchange authorization
        std::function<void(ParvelTest&)> end;
        // Empty where the other side ended the session or the stream closed, since the agent then
        // sends no session_end.
        std::vector<SessionEndReason> sent;  // the agent's own session_end
    };
    // In the last case 150 s plus 30 s reach the set-up limit at 180 s, while the phase limit,
    // started at 150 s, would come only at 210 s. The reason is therefore AuthorizationUnavailable
    // and not the AuthorizationInvalid of a phase timeout.
    const EndCase cases[] = {
        {"the operator's end",
         {},
         [](ParvelTest& t) {
             t.push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
         },
         {}},
        {"the end of signalling",
         {},
         [](ParvelTest& t) {
             t.port->close();
             t.poll();
         },
         {}},
        // Authorized late, so the set-up limit comes before the phase limit.
        {"the set-up limit",
         [](ParvelTest& t) { t.advance(150s); },
         [](ParvelTest& t) { t.advance(30s); },
         {SessionEndReason::AuthorizationUnavailable}},
    };
    // Raised before each use, giving 0x11, 0x12 and 0x13, so no case inherits the attempts counted
    // in another.
    std::uint8_t key_byte = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh code and a fresh signalling stream for each way.
        const pake::CounterKey counter_key{++key_byte};
        ASSERT_TRUE(counter->write(counter_key, 0).has_value());
        offer.code = std::make_shared<ParvelCodeState>(kCode, counter_key, counter);
        port = std::make_shared<ScriptedSignaling>(io.get_executor());
        // Makes start() open an inbox on the new port; the old one may belong to a stream that a
        // case has closed.
        inbox.reset();
        session_result.reset();
        start();
        if (c.before)
            c.before(*this);
        authorize_pake();
        ASSERT_EQ(session->phase, SessionPhase::AwaitingPake);
        auto started = pake::OperatorAwaitAgent::start(binding(), kCode, b16(0x33));
        ASSERT_TRUE(started.has_value());
        push(to_message(started->message));
        ASSERT_EQ(sent_of<proto::Pake>().size(), 1u);  // the run waits for the tag
        c.end(*this);
        ASSERT_TRUE(session_result.has_value());
        EXPECT_EQ(ends(), c.sent);
        EXPECT_FALSE(session->pake_run.has_value());
        {
            // The block releases the lock before the next session needs the code. One abandoned
            // run out of three attempts leaves 2.
            std::lock_guard lock(offer.code->mutex);
            EXPECT_FALSE(offer.code->code.active());
            EXPECT_TRUE(offer.code->code.is_usable());
            EXPECT_EQ(offer.code->code.remaining_attempts(), 2);
        }

        // The next session's exchange with the right code goes through.
        port = std::make_shared<ScriptedSignaling>(io.get_executor());
        inbox.reset();
        session_result.reset();
        start();
        authorize_pake();
        EXPECT_TRUE(exchange(kCode).has_value());
        EXPECT_EQ(sent_of<proto::PakeResult>().size(), 1u);
        EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
        // The successful session is still waiting for an authorization. Closing the stream ends
        // its coroutine before the next round replaces the Session it works on.
        port->close();
        poll();
        ASSERT_TRUE(session_result.has_value());
    }
}

// The signer takes an origin only in the canonical form of the signed
// objects' rule, so a result is signed exactly when the origin already is it.
TEST_F(ParvelTest, TheResultSignerJudgesOriginsByTheCanonicalRule) {
    const std::string label63(63, 'a');
    // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253 characters, the
    // longest host accepted. One more 'b' gives 254 with every label still within 63, so that case
    // fails on the total length alone.
    const std::string host253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct OriginCase {
        std::string origin;
        // Empty when the origin is refused outright. A value that differs from origin means it can
        // be normalized but is not yet canonical.
        std::optional<std::string> canonical;
    };
    const OriginCase cases[] = {
        {"https://a.example.com", "https://a.example.com"},
        {"HTTPS://A.Example.COM/", "https://a.example.com"},
        {"https://a.example.com:443", "https://a.example.com"},
        {"https://a.example.com:8443/", "https://a.example.com:8443"},
        {"https://127.0.0.1", "https://127.0.0.1"},
        {"https://1.2.3.4.5", "https://1.2.3.4.5"},
        {"https://" + label63 + ".example.com", "https://" + label63 + ".example.com"},
        {"https://" + host253, "https://" + host253},
        {"https://" + host253 + "b", std::nullopt},
        {"https://" + label63 + "a.example.com", std::nullopt},
        {"https://[::1]", std::nullopt},
        {"https://-a.example.com", std::nullopt},
        {"https://a-.example.com", std::nullopt},
        {"https://a..example.com", std::nullopt},
        {"https://a.example.com.", std::nullopt},
        {"https://a_b.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"http://a.example.com", std::nullopt},
        {"https://a.example.com//", std::nullopt},
        {"https://a.example.com/path", std::nullopt},
        {"https://user@a.example.com", std::nullopt},
        {"https://a.example.com:", std::nullopt},
        {"https://a.example.com:0", std::nullopt},
        {"https://a.example.com:0443", std::nullopt},
        {"https://a.example.com:65536", std::nullopt},
        {"https://\xc3\xa1.example.com", std::nullopt},
    };
    AgentPakeResultSigner signer(offer.agent_key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(signer.canonical_https_origin(c.origin), c.canonical);
        pake::PakeOutcome outcome;
        outcome.public_id = std::string(kPublicId);
        outcome.origin = c.origin;
        outcome.session_id = sid(7).bytes();
        outcome.binding_nonce = b16(0x21);
        outcome.agent_key = offer.agent_key->public_key().bytes();
        const bool canonical = c.canonical && *c.canonical == c.origin;
        auto result = pake::build_pake_result(outcome, signer);
        EXPECT_EQ(result.has_value(), canonical);
        if (!result)
            EXPECT_EQ(result.error(), pake::PakeError::InvalidBinding);
        else
            EXPECT_TRUE(identity::verify_pv_pake_result(
                            result->cose_sign1, offer.agent_key->public_key().bytes(), c.origin)
                            .has_value());
    }
}

// Past the exchange a Parvel session follows the host path to active media,
// with the exchange bound into the signed contexts.
TEST_F(ParvelTest, AfterTheExchangeTheSessionReachesActiveMedia) {
    auto factory = std::make_shared<ScriptFactory>(io.get_executor());
    auto media = std::make_shared<ScriptMedia>();
    context->transports = factory;
    context->media = media;
    consent->answer = std::vector<std::string>{"mouse"};
    start();
    authorize_pake();
    ASSERT_TRUE(exchange(kCode).has_value());
    ASSERT_EQ(session->phase, SessionPhase::AwaitingAuthorization);

    // Reads the nonce at the time of the call, so each authorization answers the newest challenge,
    // the one sent after the exchange. The caller chooses the reference, which lets one helper
    // build both the refused and the accepted authorization.
    auto parvel_authz = [&](std::uint8_t id, const Bytes32& ref) {
        auto a = authz_for(sid(7), last_nonce(), id);
        a.scope = identity::AuthzScope::Parvel;
        a.access_type = identity::AccessType::Parvel;
        a.device = identity::AuthzDeviceParvel{std::string(kPublicId),
                                               offer.agent_key->public_key().bytes()};
        a.pake_result_ref = ref;
        return a;
    };
    // A reference other than the sent result's is refused.
    Bytes32 other = *session->pake_result_ref;
    // Flipping one bit is enough to make the reference differ from the real digest.
    other[0] ^= 1;
    {
        auto a = parvel_authz(2, other);
        port->sent.clear();
        push(proto::Authorization{sid(7), sign(a)});
        ASSERT_TRUE(session_result.has_value());
        EXPECT_TRUE(has_line("AuthorizationRejected { session_id: \"" + kId +
                             "\", why: \"pake_result_ref diverge do pake_result enviado\" }"));
    }

    port->sent.clear();
    session_result.reset();
    // The first exchange used the code up: the user offers a new one.
    ASSERT_TRUE(counter->write(pake::CounterKey{0x01}, 0).has_value());
    offer.code = std::make_shared<ParvelCodeState>(kCode, pake::CounterKey{0x01}, counter);
    start();
    authorize_pake();
    ASSERT_TRUE(exchange(kCode).has_value());
    push(proto::Authorization{sid(7), sign(parvel_authz(3, *session->pake_result_ref))});
    answered();
    ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);

    // From here the phases follow in a fixed order: the offer brings out the agent's signed
    // context, the operator's countersignature verifies it, and the transport's Bound event then
    // leads to active media.
    push(proto::SdpOffer{sid(7), *proto::Sdp::make("v=0 parvel"), b16(0x44)});
    ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
    auto contexts = sent_of<proto::SessionContext>();
    ASSERT_EQ(contexts.size(), 1u);
    auto cose = identity::CoseSign1::parse(contexts[0].cose_sign1);
    ASSERT_TRUE(cose.has_value());
    auto body = identity::decode_session_context(cose->payload);
    ASSERT_TRUE(body.has_value());
    const auto* scope = std::get_if<identity::ParvelContextScope>(&body->scope);
    ASSERT_NE(scope, nullptr);
    // The context carries the confirm value of this session's exchange, so it cannot fit a session
    // that ran another one.
    EXPECT_EQ(scope->pake_confirm, *session->pake_confirm);
    EXPECT_EQ(scope->attendance_id, pake::derive_attendance_id(kPublicId));
    EXPECT_EQ(scope->accepted_permissions, std::vector<std::string>{"mouse"});

    // The operator signs the agent's payload bytes unchanged, using the key whose public half the
    // exchange authorization named.
    auto answer = identity::countersign_session_context(cose->payload, key(60));
    ASSERT_TRUE(answer.has_value());
    push(proto::SessionContext{sid(7), proto::Role::Operator, answer->to_bytes()});
    ASSERT_EQ(session->phase, SessionPhase::ContextVerified);
    // A verified context alone does not make the session active. try_send() only queues the event
    // on the latest transport, and poll() lets the session take it.
    ASSERT_TRUE(factory->states.back()->events.try_send(boost::system::error_code{},
                                                        DriverEvent{driver_event::Bound{}}));
    poll();
    EXPECT_EQ(session->phase, SessionPhase::Active);
    run_until([&] { return !session->media_start; });  // the input opens off the strand
    EXPECT_EQ(lines().back(),
              "SessionActive { session_id: \"" + kId + "\", permissions: [\"mouse\"] }");
    // With only the mouse permitted, reaching Active has captured no frame.
    EXPECT_EQ(media->frames->captures, 0);
}

}  // namespace
}  // namespace zel::agent_core::testing
