// Scripted sessions from the operator's offer to active media: a fake
// transport and capture, the operator's countersignature, the virtual clock.

#include <gtest/gtest.h>

#include <boost/asio/experimental/channel.hpp>

#include "harness.hpp"
#include "media_fakes.hpp"
#include "zel/identity/context.hpp"

namespace zel::agent_core::testing {
namespace {

using proto::SessionEndReason;
const std::string kId = sid(7).text();

std::string ended(std::string_view reason, bool by_agent) {
    return "SessionEnded { session_id: \"" + kId + "\", reason: " + std::string(reason) +
           ", by_agent: " + (by_agent ? "true" : "false") + " }";
}
std::string id_line(std::string_view kind) {
    return std::string(kind) + " { session_id: \"" + kId + "\" }";
}
std::string why_line(std::string_view kind, std::string_view why) {
    return std::string(kind) + " { session_id: \"" + kId + "\", why: \"" + std::string(why) +
           "\" }";
}
std::string blocked(std::string_view permission) {
    return "InputBlocked { session_id: \"" + kId + "\", permission: \"" + std::string(permission) +
           "\" }";
}

class MediaTest : public World {
  public:
    MediaTest() {
        consent->answer = std::vector<std::string>{"keyboard", "mouse", "view"};
        context->transports = factory;
        context->media = media;
    }
    // The closed stream ends the session, which joins its pump: every
    // capture has been let go by then.
    ~MediaTest() override {
        media->release();
        port->close();
        poll();
        std::lock_guard lock(media->frames->mutex);
        EXPECT_TRUE(!session || session_result.has_value());
        EXPECT_EQ(media->frames->released, media->frames->captures);
    }

    std::vector<SessionEndReason> ends() const {
        std::vector<SessionEndReason> out;
        for (const auto& e : sent_of<proto::SessionEnd>())
            out.push_back(e.reason);
        return out;
    }
    TransportState& transport(std::size_t k = 0) { return *factory->states.at(k); }

    void to_awaiting_offer(int consent_answers = 1) {
        start_session(sid(7));
        authorize(sid(7));
        answered(consent_answers);
        ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);
    }
    void offer(std::string sdp, std::uint8_t nonce = 0x0F) {
        push(proto::SdpOffer{sid(7), *proto::Sdp::make(std::move(sdp)), b16(nonce)});
    }
    // One case of a table of sessions: a fresh session up to the operator's
    // offer, with what the case before it sent and made forgotten.
    void next_case_to_offer(int consent_answers) {
        port->sent.clear();
        factory->states.clear();
        session_result.reset();
        to_awaiting_offer(consent_answers);
        offer("v=0 offer-1");
    }
    void event(DriverEvent e, std::size_t k = 0) {
        ASSERT_TRUE(transport(k).events.try_send(boost::system::error_code{}, std::move(e)));
        poll();
    }
    // Bound on transport `k`: the session turns active at once and its
    // media start runs off the strand; this waits until that is back.
    void bound(std::size_t k = 0) {
        event(driver_event::Bound{}, k);
        ASSERT_EQ(session->phase, SessionPhase::Active);
        run_until([&] { return !session->media_start; });
    }
    void to_context_verified() {
        to_awaiting_offer();
        offer("v=0 offer-1");
        ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
        operator_context();
        ASSERT_EQ(session->phase, SessionPhase::ContextVerified);
    }
    void to_active() {
        to_context_verified();
        bound();
    }
    int journaled(std::string_view prefix) const {
        const auto l = lines();
        return static_cast<int>(std::count_if(
            l.begin(), l.end(), [&](const std::string& x) { return x.starts_with(prefix); }));
    }
    void control_text(std::string_view text) {
        event(driver_event::ChannelData{ChannelKind::Control, ByteVec(text.begin(), text.end())});
    }
    void bulk(ByteVec bytes) { event(driver_event::ChannelData{ChannelKind::Bulk, bytes}); }
    static AccessUnit unit(std::uint8_t tag, std::uint32_t pts) {
        return AccessUnit{ByteVec{0, 0, 0, 1, tag}, pts, tag == 0};
    }
    // A renewal of the running session, answered with `authz_id` (granting
    // `permissions` when given).
    void renew(std::uint8_t authz_id, std::optional<std::vector<std::string>> permissions = {}) {
        push(proto::ReauthorizationRequired{sid(7), proto::ReauthorizationReason::Periodic});
        authorize(
            sid(7),
            [&](auto& a) {
                a.prev_authz_id = b16(static_cast<std::uint8_t>(authz_id - 1));
                if (permissions)
                    a.permissions_max = *permissions;
            },
            authz_id);
        ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);
    }
    // Bound while the port's calls are held: the media start is in flight.
    void bound_with_start_held() {
        media->hold();
        event(driver_event::Bound{});
        ASSERT_EQ(session->phase, SessionPhase::Active);
        media->wait_held_call();
        ASSERT_TRUE(session->media_start);
    }

