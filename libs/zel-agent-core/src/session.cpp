#include "session_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>

#include "authz_steps.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/base/log.hpp"
#include "zel/crypto/random.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/cose_sign1.hpp"

namespace zel::agent_core {

namespace {
constexpr std::string_view kTarget = "zel_agent_core::session";
using proto::SessionEndReason;
}  // namespace

std::string_view debug_name(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::AwaitingPakeAuthorization:
            return "AwaitingPakeAuthorization";
        case SessionPhase::AwaitingPake:
            return "AwaitingPake";
        case SessionPhase::AwaitingAuthorization:
            return "AwaitingAuthorization";
        case SessionPhase::AwaitingConsent:
            return "AwaitingConsent";
        case SessionPhase::AwaitingOffer:
            return "AwaitingOffer";
        case SessionPhase::AwaitingContext:
            return "AwaitingContext";
        case SessionPhase::ContextVerified:
            return "ContextVerified";
        case SessionPhase::Active:
            return "Active";
    }
    return "?";
}

// --- waker and inbox -----------------------------------------------------

asio::awaitable<void> Waker::wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

SignalInbox::SignalInbox(std::shared_ptr<SignalingPort> port, CoreStrand strand)
    : port_(std::move(port)), strand_(strand), waker_(strand), space_(strand) {}

std::shared_ptr<SignalInbox> SignalInbox::start(std::shared_ptr<SignalingPort> port,
                                                CoreStrand strand) {
    std::shared_ptr<SignalInbox> inbox(new SignalInbox(std::move(port), strand));
    // The pump ends with the signalling stream; it holds the inbox until then.
    asio::co_spawn(strand, pump(inbox), asio::detached);
    return inbox;
}

asio::awaitable<void> SignalInbox::pump(std::shared_ptr<SignalInbox> self) {
    for (;;) {
        assert_on_strand(self->strand_);
        while (self->slot_)
            co_await self->space_.wait();
        std::optional<F5Event> event;
        try {
            event = co_await self->port_->recv();
        } catch (...) {
            // A failing port is the end of the stream, never a stuck loop.
            event.reset();
        }
        if (!event) {
            self->ended_ = true;
            self->waker_.notify();
            co_return;
        }
        // Stopped is the driver's last event: whoever reads after it sees
        // the end of the stream, as with a closed queue.
        const bool last = std::holds_alternative<F5Stopped>(*event);
        self->slot_ = std::move(*event);
        self->ended_ = last;
        self->waker_.notify();
        if (last)
            co_return;
    }
}

std::optional<std::optional<F5Event>> SignalInbox::try_take() {
    assert_on_strand(strand_);
    if (slot_) {
        std::optional<F5Event> event = std::move(slot_);
        slot_.reset();
        space_.notify();
        return event;
    }
    if (ended_)
        return std::optional<F5Event>{};
    return std::nullopt;
}

asio::awaitable<std::expected<void, PortError>> SignalInbox::send(proto::Message message) {
    co_return co_await port_->send(std::move(message));
}

asio::awaitable<std::optional<F5Event>> SignalInbox::recv() {
    for (;;) {
        if (auto input = try_take())
            co_return std::move(*input);
        co_await waker_.wait();
    }
}

// --- the record ----------------------------------------------------------

Session::Session(std::shared_ptr<const AgentContext> ctx, proto::SessionId id,
                 std::optional<ParvelOffer> offer, CoreStrand core_strand)
    : context(std::move(ctx)),
      strand(std::move(core_strand)),
      session_id(id),
      session_id_text(id.text()),
      offer_snapshot(std::move(offer)) {
    const auto now = context->clock->now();
    phase = offer_snapshot ? SessionPhase::AwaitingPakeAuthorization
                           : SessionPhase::AwaitingAuthorization;
    setup_deadline = now + context->settings.setup_limit;
}

namespace {

asio::awaitable<void> send_ignoring(SignalingPort& port, proto::Message message) {
    (void)co_await port.send(std::move(message));
}

void log_ignored(Session& s, std::string_view text) {
    s.last_ignored = text;
    log::debug(kTarget, text);
}

bool is_after_auth_phase(SessionPhase phase) {
    return phase != SessionPhase::AwaitingPakeAuthorization && phase != SessionPhase::AwaitingPake;
}

}  // namespace

