// The Parvel prologue of a session: the control plane's authorization of the
// key exchange, the exchange itself, and its signed result.

#include <algorithm>

#include "authz_steps.hpp"
#include "session_state.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/base/log.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/random.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/https_origin.hpp"

namespace zel::agent_core {

namespace {
// Carries a Parvel session from the control plane's permission for a key exchange to the checks on
// the session authorization that follows it. A verified permission creates the exchange run, and
// operator messages then drive that run until it yields a confirmation value. The agent signs the
// result, keeps its reference and asks for a new authorization, which must name that reference and
// the same operator. The steps hand over through the session's fields, so their order matters, and
// the access code is used under its own mutex. A failed exchange passes through one common exit
// that aborts the run and ends the session.
constexpr std::string_view kTarget = "zel_agent_core::session";
using proto::SessionEndReason;

// A failed send is ignored here, so it does not change the outcome of the exchange step.
asio::awaitable<void> send_ignoring(SignalingPort& port, proto::Message message) {
    (void)co_await port.send(std::move(message));
}

EndDecision rejected(const Session& s, std::string_view why) {
    return detail::reject_authorization(s, why);
}

// Turns the verification error into the text for the rejection. Kinds without a case of their own
// share the malformed text.
std::string_view pv_rejection_text(const identity::AuthzError& e) {
    switch (e.kind) {
        case identity::AuthzErrorKind::BadSignature:
            return "assinatura/audiência inválida";
        case identity::AuthzErrorKind::UnknownKid:
            return "kid fora da lista ativa";
        case identity::AuthzErrorKind::KeyListExpired:
            return "lista de chaves vencida";
        default:
            return "pv-pake-authz malformada ou fora do CDDL";
    }
}

// Values other than Operator map to Agent, and the way back does the same.
pake::PakeWire to_wire(const proto::Pake& m) {
    return pake::PakeWire{
        m.session_id.bytes(),
        m.role == proto::Role::Operator ? pake::PakeRole::Operator : pake::PakeRole::Agent, m.seq,
        m.nonce_operator, m.payload};
}

// The key exchange's secret scalars come from the context's source too.
class ContextRandom final : public pake::RandomSource {
  public:
    // Holds a reference, so the source must outlive this adapter. It is created on the stack for
    // one exchange step.
    explicit ContextRandom(crypto::RandomSource& source) : source_(source) {}
    // Reduces the source's detailed result to success or failure, which is what the exchange's
    // interface takes.
    bool fill(std::span<std::uint8_t> out) override { return source_.fill(out).has_value(); }