    std::shared_ptr<ScriptFactory> factory = std::make_shared<ScriptFactory>(io.get_executor());
    std::shared_ptr<ScriptMedia> media = std::make_shared<ScriptMedia>();
};

TEST_F(MediaTest, TheOfferIsAnsweredWithASignedContextAfterTheEarlyCandidates) {
    start_session(sid(7));
    push(proto::IceCandidate{sid(7), *proto::Candidate::make("candidate:a"), std::nullopt, 0});
    push(proto::IceCandidate{sid(7), *proto::Candidate::make("candidate:b"), std::nullopt, 0});
    offer("v=0 too early");  // before the authorization: ignored
    EXPECT_EQ(session->last_ignored, kOfferOutOfTurn);
    EXPECT_TRUE(factory->states.empty());
    authorize(sid(7));
    answered();
    offer("v=0 offer-1", 0x0F);
    ASSERT_EQ(factory->states.size(), 1u);
    EXPECT_EQ(transport().offers, std::vector<std::string>{"v=0 offer-1"});
    EXPECT_EQ(transport().candidates, (std::vector<std::string>{"candidate:a", "candidate:b"}));
    EXPECT_TRUE(session->pending_candidates.empty());
    EXPECT_TRUE(factory->configs[0].ice_servers.empty());
    EXPECT_EQ(factory->configs[0].limits.max_sdp, 65536u);

    // sdp_answer first, then the agent's context.
    const auto& last = port->sent;
    ASSERT_GE(last.size(), 2u);
    const auto* answer = last[last.size() - 2].get_if<proto::SdpAnswer>();
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(last.back().get_if<proto::SessionContext>(), nullptr);
    EXPECT_EQ(answer->sdp.text(), "answer for v=0 offer-1");
    const auto body = last_agent_body();
    EXPECT_EQ(body.nonce_agent, answer->nonce_agent);
    EXPECT_EQ(body.nonce_operator, b16(0x0F));
    EXPECT_EQ(body.exp, body.iat + 300);
    EXPECT_EQ(body.fingerprint_agent, identity::dtls_fingerprint_sha256(fp(0xA1)));
    EXPECT_EQ(body.fingerprint_operator, identity::dtls_fingerprint_sha256(fp(0xB2)));
    EXPECT_EQ(body.permissions, (std::vector<std::string>{"keyboard", "mouse", "view"}));
    EXPECT_EQ(body.agent_pk, context->device->signing_key.public_key().bytes());
    EXPECT_EQ(session->phase, SessionPhase::AwaitingContext);

    // A second offer now is ignored; so is an agent-role context.
    offer("v=0 offer-2");
    EXPECT_EQ(factory->states.size(), 1u);
    EXPECT_EQ(session->last_ignored, kOfferOutOfTurn);

    operator_context();
    EXPECT_EQ(transport().binds, std::vector<Fingerprint>{fp(0xB2)});
    EXPECT_EQ(session->phase, SessionPhase::ContextVerified);
    operator_context();  // the same context again: out of turn
    EXPECT_EQ(session->last_ignored, kContextOutOfTurn);
    event(driver_event::IceState{IceConnectionState::Connected});
    EXPECT_EQ(session->phase, SessionPhase::ContextVerified);
    bound();
    EXPECT_EQ(session->phase, SessionPhase::Active);
    EXPECT_TRUE(has_line("SessionActive { session_id: \"" + kId +
                         "\", permissions: [\"keyboard\", \"mouse\", \"view\"] }"));
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(MediaTest, VideoUnitsAreSentInOrderAndKeyframeRequestsReachTheCapture) {
    to_active();
    auto& frames = *media->frames;
    frames.wait_keyframes(1);  // the pump's first request
    for (std::uint8_t k = 0; k < 6; ++k) {
        frames.push(unit(k, 3000u * k));
        run_until([&] { return transport().videos.size() == k + 1u; });
    }
    for (std::uint8_t k = 0; k < 6; ++k) {
        EXPECT_EQ(transport().videos[k].data.back(), k);
        EXPECT_EQ(transport().videos[k].pts_90khz, 3000u * k);
    }
    event(driver_event::KeyframeRequested{});
    frames.kick();
    frames.wait_keyframes(2);

    // Empty and oversized units are refused by the transport; the session goes on.
    frames.push(AccessUnit{});
    frames.push(AccessUnit{ByteVec(4194305, 1), 1, false});
    frames.push(unit(9, 99));
    run_until([&] { return transport().videos.size() == 7u; });
    EXPECT_EQ(transport().videos.back().data.back(), 9);
    EXPECT_FALSE(session_result.has_value());

    // Paused by a missed renewal: units are dropped while the pump keeps going.
    session->media_paused = true;
    int calls = 0;
    {
        std::lock_guard lock(frames.mutex);
        calls = frames.calls;
    }
    frames.push(unit(10, 100));
    frames.wait_calls(calls + 1);  // the unit is queued and its wake posted
    poll();
    EXPECT_EQ(transport().videos.size(), 7u);
    EXPECT_EQ(frames.captures, 1);
}

TEST_F(MediaTest, ACaptureErrorEndsOnlyThePump) {
    to_active();
    auto& frames = *media->frames;
    frames.push(std::unexpected(PortError::permanent("dispositivo perdido")));
    frames.wait_released(1);
    run_until([&] { return !session->access_units; });
    EXPECT_TRUE(session->frame_pump);  // kept: a restart only raises the flag
    EXPECT_EQ(session->phase, SessionPhase::Active);
    EXPECT_FALSE(session_result.has_value());
    renew(2);
    offer("v=0 offer-1", 0x10);
    operator_context();
    EXPECT_EQ(session->phase, SessionPhase::Active);
    EXPECT_EQ(frames.captures, 1);
}

TEST_F(MediaTest, InputIsGatedByThePermissionsAndBlockedOncePerActivePeriod) {
    consent->answer = std::vector<std::string>{"view"};
    to_active();
    auto& sink = *media->sink;
    EXPECT_EQ(media->opens, 1);
    control_text(R"({"t":"m","seq":1,"x":0.5,"y":0.5})");
    control_text(R"({"t":"m","seq":2,"x":0.5,"y":0.5})");
    control_text(R"({"t":"w","dx":0,"dy":1})");
    control_text(R"({"t":"k","down":true,"code":"KeyA"})");
    control_text(R"({"t":"r"})");
    control_text("not json");
    control_text(std::string("\xff\xfe", 2));
    bulk({1, 'h', 'i'});
    bulk({2, 0});
    bulk({3, 1});
    bulk({});
    EXPECT_EQ(sink.inputs, std::vector<InputMsg>{input::ReleaseAll{}});
    EXPECT_TRUE(sink.clipboard.empty());
    auto count = [&](const std::string& line) {
        const auto l = lines();
        return std::count(l.begin(), l.end(), line);
    };
    EXPECT_EQ(count(blocked("mouse")), 1);
    EXPECT_EQ(count(blocked("keyboard")), 1);
    EXPECT_EQ(count(blocked("clipboard")), 1);
    EXPECT_EQ(count(blocked("files")), 1);

    // Suspended or paused: dropped without a report.
    session->input_suspended = true;
    control_text(R"({"t":"r"})");
    session->input_suspended = false;
    session->media_paused = true;
    control_text(R"({"t":"r"})");
    session->media_paused = false;
    EXPECT_EQ(sink.inputs.size(), 1u);

    // A new active period reports again.
    renew(2);
    offer("v=0 offer-1", 0x10);
    operator_context();
    ASSERT_EQ(session->phase, SessionPhase::Active);
    control_text(R"({"t":"m","seq":3,"x":0,"y":0})");
    EXPECT_EQ(count(blocked("mouse")), 2);
    EXPECT_EQ(media->opens, 1);  // the sink stays open
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(MediaTest, GrantedInputReachesTheSink) {
    consent->answer = std::vector<std::string>{"clipboard", "files", "keyboard", "mouse"};
    start_session(sid(7));
    authorize(sid(7), [](auto& a) {
        a.permissions_max = {"clipboard", "files", "keyboard", "mouse"};
    });
    answered();
    ASSERT_EQ(session->phase, SessionPhase::AwaitingOffer);
    offer("v=0 offer-1");
    operator_context();
    bound();
    EXPECT_EQ(media->frames->captures, 0);  // no "view": no capture
    control_text(R"(["m",5,0.25,0.75])");
    control_text(R"({"t":"k","down":false,"code":"Enter"})");
    bulk({1, 'h', 'i'});
    bulk({2, 7, 8});
    auto& sink = *media->sink;
    ASSERT_EQ(sink.inputs.size(), 2u);
    EXPECT_EQ(sink.inputs[0], InputMsg(input::Move{5, 0.25, 0.75}));
    EXPECT_EQ(sink.clipboard, std::vector<ByteVec>{(ByteVec{'h', 'i'})});
    EXPECT_EQ(sink.files, std::vector<ByteVec>{(ByteVec{7, 8})});
    EXPECT_TRUE(lines().back().starts_with("SessionActive"));
}

TEST_F(MediaTest, ControlMessagesQueuedTogetherReachTheSinkAsOneBatchInOrder) {
    consent->answer = std::vector<std::string>{"mouse", "view"};
    to_active();
    auto& sink = *media->sink;
    // Queued before the session wakes: one pass takes them all. Keys are not
    // granted and malformed text is dropped, both without breaking the batch;
    // the bulk message after them ends it and is still served.
    auto queue = [&](DriverEvent e) {
        ASSERT_TRUE(transport().events.try_send(boost::system::error_code{}, std::move(e)));
    };
    auto text = [](std::string_view t) {
        return driver_event::ChannelData{ChannelKind::Control, ByteVec(t.begin(), t.end())};
    };
    queue(text(R"({"t":"m","seq":1,"x":0.1,"y":0.1})"));
    queue(text(R"({"t":"k","down":true,"code":"KeyA"})"));
    queue(text(R"({"t":"b","down":true,"b":"0"})"));
    queue(text("not json"));
    queue(text(R"({"t":"b","down":false,"b":"0"})"));
    queue(text(R"({"t":"r"})"));
    queue(driver_event::ChannelData{ChannelKind::Bulk, ByteVec{1, 'x'}});
    queue(text(R"({"t":"m","seq":2,"x":0.2,"y":0.2})"));
    poll();
    EXPECT_EQ(sink.inputs, (std::vector<InputMsg>{
                               input::Move{1, 0.1, 0.1},
                               input::Button{true, Button::Left},
                               input::Button{false, Button::Left},
                               input::ReleaseAll{},
                               input::Move{2, 0.2, 0.2},
                           }));
    EXPECT_EQ(sink.calls, (std::vector<std::size_t>{4, 1}));
    const auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), blocked("keyboard")), 1);
    EXPECT_TRUE(sink.clipboard.empty());  // not granted: the bulk message was still read
    EXPECT_EQ(std::count(l.begin(), l.end(), blocked("clipboard")), 1);
}