// --- journal helpers -----------------------------------------------------

void journal_record(const Session& s, JournalEvent event) {
    s.journal(std::move(event));
}

void journal_authorization_rejected(const Session& s, std::string_view why) {
    s.journal(journal::AuthorizationRejected{s.session_id_text, std::string(why)});
}

void journal_fingerprint_mismatch(const Session& s) {
    s.journal(journal::FingerprintMismatch{s.session_id_text});
}

std::expected<identity::VerifiedSessionContext, EndDecision> reject_unverified_operator_context(
    std::optional<identity::VerifiedSessionContext> verified, const Session& s) {
    if (verified)
        return std::move(*verified);
    s.journal(journal::ContextRejected{s.session_id_text, "contexto do operador não verifica"});
    return std::unexpected(EndDecision::send(SessionEndReason::AuthorizationInvalid));
}

// --- challenge -----------------------------------------------------------

asio::awaitable<void> session_send_authorization_challenge(Session& s, SignalingPort& port) {
    auto nonce = s.context->random->array<16>();
    if (!nonce) {
        // Without a nonce no answer can be judged; the set-up limit ends it.
        log::error(kTarget, "desafio sem nonce", {{"erro", crypto::to_text(nonce.error())}});
        s.pending_challenge.reset();
        co_return;
    }
    s.pending_challenge = PendingChallenge{*nonce, s.clock().now()};
    proto::Message challenge = proto::AuthorizationChallenge{s.session_id, *nonce};
    co_await send_ignoring(port, std::move(challenge));
}

// --- judgement -----------------------------------------------------------

AuthzJudgement check_session_authz(const Session& s, const identity::VerifiedSessionAuthz& v,
                                   const Nonce16& nonce) {
    using K = AuthzJudgement::Kind;
    auto reject = [](std::string_view why) { return AuthzJudgement{K::Reject, why}; };
    const auto& a = v.authz;
    if (s.offer_snapshot)
        return check_parvel_session_authz(s, v, nonce);
    const auto& device = *s.context->device;
    if (a.scope != identity::AuthzScope::Host)
        return reject("escopo diferente de host");
    if (a.session_id != s.session_id.bytes())
        return reject("session_id diverge");
    if (!crypto::constant_time_equal(a.nonce_agent, nonce))
        return reject("nonce_agent diverge do desafio pendente");
    if (s.seen_authz_ids.seen(a.authz_id))
        return reject("authz_id repetido");
    const auto* host = std::get_if<identity::AuthzDeviceHost>(&a.device);
    if (!host)
        return reject("dispositivo não é Host");
    if (host->device_id != device.device_id)
        return reject("device_id diverge");
    if (!crypto::constant_time_equal(host->device_kid,
                                     identity::kid_of_public_key(device.signing_key.public_key())))
        return reject("device_kid diverge");
    if (a.tenant_id != device.tenant_id)
        return reject("tenant diverge");
    const auto marks = s.context->marks->load();
    if (host->device_epoch < marks.device_epoch)
        return reject("device_epoch abaixo da marca");
    if (a.tenant_epoch < marks.tenant_epoch)
        return reject("tenant_epoch abaixo da marca");
    if (a.operator_authz_epoch < s.max_operator_authz_epoch)
        return reject("operator_authz_epoch abaixo da marca");
    if (a.proto_ver_min > 1)
        return reject("proto_ver_min acima do suportado");
    if (std::find(a.offered_methods.begin(), a.offered_methods.end(), a.min_auth_method) ==
        a.offered_methods.end())
        return reject("min_auth_method fora de offered_methods");
    if (s.accepted_authz && s.media_active) {
        const auto& in_force = s.accepted_authz->verified.authz;
        if (!a.prev_authz_id || *a.prev_authz_id != in_force.authz_id)
            return reject("renovação sem prev_authz_id da vigente");
        if (a.operator_.operator_id != in_force.operator_.operator_id ||
            a.operator_.operator_pk != in_force.operator_.operator_pk ||
            a.operator_.display != in_force.operator_.display)
            return reject("operador diverge na renovação");
        if (a.access_type != in_force.access_type)
            return reject("access_type diverge na renovação");
        const auto& in_force_device = std::get<identity::AuthzDeviceHost>(in_force.device);
        if (host->device_epoch > in_force_device.device_epoch)
            return {K::Revoked, {}};
        return {K::Accept, {}};
    }
    if (a.prev_authz_id && (!s.current_authz_id || *a.prev_authz_id != *s.current_authz_id))
        return reject("prev_authz_id sem autorização anterior");
    return {K::Accept, {}};
}