  private:
    crypto::RandomSource& source_;
};

proto::Pake from_wire(const proto::SessionId& id, const pake::PakeWire& w) {
    return proto::Pake{
        id, w.role == pake::PakeRole::Operator ? proto::Role::Operator : proto::Role::Agent, w.seq,
        w.nonce_operator, w.payload};
}

}  // namespace

// --- signer --------------------------------------------------------------

AgentPakeResultSigner::AgentPakeResultSigner(std::shared_ptr<const crypto::Ed25519SigningKey> key)
    : key_(std::move(key)) {}

pake::Bytes32 AgentPakeResultSigner::public_key() const {
    return key_ ? key_->public_key().bytes() : pake::Bytes32{};
}

std::optional<std::string> AgentPakeResultSigner::canonical_https_origin(
    std::string_view origin) const {
    auto canonical = identity::canonical_https_origin(origin);
    if (!canonical)
        return std::nullopt;
    return std::move(*canonical);
}

std::optional<std::vector<std::uint8_t>> AgentPakeResultSigner::sign_pv_pake_result(
    const pake::PvPakeResult& result, std::string_view origin) const {
    if (!key_)
        return std::nullopt;
    // This body holds its own copy of the confirmation value, which is why it is wiped after
    // signing.
    identity::PvPakeResult body{result.session_id, result.public_id, result.nonce_agent,
                                result.pake_confirm};
    auto bytes = identity::sign_pv_pake_result(body, *key_, origin);
    // Wiped before the result is looked at, so the copy is cleared whether or not signing worked.
    crypto::secure_zero(body.pake_confirm);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

// --- the session authorization after the exchange -------------------------

AuthzJudgement check_parvel_session_authz(const Session& s, const identity::VerifiedSessionAuthz& v,
                                          const Nonce16& nonce) {
    using K = AuthzJudgement::Kind;
    // The reason is a view and is not copied, so it must be text that outlives the call, such as
    // the literals used here.
    auto reject = [](std::string_view why) { return AuthzJudgement{K::Reject, why}; };
    const auto& a = v.authz;
    if (a.scope != identity::AuthzScope::Parvel || a.access_type != identity::AccessType::Parvel)
        return reject("escopo diferente de parvel");
    if (a.session_id != s.session_id.bytes())
        return reject("session_id diverge");
    // The nonce must be the one from the pending challenge, so an authorization issued for an
    // earlier challenge fails.
    if (!crypto::constant_time_equal(a.nonce_agent, nonce))
        return reject("nonce_agent diverge do desafio pendente");
    // Looks the id up without recording it, since the session is const here.
    if (s.seen_authz_ids.seen(a.authz_id))
        return reject("authz_id repetido");
    const auto* device = std::get_if<identity::AuthzDeviceParvel>(&a.device);
    if (!device)
        return reject("dispositivo não é Parvel");
    // The authorization must name the public id and key the agent is using in this session, not
    // merely some Parvel device.
    if (!s.offer_snapshot || !s.offer_snapshot->agent_key ||
        device->public_id != s.offer_snapshot->public_id ||
        device->agent_pk != s.offer_snapshot->agent_key->public_key().bytes())
        return reject("public_id/agent_pk divergem dos do agente");
    // Both fields are filled by the exchange, so an authorization that arrives before it has
    // finished is refused.
    if (!s.pv_authz || !s.pake_result_ref)
        return reject("session-authz antes do PAKE concluído");
    // The reference proves that the control plane decided on this very exchange result. A missing
    // one is refused like a wrong one.
    if (!a.pake_result_ref || !crypto::constant_time_equal(*a.pake_result_ref, *s.pake_result_ref))
        return reject("pake_result_ref diverge do pake_result enviado");
    // Tenant and operator must be those that were permitted to run the exchange; otherwise one
    // operator could prove the code and another get the session.
    const auto& pv = s.pv_authz->authz;
    if (a.tenant_id != pv.tenant_id)
        return reject("contratante responsável diverge da pv-pake-authz");
    if (a.operator_.operator_id != pv.operator_id || a.operator_.operator_pk != pv.operator_pk)
        return reject("operador diverge da pv-pake-authz");
    // The epoch may stay equal but not go back: with a mark of 7, 6 is refused while 7 and 8 pass.
    if (a.operator_authz_epoch < s.max_operator_authz_epoch)
        return reject("operator_authz_epoch abaixo da marca");
    if (a.proto_ver_min > 1)
        return reject("proto_ver_min acima do suportado");
    // An empty list of methods is refused here as well, because the minimum cannot be found in it.
    if (std::find(a.offered_methods.begin(), a.offered_methods.end(), a.min_auth_method) ==
        a.offered_methods.end())
        return reject("min_auth_method fora de offered_methods");
    // With media active this is a renewal. It must name the authorization in force as its
    // predecessor and keep the operator's display data, so what was shown for the running session
    // stays true.
    if (s.accepted_authz && s.media_active) {
        const auto& in_force = s.accepted_authz->verified.authz;
        if (!a.prev_authz_id || *a.prev_authz_id != in_force.authz_id)
            return reject("revalidação sem prev_authz_id da vigente");
        if (a.operator_.display != in_force.operator_.display)
            return reject("operador diverge na revalidação");
        return {K::Accept, {}};
    }
    // Before media is active a predecessor is optional, but if one is named it must be the
    // session's current authorization.
    if (a.prev_authz_id && (!s.current_authz_id || *a.prev_authz_id != *s.current_authz_id))
        return reject("prev_authz_id sem autorização anterior");
    return {K::Accept, {}};
}

// --- the exchange authorization ------------------------------------------

asio::awaitable<EndDecision> session_on_pake_authorization(Session& s, SignalingPort& port,
                                                           const proto::Authorization& message) {
    (void)port;
    // The pending challenge is taken before the message is verified, and without one the message
    // goes no further.
    auto claimed = detail::claim_challenge(s);
    if (!claimed)
        co_return claimed.error();
    // A copy, so the nonce stays available across the suspension below.
    const PendingChallenge challenge = *claimed;
    const auto& clock = s.clock();
    const auto& bytes = message.cose_sign1;
    // Wrapped as a function of the key list so that the helper can repeat the check with a
    // refreshed list. The clock is read anew on each run.
    const auto verify_one = [&](const identity::AuthzKeyList& list) {
        return identity::verify_pv_pake_authz(bytes, list, s.context->audience, clock.now_unix());
    };
    auto verified = co_await detail::verify_with_key_refresh(s, bytes, verify_one);
    if (!verified)
        co_return rejected(s, pv_rejection_text(verified.error()));

    // The signature shows who issued the permission. The checks from here on show that it belongs
    // to this session, challenge and agent.
    const auto& a = verified->authz;
    if (!s.offer_snapshot || !s.offer_snapshot->agent_key)
        co_return rejected(s, "sessão sem Parvel");
    if (a.session_id != s.session_id.bytes())
        co_return rejected(s, "session_id diverge");
    if (!crypto::constant_time_equal(a.nonce_agent, challenge.nonce_agent))
        co_return rejected(s, "nonce_agent diverge do desafio pendente");
    if (a.public_id != s.offer_snapshot->public_id ||
        a.agent_pk != s.offer_snapshot->agent_key->public_key().bytes())
        co_return rejected(s, "public_id/agent_pk divergem dos do agente");
    if (s.seen_authz_ids.seen(a.authz_id))
        co_return rejected(s, "authz_id repetido");
    // Both public keys, the session, the audience and the agent's nonce go into the exchange, so
    // the two sides agree just when they hold the same values.
    pake::PakeBinding binding{a.public_id,   s.context->audience, s.session_id.bytes(),
                              a.nonce_agent, a.operator_pk,       a.agent_pk};
    // Created before the authorization id is recorded, so an invalid binding does not use up the
    // id.
    auto run = pake::AgentRun::create(std::move(binding));
    if (!run)
        co_return rejected(s, "vínculo do PAKE inválido");

    // Judged unseen above, on this task: a repeat here is the same refusal.
    if (!s.seen_authz_ids.check_and_record(a.authz_id))
        co_return rejected(s, "authz_id repetido");
    // Kept because the later session authorization is compared with its tenant and operator.
    s.pv_authz = std::move(*verified);
    s.pake_run = std::move(*run);
    s.journal(journal::PakeAuthorized{s.session_id_text});
    s.phase = SessionPhase::AwaitingPake;
    // The exchange gets the shorter of the general phase limit and its own cap.
    s.phase_deadline =
        clock.now() + std::min<Instant>(s.context->settings.phase_limit, kPakePhaseCap);
    co_return EndDecision::keep();
}

// --- the exchange --------------------------------------------------------

asio::awaitable<EndDecision> session_on_pake(Session& s, SignalingPort& port,
                                             const proto::Pake& message) {
    // Without a snapshot this is not a Parvel session, and the message is ignored instead of
    // ending it.
    if (!s.offer_snapshot)
        co_return EndDecision::keep();
    // In a Parvel session a message without a permitted run, for example before authorization,
    // counts as a failed exchange.
    if (!s.pake_run || !s.offer_snapshot->code)
        co_return co_await session_fail_pake(s, port);
    // Starts as an error because the real value is assigned inside the locked block and has to
    // outlive it.
    std::expected<pake::PakeStep, pake::PakeError> step =
        std::unexpected(pake::PakeError::InvalidBinding);
    {
        // The code is shared through the snapshot, so its mutex is held for the step. The block
        // ends before the first suspension; a lock held across one would block other users of the
        // code, and the coroutine might resume on another thread.
        auto& state = *s.offer_snapshot->code;
        std::lock_guard lock(state.mutex);
        ContextRandom random(*s.context->random);
        step = s.pake_run->on_operator_message(state.code, to_wire(message), random);
    }
    if (!step)
        co_return co_await session_fail_pake(s, port);
    // A reply means the exchange goes on, so the run stays in place for the operator's next
    // message.
    if (auto* reply = std::get_if<pake::PakeReply>(&*step)) {
        proto::Message answer = from_wire(s.session_id, reply->message);
        co_await send_ignoring(port, std::move(answer));
        co_return EndDecision::keep();
    }
    auto& outcome = std::get<pake::PakeDone>(*step).outcome;
    // The run is dropped once it is done. If signing fails below, the failure path then finds no
    // run and does not abort a finished exchange against the code.
    s.pake_run.reset();
    AgentPakeResultSigner signer(s.offer_snapshot->agent_key);
    auto result = pake::build_pake_result(outcome, signer);
    if (!result)
        co_return co_await session_fail_pake(s, port);
    identity::Bytes32 confirm{};
    // Copies 32 bytes, so the confirmation key must be at least that long.
    std::copy_n(outcome.confirm_key.data(), confirm.size(), confirm.begin());
    s.pake_confirm = confirm;
    // Clears just the local copy; the session keeps its own for the signed context.
    crypto::secure_zero(confirm);
    // Stored before the result is sent, so that the authorization answering it can be compared.
    s.pake_result_ref = result->reference;
    proto::Message signed_result = proto::PakeResult{s.session_id, std::move(result->cose_sign1)};
    co_await send_ignoring(port, std::move(signed_result));
    s.journal(journal::PakeSucceeded{s.session_id_text});
    s.phase = SessionPhase::AwaitingAuthorization;
    // The exchange's deadline must not fire while the session waits for its authorization.
    s.phase_deadline.reset();
    // Asks for a second authorization with a challenge of its own, as the first one permitted just
    // the exchange.
    co_await session_send_authorization_challenge(s, port);
    co_return EndDecision::keep();
}

// Common exit for a failed exchange: aborts a run that is still open, tells the operator, writes
// the journal and ends the session.
asio::awaitable<EndDecision> session_fail_pake(Session& s, SignalingPort& port) {
    bool code_locked = false;
    if (s.offer_snapshot && s.offer_snapshot->code) {
        auto& state = *s.offer_snapshot->code;
        // One lock covers the abort and the query after it, so the reported state of the code
        // includes the effect of this abort. It is released before the send below suspends.
        std::lock_guard lock(state.mutex);
        // Nothing is aborted when no run is open, for example after the exchange had finished.
        if (auto run = std::move(s.pake_run)) {
            s.pake_run.reset();
            run->abort(state.code);
        }
        code_locked = !state.code.is_usable();
    } else {
        // With no code there is nothing to abort against, so the run is simply discarded.
        s.pake_run.reset();
    }
    // The message carries the session id and no cause, so the operator does not learn which step
    // failed.
    proto::Message failed = proto::PakeFailed{s.session_id};
    co_await send_ignoring(port, std::move(failed));
    log::info(kTarget, "troca do código de acesso falhou", {{"sessao", s.session_id_text}});
    // Whether the code has become unusable is recorded locally and not sent to the operator.
    s.journal(journal::PakeFailed{s.session_id_text, code_locked});
    co_return EndDecision::send(SessionEndReason::AuthorizationInvalid);
}

}  // namespace zel::agent_core