TEST_F(MediaTest, ARenewalWithTheSameOfferKeepsTheTransportAndRestartsAtOnce) {
    to_active();
    auto& frames = *media->frames;
    frames.wait_keyframes(1);
    const auto first = sent_of<proto::SdpAnswer>().back();
    const auto first_body = last_agent_body();
    clock->advance(5s);
    renew(2);
    offer("v=0 offer-1", 0x10);
    EXPECT_EQ(factory->states.size(), 1u);
    EXPECT_EQ(transport().closes, 0);
    const auto again = sent_of<proto::SdpAnswer>().back();
    EXPECT_EQ(again.sdp, first.sdp);
    EXPECT_NE(again.nonce_agent, first.nonce_agent);
    const auto body = last_agent_body();
    EXPECT_EQ(body.iat, first_body.iat + 5);
    EXPECT_EQ(body.exp, body.iat + 300);
    EXPECT_NE(body.transcript, first_body.transcript);
    EXPECT_EQ(session->phase, SessionPhase::AwaitingContext);
    EXPECT_TRUE(session->media_active);

    operator_context();
    EXPECT_EQ(session->phase, SessionPhase::Active);  // no Bound needed
    EXPECT_EQ(transport().binds.size(), 1u);          // no new binding
    frames.kick();
    frames.wait_keyframes(2);
    EXPECT_EQ(frames.captures, 1);
    EXPECT_EQ(journaled("SessionActive"), 2);

    // The same offer once more, now with another operator certificate.
    renew(3);
    offer("v=0 offer-1", 0x11);
    operator_context(
        [](auto& b) { b.fingerprint_operator = identity::dtls_fingerprint_sha256(fp(0xC3)); });
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(ends(), std::vector{SessionEndReason::NegotiationFailed});
    const auto end = lines();
    EXPECT_EQ(end[end.size() - 2], id_line("FingerprintMismatch"));
    EXPECT_EQ(end.back(), ended("NegotiationFailed", true));
    EXPECT_EQ(transport().closes, 1);
}