std::expected<void, PortError> persist_epoch_marks(const Session& s,
                                                     const identity::SessionAuthz& a) {
    auto marks = s.context->marks->load();
    if (const auto* host = std::get_if<identity::AuthzDeviceHost>(&a.device))
        marks.device_epoch = std::max(marks.device_epoch, host->device_epoch);
    marks.tenant_epoch = std::max(marks.tenant_epoch, a.tenant_epoch);
    return s.context->marks->save(marks);
}

RenewalTimes renewal_times(const proto::LocalPolicy& policy, const AgentSettings& settings,
                           const identity::SessionAuthz& a, bool parvel,
                           std::optional<Instant> in_force, Instant now) {
    const bool unattended = a.access_type == identity::AccessType::Unattended;
    const std::uint64_t cap = max_renew_secs(policy, unattended);
    const std::uint64_t span = a.renew_by > a.iat ? a.renew_by - a.iat : 0;
    const std::uint64_t life_secs = std::min(cap, span);
    const Instant life = std::chrono::seconds(static_cast<std::int64_t>(life_secs));
    RenewalTimes t;
    Instant lead{0};
    if (!parvel) {
        // A quarter of the life, exact to the quarter second.
        lead =
            std::min<Instant>(std::chrono::milliseconds(250) * static_cast<std::int64_t>(life_secs),
                              settings.renew_lead_cap);
        t.renew_by = now + life;
    } else {
        t.renew_by = in_force ? std::min(now + life, *in_force) : now + life;
    }
    t.renew_at = t.renew_by - lead < Instant{0} ? Instant{0} : t.renew_by - lead;
    return t;
}

// --- consent -------------------------------------------------------------

void session_begin_consent(Session& s, const identity::SessionAuthz& a,
                           std::vector<std::string> allowed) {
    ConsentRequest request;
    request.session_id = s.session_id.bytes();
    request.name = a.operator_.display.name;
    request.email = a.operator_.display.email;
    request.company = a.operator_.display.company;
    request.permissions = allowed;
    request.unattended_requested = a.access_type == identity::AccessType::Unattended;
    s.journal(journal::ConsentShown{s.session_id_text});
    s.permissions = std::move(allowed);
    s.consent_question = std::make_unique<ConsentQuestion>(s.context->consent, std::move(request),
                                                           consent_timeout(s.context->policy));
    s.phase = SessionPhase::AwaitingConsent;
    s.phase_deadline.reset();
}

asio::awaitable<EndDecision> session_on_consent_outcome(Session& s, SignalingPort& port,
                                                        ConsentOutcome outcome) {
    assert_on_strand(s.strand);
    if (s.phase != SessionPhase::AwaitingConsent)
        co_return EndDecision::keep();
    if (std::holds_alternative<ConsentRejected>(outcome)) {
        s.journal(journal::ConsentRejected{s.session_id_text});
        proto::Message refusal = proto::Consent{s.session_id, proto::ConsentDecision::Rejected, {}};
        co_await send_ignoring(port, std::move(refusal));
        co_return EndDecision::send(SessionEndReason::ConsentRejected);
    }
    if (std::holds_alternative<ConsentTimedOut>(outcome)) {
        s.journal(journal::ConsentTimeout{s.session_id_text});
        co_return EndDecision::send(SessionEndReason::ConsentTimeout);
    }
    const auto& answer = std::get<ConsentAccepted>(outcome).permissions;
    std::vector<std::string> granted;
    for (const auto& name : s.permissions) {
        if (std::find(answer.begin(), answer.end(), name) != answer.end())
            granted.push_back(name);
    }
    std::sort(granted.begin(), granted.end(), permission_less);
    dedup_adjacent(granted);
    s.permissions = granted;
    s.journal(journal::ConsentAccepted{s.session_id_text, granted});
    std::vector<proto::Permission> wire;
    for (auto& name : valid_permission_names(granted)) {
        if (auto p = proto::Permission::make(std::move(name)))
            wire.push_back(std::move(*p));
    }
    proto::Message answer_message =
        proto::Consent{s.session_id, proto::ConsentDecision::Accepted, std::move(wire)};
    co_await send_ignoring(port, std::move(answer_message));
    s.phase = SessionPhase::AwaitingOffer;
    s.phase_deadline = s.clock().now() + s.context->settings.phase_limit;
    co_return EndDecision::keep();
}

// --- authorization -------------------------------------------------------

namespace {

std::string_view rejection_text(const identity::AuthzError& e) {
    switch (e.kind) {
        case identity::AuthzErrorKind::BadSignature:
            return "assinatura/audiência inválida";
        case identity::AuthzErrorKind::UnknownKid:
            return "kid fora da lista ativa";
        case identity::AuthzErrorKind::KeyListExpired:
            return "lista de chaves vencida";
        default:
            return "autorização malformada ou fora do CDDL";
    }
}

EndDecision reject(Session& s, std::string_view why) {
    return detail::reject_authorization(s, why);
}

}  // namespace

asio::awaitable<EndDecision> session_on_authorization(Session& s, SignalingPort& port,
                                                      const proto::Authorization& message) {
    (void)port;
    auto claimed = detail::claim_challenge(s);
    if (!claimed)
        co_return claimed.error();
    const PendingChallenge challenge = *claimed;
    const auto& clock = s.clock();
    const auto& bytes = message.cose_sign1;
    const auto verify_one = [&](const identity::AuthzKeyList& list) {
        return identity::verify_session_authz(bytes, list, s.context->audience, clock.now_unix());
    };
    auto verified = co_await detail::verify_with_key_refresh(s, bytes, verify_one);
    if (!verified)
        co_return reject(s, rejection_text(verified.error()));

    const auto& a = verified->authz;
    const auto judgement = check_session_authz(s, *verified, challenge.nonce_agent);
    if (judgement.kind == AuthzJudgement::Kind::Reject)
        co_return reject(s, judgement.why);
    const bool host = !s.offer_snapshot;
    if (judgement.kind == AuthzJudgement::Kind::Revoked) {
        // The session ends revoked whether or not the raised marks were
        // kept; marks not kept are said: an authorization of the earlier
        // epoch may then pass again.
        if (auto kept = persist_epoch_marks(s, a); !kept)
            log::warn(kTarget, "marcas de epoch da revogação não gravadas",
                      {{"sessao", s.session_id_text}, {"erro", to_text(kept.error())}});
        s.journal(journal::Revoked{s.session_id_text});
        co_return EndDecision::send(SessionEndReason::Revoked);
    }
    // Judged unseen above, on this task: a repeat here is the same refusal,
    // before anything is kept or started.
    if (!s.seen_authz_ids.check_and_record(a.authz_id))
        co_return reject(s, "authz_id repetido");
    if (host && !persist_epoch_marks(s, a))
        co_return reject(s, "falha ao persistir marcas de epoch");
    spawn_turn_credentials_fetch(s, ByteVec(bytes.begin(), bytes.end()));

    s.current_authz_id = a.authz_id;
    s.max_operator_authz_epoch = std::max(s.max_operator_authz_epoch, a.operator_authz_epoch);
    const auto accepted_at = clock.now();
    const auto times = renewal_times(
        s.context->policy, s.context->settings, a, !host,
        s.accepted_authz ? std::optional<Instant>(s.accepted_authz->renew_by) : std::nullopt,
        accepted_at);
    const bool renewal = s.media_active;
    auto allowed = filter_allowed_permissions(s.context->policy, a.permissions_max);
    s.journal(journal::AuthorizationAccepted{s.session_id_text, renewal});
    s.accepted_authz = AcceptedAuthz{*verified, times.renew_by, times.renew_at};
    const auto& held = s.accepted_authz->verified.authz;

    if (renewal) {
        retain_granted(s.permissions, allowed);
        s.phase = SessionPhase::AwaitingOffer;
        s.phase_deadline = accepted_at + s.context->settings.phase_limit;
    } else if (host && held.access_type == identity::AccessType::Unattended &&
               s.context->policy.allow_unattended) {
        s.permissions = std::move(allowed);
        s.phase = SessionPhase::AwaitingOffer;
        s.phase_deadline = accepted_at + s.context->settings.phase_limit;
    } else {
        session_begin_consent(s, held, std::move(allowed));
    }
    co_return EndDecision::keep();
}