TEST_F(MediaTest, ARenewalWithANewOfferRebuildsTheTransport) {
    to_active();
    media->frames->wait_keyframes(1);
    renew(2);
    const int releases = media->sink->releases;
    offer("v=0 offer-2", 0x10);
    EXPECT_EQ(transport(0).closes, 1);
    media->frames->kick();
    media->frames->wait_released(1);  // the old pump let its capture go
    EXPECT_EQ(media->sink->releases, releases + 1);
    ASSERT_EQ(factory->states.size(), 2u);
    EXPECT_EQ(transport(1).offers, std::vector<std::string>{"v=0 offer-2"});
    EXPECT_FALSE(session->media_active);
    operator_context();
    EXPECT_EQ(session->phase, SessionPhase::ContextVerified);
    EXPECT_EQ(transport(1).binds, std::vector<Fingerprint>{fp(0xB2)});
    bound(1);
    EXPECT_EQ(media->frames->captures, 2);
    media->frames->push(unit(4, 40));
    run_until([&] { return transport(1).videos.size() == 1u; });
    EXPECT_TRUE(transport(0).videos.empty());
}

struct EndCase {
    const char* name;
    bool active;
    std::optional<CloseReasonKind> reason;  // nothing: the event queue ends
    SessionEndReason expected;
    bool sent;
    bool mismatch;
};