// --- dispatch ------------------------------------------------------------

namespace {

asio::awaitable<EndDecision> on_ice_candidate(Session& s, const proto::IceCandidate& m) {
    const auto& text = m.candidate.text();
    if (text.empty())
        co_return EndDecision::keep();
    if (s.transport) {
        std::string copy = text;  // named: no temporary inside the co_await
        (void)co_await s.transport->add_remote_candidate(std::move(copy));
    } else if (s.pending_candidates.size() < kMaxPendingCandidates) {
        s.pending_candidates.push_back(text);
    }
    co_return EndDecision::keep();
}

asio::awaitable<EndDecision> on_reauthorization_required(Session& s, SignalingPort& port,
                                                         const proto::ReauthorizationRequired& m) {
    if (!is_after_auth_phase(s.phase))
        co_return co_await session_fail_pake(s, port);
    s.journal(journal::ReauthorizationRequested{s.session_id_text,
                                                std::string(proto::wire_name(m.reason))});
    if (!s.media_active) {
        s.consent_question.reset();
        co_await session_teardown_media(s);
        s.accepted_authz.reset();
        s.permissions.clear();
    } else if (m.reason == proto::ReauthorizationReason::PermissionsChanged) {
        // Held keys and buttons go up; input stays off until media restart.
        s.input_suspended = true;
        if (s.input_sink)
            s.input_sink->release_all();
    }
    s.phase = SessionPhase::AwaitingAuthorization;
    s.phase_deadline.reset();
    co_await session_send_authorization_challenge(s, port);
    co_return EndDecision::keep();
}

}  // namespace

asio::awaitable<EndDecision> session_handle_message(Session& s, SignalingPort& port,
                                                    std::optional<F5Event> event) {
    assert_on_strand(s.strand);
    if (!event || std::holds_alternative<F5Stopped>(*event))
        co_return EndDecision::silent(SessionEndReason::EndedByAgent);
    auto* message = std::get_if<proto::Message>(&*event);
    if (!message)
        co_return EndDecision::keep();  // a reconnection ends nothing by itself

    const proto::SessionId* id = message->session_id();
    if (!id || !(*id == s.session_id)) {
        if (const auto* request = message->get_if<proto::SessionRequest>()) {
            proto::Message refusal =
                proto::SessionEnd{request->session_id, SessionEndReason::EndedByAgent};
            co_await send_ignoring(port, std::move(refusal));
        }
        co_return EndDecision::keep();
    }

    switch (message->kind()) {
        case proto::MessageKind::Authorization: {
            const auto& m = *message->get_if<proto::Authorization>();
            if (s.phase == SessionPhase::AwaitingPakeAuthorization)
                co_return co_await session_on_pake_authorization(s, port, m);
            if (s.phase == SessionPhase::AwaitingPake)
                co_return EndDecision::keep();
            co_return co_await session_on_authorization(s, port, m);
        }
        case proto::MessageKind::SdpOffer:
            co_return co_await session_handle_sdp_offer(s, port,
                                                        *message->get_if<proto::SdpOffer>());
        case proto::MessageKind::SessionContext: {
            const auto& m = *message->get_if<proto::SessionContext>();
            if (s.phase == SessionPhase::AwaitingContext && m.role == proto::Role::Operator)
                co_return co_await session_on_operator_context(s, port, m);
            log_ignored(s, kContextOutOfTurn);
            co_return EndDecision::keep();
        }
        case proto::MessageKind::IceCandidate:
            co_return co_await on_ice_candidate(s, *message->get_if<proto::IceCandidate>());
        case proto::MessageKind::Pake:
            if (s.phase == SessionPhase::AwaitingPake)
                co_return co_await session_on_pake(s, port, *message->get_if<proto::Pake>());
            log_ignored(s, kPakeOutOfTurn);
            co_return EndDecision::keep();
        case proto::MessageKind::ReauthorizationRequired:
            co_return co_await on_reauthorization_required(
                s, port, *message->get_if<proto::ReauthorizationRequired>());
        case proto::MessageKind::SessionEnd: {
            const auto reason = message->get_if<proto::SessionEnd>()->reason;
            if (reason == SessionEndReason::Revoked)
                s.journal(journal::Revoked{s.session_id_text});
            co_return EndDecision::silent(reason);
        }
        default:
            co_return EndDecision::keep();  // the agent's own, or not for a session
    }
}