TEST_F(MediaTest, EachTransportEndGivesItsReason) {
    const EndCase cases[] = {
        {"remote while active", true, CloseReasonKind::Remote, SessionEndReason::EndedByOperator,
         false, false},
        {"remote before", false, CloseReasonKind::Remote, SessionEndReason::NegotiationFailed, true,
         false},
        {"fingerprint", true, CloseReasonKind::FingerprintMismatch,
         SessionEndReason::NegotiationFailed, true, true},
        {"local", true, CloseReasonKind::Local, SessionEndReason::NegotiationFailed, true, false},
        {"violation", true, CloseReasonKind::ProtocolViolation, SessionEndReason::NegotiationFailed,
         true, false},
        {"backlog", false, CloseReasonKind::EventBacklog, SessionEndReason::NegotiationFailed, true,
         false},
        {"failed", true, CloseReasonKind::Failed, SessionEndReason::NegotiationFailed, true, false},
        {"queue end", true, std::nullopt, SessionEndReason::NegotiationFailed, true, false},
    };
    int answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case_to_offer(++answers);
        operator_context();
        if (c.active)
            bound();
        ASSERT_EQ(session->media_active, c.active);
        if (c.reason) {
            event(driver_event::Ended{CloseReason{*c.reason, "x"}});
        } else {
            transport().events.close();
            poll();
        }
        ASSERT_TRUE(session_result.has_value());
        EXPECT_EQ(*session_result, c.sent);
        EXPECT_EQ(ends(), c.sent ? std::vector{c.expected} : std::vector<SessionEndReason>{});
        const auto l = lines();
        EXPECT_EQ(l.back(), ended(proto::debug_name(c.expected), c.sent));
        EXPECT_EQ(l[l.size() - 2] == id_line("FingerprintMismatch"), c.mismatch);
        // A driver that ended is released, not closed; a drained queue is closed.
        EXPECT_EQ(transport().closes, c.reason ? 0 : 1);
        EXPECT_EQ(media->sink->inputs.size(), 0u);
    }
}

struct ContextCase {
    const char* name;
    std::function<void(MediaTest&)> act;
    std::optional<std::string> journal;  // the line before SessionEnded
    SessionEndReason expected;
};

TEST_F(MediaTest, BadOperatorContextsEndTheSession) {
    using B = identity::SessionContextBody;
    auto with = [](std::function<void(B&)> edit) {
        return [edit](MediaTest& t) { t.operator_context(edit); };
    };
    const ContextCase cases[] = {
        {"malformed",
         [](MediaTest& t) {
             t.push(proto::SessionContext{sid(7), proto::Role::Operator, {0xD2}});
         },
         why_line("ContextRejected", "contexto malformado"),
         SessionEndReason::AuthorizationInvalid},
        {"oversized garbage",
         [](MediaTest& t) {
             t.push(proto::SessionContext{sid(7), proto::Role::Operator, ByteVec(9000, 0xFF)});
         },
         why_line("ContextRejected", "contexto malformado"),
         SessionEndReason::AuthorizationInvalid},
        {"other signer",
         [](MediaTest& t) {
             t.operator_context([](B& b) { b.operator_pk = key(61).public_key().bytes(); }, 61);
         },
         why_line("ContextRejected", "contexto do operador não verifica"),
         SessionEndReason::AuthorizationInvalid},
        {"transcript differs", with([](B& b) { b.transcript[0] ^= 1; }),
         why_line("ContextRejected", "contexto do operador não verifica"),
         SessionEndReason::AuthorizationInvalid},
        {"agent fingerprint",
         with([](B& b) { b.fingerprint_agent = identity::dtls_fingerprint_sha256(fp(0xEE)); }),
         id_line("FingerprintMismatch"), SessionEndReason::NegotiationFailed},
        {"operator sha-384", with([](B& b) {
             b.fingerprint_operator = identity::DtlsFingerprint{"sha-384", ByteVec(48, 0xB2)};
         }),
         id_line("FingerprintMismatch"), SessionEndReason::NegotiationFailed},
        {"bind refused as mismatch",
         [](MediaTest& t) {
             t.transport().bind_error =
                 TransportError{TransportError::Kind::FingerprintMismatch, "x"};
             t.operator_context();
         },
         id_line("FingerprintMismatch"), SessionEndReason::NegotiationFailed},
        {"bind closed",
         [](MediaTest& t) {
             t.transport().bind_error = TransportError{TransportError::Kind::Closed, "x"};
             t.operator_context();
         },
         std::nullopt, SessionEndReason::NegotiationFailed},
        {"payload differs", with([](B& b) {
             b.permissions = {"keyboard", "mouse"};
         }),
         why_line("ContextRejected", "payload do operador difere do assinado pelo agente"),
         SessionEndReason::AuthorizationInvalid},
    };
    int answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case_to_offer(++answers);
        ASSERT_EQ(session->phase, SessionPhase::AwaitingContext);
        c.act(*this);
        ASSERT_TRUE(session_result.has_value());
        EXPECT_EQ(ends(), std::vector{c.expected});
        const auto l = lines();
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l.back(), ended(proto::debug_name(c.expected), true));
        if (c.journal)
            EXPECT_EQ(l[l.size() - 2], *c.journal);
        else
            EXPECT_TRUE(l[l.size() - 2].starts_with("AuthorizationAccepted") ||
                        l[l.size() - 2].starts_with("ConsentAccepted"))
                << l[l.size() - 2];
        EXPECT_EQ(transport().closes, 1);
    }
}

TEST_F(MediaTest, OffersTheTransportCannotTakeEndTheNegotiation) {
    std::string wide;
    for (int i = 0; i < 40000; ++i)
        wide += "\xc3\xa9";  // within the text limit, beyond the byte limit
    struct Case {
        const char* name;
        std::function<void(ScriptFactory&)> prepare;
        std::string sdp;
    } cases[] = {
        {"refused start",
         [](ScriptFactory& f) {
             f.refuse = TransportError{TransportError::Kind::Config, "IP local inválido: 0.0.0.0"};
         },
         "v=0"},
        {"offer refused",
         [](ScriptFactory& f) {
             f.prepare = [](TransportState& s) {
                 s.offer_error = TransportError{TransportError::Kind::Sdp, "sdp inválido"};
             };
         },
         "v=0"},
        {"no remote fingerprint",
         [](ScriptFactory& f) { f.prepare = [](TransportState& s) { s.remote.reset(); }; }, "v=0"},
        {"too many bytes", [](ScriptFactory&) {}, wide},
    };
    int answers = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        port->sent.clear();
        factory->refuse.reset();
        factory->prepare = nullptr;
        c.prepare(*factory);
        session_result.reset();
        to_awaiting_offer(++answers);
        if (auto sdp = proto::Sdp::make(c.sdp)) {
            push(proto::SdpOffer{sid(7), *sdp, b16(1)});
        } else {
            // Beyond the contract's characters the codec already refuses it.
            FAIL() << "sdp outside its contract";
        }
        ASSERT_TRUE(session_result.has_value());
        EXPECT_EQ(ends(), std::vector{SessionEndReason::NegotiationFailed});
        EXPECT_TRUE(sent_of<proto::SdpAnswer>().empty());
    }
}