// --- tick ----------------------------------------------------------------

asio::awaitable<EndDecision> session_tick(Session& s, SignalingPort& port) {
    assert_on_strand(s.strand);
    if (s.turn_fetch && s.turn_fetch->finished()) {
        auto fetch = std::move(s.turn_fetch);
        if (auto result = fetch->take())
            (void)log_turn_fetch_outcome(s, std::move(*result));
    }
    const auto now = s.clock().now();
    auto passed = [now](Instant at) { return now >= at; };
    if (s.phase == SessionPhase::AwaitingPake && s.phase_deadline && passed(*s.phase_deadline))
        co_return co_await session_fail_pake(s, port);
    if (!s.media_active && passed(s.setup_deadline))
        co_return EndDecision::send(s.accepted_authz ? SessionEndReason::NegotiationFailed
                                                     : SessionEndReason::AuthorizationUnavailable);
    if (s.phase_deadline && passed(*s.phase_deadline))
        co_return EndDecision::send(SessionEndReason::NegotiationFailed);
    if (s.pending_challenge && now >= s.pending_challenge->issued_at &&
        now - s.pending_challenge->issued_at >= kChallengeWindow)
        co_await session_send_authorization_challenge(s, port);
    if (s.accepted_authz) {
        const auto renew_by = s.accepted_authz->renew_by;
        if (passed(renew_by + kRenewGrace))
            co_return EndDecision::send(SessionEndReason::AuthorizationExpired);
        if (!s.media_active)
            co_return EndDecision::keep();
        if (!passed(renew_by) || s.media_paused) {
            if (s.phase == SessionPhase::Active && !s.pending_challenge &&
                passed(s.accepted_authz->renew_at)) {
                s.journal(journal::ReauthorizationRequested{s.session_id_text,
                                                            "renovação periódica (renew_by)"});
                s.phase = SessionPhase::AwaitingAuthorization;
                co_await session_send_authorization_challenge(s, port);
            }
        } else {
            s.media_paused = true;
            if (s.input_sink)
                s.input_sink->release_all();
            s.journal(journal::MediaPaused{s.session_id_text, "renew_by vencido"});
            if (!s.pending_challenge) {
                s.phase = SessionPhase::AwaitingAuthorization;
                s.phase_deadline.reset();
                co_await session_send_authorization_challenge(s, port);
            }
        }
    }
    co_return EndDecision::keep();
}

// --- end -----------------------------------------------------------------

asio::awaitable<void> session_end_sequence(Session& s, SignalingPort& port, EndDecision d) {
    assert_on_strand(s.strand);
    if (d.by_agent) {
        proto::Message end = proto::SessionEnd{s.session_id, d.reason};
        co_await send_ignoring(port, std::move(end));
    }
    s.consent_question.reset();
    if (s.offer_snapshot && s.offer_snapshot->code && s.pake_run) {
        // An exchange still waiting for the operator frees its code: the
        // attempt counts as failed and the code can be offered again.
        auto run = std::move(s.pake_run);
        s.pake_run.reset();
        std::lock_guard lock(s.offer_snapshot->code->mutex);
        run->abort(s.offer_snapshot->code->code);
    }
    s.turn_fetch.reset();
    s.turn_grant.reset();
    co_await session_teardown_media(s);
    s.input_sink.reset();
    log::info(
        kTarget, "sessão encerrada",
        {{"sessao", s.session_id_text}, {"motivo", log::Display{proto::debug_name(d.reason)}}});
    s.journal(journal::SessionEnded{s.session_id_text, d.reason, d.by_agent});
}

// --- run loop ------------------------------------------------------------