TEST_F(MediaTest, LocalCandidatesGoToTheOperatorUpToTheirLimit) {
    to_active();
    const auto before = sent_of<proto::IceCandidate>().size();
    event(driver_event::LocalCandidate{std::string(1024, 'c')});
    event(driver_event::LocalCandidate{std::string(1025, 'c')});
    event(driver_event::GatheringComplete{});
    event(driver_event::Stats{});
    const auto sent = sent_of<proto::IceCandidate>();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().candidate.text().size(), 1024u);
    EXPECT_EQ(sent.back().sdp_mline_index, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(sent.back().sdp_mid.has_value());
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(MediaTest, WithoutACaptureTheSessionStaysActiveWithoutVideo) {
    media->capture_error = "sem monitor";
    to_active();
    EXPECT_FALSE(session->frame_pump);
    EXPECT_TRUE(session->input_sink);
    push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(lines().back(), ended("EndedByOperator", false));
    EXPECT_EQ(transport().closes, 1);
    EXPECT_EQ(media->sink->releases, 1);
}

TEST_F(MediaTest, WithoutBoundTheVerifiedContextRunsOutAfterItsPhaseLimit) {
    to_awaiting_offer();
    offer("v=0 offer-1");
    advance(30s);
    operator_context();
    ASSERT_EQ(session->phase, SessionPhase::ContextVerified);
    advance(59s);
    EXPECT_FALSE(session_result.has_value());
    advance(1s);
    ASSERT_TRUE(session_result.has_value());
    EXPECT_EQ(ends(), std::vector{SessionEndReason::NegotiationFailed});
    EXPECT_EQ(lines().back(), ended("NegotiationFailed", true));
    EXPECT_EQ(transport().closes, 1);
    EXPECT_EQ(media->frames->captures, 0);
}

// --- the media start in flight ----------------------------------------------

std::string active_line(std::string_view permissions) {
    return "SessionActive { session_id: \"" + kId + "\", permissions: [" +
           std::string(permissions) + "] }";
}

TEST_F(MediaTest, WhileTheMediaStartRunsTheSessionGoesOnAndTheTransportsEventsWait) {
    to_context_verified();
    bound_with_start_held();
    // Signalling is still served while the capture start blocks.
    push(proto::IceCandidate{sid(7), *proto::Candidate::make("candidate:late"), std::nullopt, 0});
    EXPECT_EQ(transport().candidates, std::vector<std::string>{"candidate:late"});
    // Input and a keyframe request that arrive meanwhile wait for the start,
    // so the input finds the sink it opens.
    control_text(R"({"t":"m","seq":1,"x":0.5,"y":0.5})");
    event(driver_event::KeyframeRequested{});
    EXPECT_EQ(journaled("SessionActive"), 0);
    EXPECT_FALSE(session->frame_pump);
    EXPECT_FALSE(session->input_sink);

    media->release();
    run_until([&] { return media->sink->inputs.size() == 1u; });
    ASSERT_EQ(media->sink->inputs.size(), 1u);
    EXPECT_EQ(media->sink->inputs[0], InputMsg(input::Move{1, 0.5, 0.5}));
    EXPECT_EQ(lines().back(), active_line(R"("keyboard", "mouse", "view")"));
    ASSERT_TRUE(session->frame_pump);
    media->frames->wait_keyframes(1);
    EXPECT_EQ(media->frames->captures, 1);
    EXPECT_EQ(media->opens, 1);
    media->frames->push(unit(0, 0));
    run_until([&] { return transport().videos.size() == 1u; });
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(MediaTest, ASessionThatEndsDuringTheMediaStartClosesWhatTheStartOpens) {
    struct Case {
        const char* name;
        std::function<void(MediaTest&)> end;
        SessionEndReason reason;
        bool by_agent;
    };
    const Case cases[] = {
        {"the operator ends it",
         [](MediaTest& t) {
             t.push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
         },
         SessionEndReason::EndedByOperator, false},
        {"its authorization runs out",
         [](MediaTest& t) {
             t.session->accepted_authz->renew_by = t.clock->now();
             t.advance(kRenewGrace + 1s);
         },
         SessionEndReason::AuthorizationExpired, true},
        // Last: it ends the signalling for every later session.
        {"the signalling stops", [](MediaTest& t) { t.push_event(F5Stopped{}); },
         SessionEndReason::EndedByAgent, false},
    };
    int answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case_to_offer(++answers);
        operator_context();
        bound_with_start_held();
        c.end(*this);
        // The end waits for the port's calls rather than leave them running.
        EXPECT_FALSE(session_result.has_value());
        EXPECT_EQ(ends(), c.by_agent ? std::vector{c.reason} : std::vector<SessionEndReason>{});

        media->release();
        run_until([&] { return session_result.has_value(); });
        const auto l = lines();
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l[l.size() - 2], active_line(R"("keyboard", "mouse", "view")"));
        EXPECT_EQ(l.back(), ended(proto::debug_name(c.reason), c.by_agent));
        // The late stream is stopped and the late sink released and let go.
        EXPECT_EQ(media->frames->released, media->frames->captures);
        EXPECT_EQ(media->sink->closed, media->opens);
        EXPECT_EQ(media->sink->releases, answers);
        EXPECT_EQ(transport().closes, 1);
    }
}

TEST_F(MediaTest, AMediaStartThatReturnsWhilePausedLeavesThePauseInForce) {
    to_context_verified();
    bound_with_start_held();
    session->accepted_authz->renew_by = clock->now();
    advance(1s);
    EXPECT_EQ(lines().back(), why_line("MediaPaused", "renew_by vencido"));
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);

    media->release();
    run_until([&] { return !session->media_start; });
    EXPECT_EQ(lines().back(), active_line(R"("keyboard", "mouse", "view")"));
    EXPECT_EQ(session->phase, SessionPhase::AwaitingAuthorization);
    EXPECT_TRUE(session->media_paused);
    ASSERT_TRUE(session->frame_pump);
    ASSERT_TRUE(session->input_sink);
    // Units and input are dropped until the renewal restarts the media.
    auto& frames = *media->frames;
    frames.wait_calls(1);
    frames.push(unit(0, 0));
    frames.wait_calls(2);
    control_text(R"({"t":"r"})");
    EXPECT_TRUE(transport().videos.empty());
    EXPECT_TRUE(media->sink->inputs.empty());
    EXPECT_FALSE(session_result.has_value());
}

TEST_F(MediaTest, ARenewalDuringTheMediaStartWaitsForItAndNeverStartsASecondCapture) {
    struct Case {
        const char* name;
        std::vector<std::string> renewed;
        std::string second_active;
        bool pump_after;
    };
    const Case cases[] = {
        {"view kept", {"keyboard", "mouse", "view"}, R"("keyboard", "mouse", "view")", true},
        {"view dropped", {"keyboard", "mouse"}, R"("keyboard", "mouse")", false},
    };
    int answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int captures = media->frames->captures;
        next_case_to_offer(++answers);
        operator_context();
        bound_with_start_held();
        // The whole renewal, on the same offer, while the first start blocks.
        renew(2, c.renewed);
        offer("v=0 offer-1", 0x10);
        operator_context();
        EXPECT_EQ(journaled("SessionActive"), 2 * (answers - 1));

        media->release();
        run_until([&] { return journaled("SessionActive") == 2 * answers; });
        const auto l = lines();
        EXPECT_EQ(l[l.size() - 2], active_line(R"("keyboard", "mouse", "view")"));
        EXPECT_EQ(l.back(), active_line(c.second_active));
        EXPECT_EQ(session->phase, SessionPhase::Active);
        EXPECT_EQ(media->frames->captures, captures + 1);
        EXPECT_EQ(static_cast<bool>(session->frame_pump), c.pump_after);
        if (!c.pump_after)
            media->frames->wait_released(media->frames->captures);
        push(proto::SessionEnd{sid(7), SessionEndReason::EndedByOperator});
        ASSERT_TRUE(session_result.has_value());
    }
}

TEST_F(MediaTest, ANewOfferDuringTheMediaStartClosesWhatItOpensBeforeTheNewTransport) {
    to_context_verified();
    bound_with_start_held();
    renew(2);
    offer("v=0 offer-2", 0x10);
    EXPECT_EQ(factory->states.size(), 1u);  // the teardown waits for the start

    media->release();
    run_until([&] { return factory->states.size() == 2u; });
    EXPECT_EQ(journaled("SessionActive"), 1);
    EXPECT_EQ(transport(0).closes, 1);
    EXPECT_EQ(media->frames->released, 1);  // the late capture is stopped
    EXPECT_EQ(media->sink->releases, 1);
    EXPECT_FALSE(session->media_active);
    operator_context();
    bound(1);
    EXPECT_EQ(media->frames->captures, 2);
    EXPECT_EQ(media->opens, 1);  // the sink it opened stays with the session
    media->frames->push(unit(4, 40));
    run_until([&] { return transport(1).videos.size() == 1u; });
}

}  // namespace
}  // namespace zel::agent_core::testing