namespace {

asio::awaitable<bool> session_loop(Session& s, SignalInbox& inbox) {
    using namespace asio::experimental::awaitable_operators;
    assert_on_strand(s.strand);
    s.journal(journal::SessionRequested{s.session_id_text});
    co_await s.trust().ensure_key_list(s.clock(), *s.context->journal);
    auto& clock = *s.context->clock;
    Instant next_tick = clock.now();
    co_await session_send_authorization_challenge(s, inbox);
    // The frame pump's and the media start's threads wake the loop through
    // the session's strand.
    s.wake = [strand = s.strand, weak = inbox.weak_from_this()] {
        asio::post(strand, [weak] {
            if (auto in = weak.lock())
                in->waker().notify();
        });
    };

    // Which input goes first when several are ready: drawn from the
    // context's source, so a seeded test run takes the same turns.
    std::uint32_t seed = 1;
    if (auto drawn = s.context->random->array<4>())
        std::memcpy(&seed, drawn->data(), sizeof seed);
    std::minstd_rand rng(seed);
    constexpr unsigned kBranches = 5;
    EndDecision decision;
    for (;;) {
        if (s.consent_question)
            s.consent_question->poll_start(s.strand, clock.now(), [weak = inbox.weak_from_this()] {
                if (auto in = weak.lock())
                    in->waker().notify();
            });
        // Outside the turns: the result of a media start comes once, and
        // the transport's events wait for it.
        if (s.media_start && s.media_start->finished()) {
            auto started = std::move(s.media_start);
            session_on_media_started(s, started->take());
        }
        bool handled = false;
        const unsigned start = static_cast<unsigned>(rng() % kBranches);
        for (unsigned k = 0; k < kBranches && !handled; ++k) {
            switch ((start + k) % kBranches) {
                case 0:
                    if (auto input = inbox.try_take()) {
                        handled = true;
                        decision = co_await session_handle_message(s, inbox, std::move(*input));
                    }
                    break;
                case 1:
                    if (s.transport_event && !s.media_start) {
                        handled = true;
                        auto event = std::move(*s.transport_event);
                        s.transport_event.reset();
                        decision = co_await session_on_transport_event(s, inbox, std::move(event));
                    }
                    break;
                case 2:
                    if (s.access_units) {
                        if (auto unit = s.access_units->try_take()) {
                            handled = true;
                            decision = EndDecision::keep();
                            co_await session_send_access_unit(s, std::move(*unit));
                        }
                    }
                    break;
                case 3:
                    if (s.consent_question) {
                        if (auto outcome = s.consent_question->outcome(clock.now())) {
                            handled = true;
                            s.consent_question.reset();
                            decision =
                                co_await session_on_consent_outcome(s, inbox, std::move(*outcome));
                        }
                    }
                    break;
                case 4:
                    if (clock.now() >= next_tick) {
                        handled = true;
                        decision = co_await session_tick(s, inbox);
                        next_tick = clock.now() + s.context->settings.tick;
                    }
                    break;
            }
        }
        if (handled) {
            if (decision.end)
                break;
            continue;
        }
        Instant wake_at = next_tick;
        if (s.consent_question && s.consent_question->deadline())
            wake_at = std::min(wake_at, *s.consent_question->deadline());
        if (s.transport && !s.transport_event && !s.media_start) {
            // What the driver queued meanwhile is taken without a wait.
            if (auto ready = s.transport->try_next_event()) {
                s.transport_event.emplace(std::move(*ready));
                continue;
            }
            auto woken = co_await (inbox.waker().wait() || clock.wait_until(wake_at) ||
                                   s.transport->next_event());
            if (woken.index() == 2)
                s.transport_event = std::move(std::get<2>(woken));
        } else {
            co_await (inbox.waker().wait() || clock.wait_until(wake_at));
        }
    }
    co_await session_end_sequence(s, inbox, decision);
    co_return decision.by_agent;
}

}  // namespace

asio::awaitable<bool> session_run(Session& s, SignalInbox& inbox) {
    // On the session's strand whoever awaits it; a no-op hop when the caller
    // is the agent loop, which runs there already.
    co_return co_await asio::co_spawn(s.strand, session_loop(s, inbox), asio::use_awaitable);
}

}  // namespace zel::agent_core
