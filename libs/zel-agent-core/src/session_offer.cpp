// From the operator's offer to a bound transport: the answer, the agent's
// signed context, the operator's countersigned one, and the transport's
// events while the session runs.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session_state.hpp"
#include "zel/base/log.hpp"
#include "zel/crypto/random.hpp"
#include "zel/identity/context.hpp"
#include "zel/identity/transcript.hpp"
#include "zel/pake/binding.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/url/ice_url.hpp"

namespace zel::agent_core {

namespace {
// Takes an operator's SDP offer through to a running session over a mutually signed transport. An
// offer builds a transport, produces the SDP answer and sends it with a context the agent has
// signed over both descriptions, both nonces and both DTLS fingerprints. The operator's
// countersigned copy is then checked against that saved context, and its fingerprint is bound to
// the transport. Media starts when the transport reports the binding, or at once if media was
// already running. The steps share the session's state: the phase, the stored offer and answer,
// the own context and the bound fingerprint, which teardown clears before a different offer is
// taken.
constexpr std::string_view kTarget = "zel_agent_core::session";
using proto::SessionEndReason;

// Upper limit in bytes: a candidate of 1024 bytes still goes out, one of 1025 is dropped.
constexpr std::size_t kMaxLocalCandidate = 1024;
// Limits on the base64url length of the signed context, not on its byte count. An empty envelope
// encodes to 0 characters and fails the lower one.
constexpr std::size_t kMinContextChars = 2;
// Base64url turns 3 bytes into 4 characters, so 6144 bytes give exactly 8192 and pass, while one
// byte more goes over.
constexpr std::size_t kMaxContextChars = 8192;
// Added to the signing time to get the expiry: a context signed at 1000 expires at 1300.
constexpr std::uint64_t kContextLifeSecs = 300;

// Every failed negotiation says which step failed, and why when known.
EndDecision negotiation_failed(const Session& s, std::string_view step,
                               std::string_view error = {}) {
    // The cause goes into the log alone; the operator's side gets the same end reason whichever
    // step failed.
    if (error.empty())
        log::warn(kTarget, "negociação falhou", {{"sessao", s.session_id_text}, {"op", step}});
    else
        log::warn(kTarget, "negociação falhou",
                  {{"sessao", s.session_id_text}, {"op", step}, {"erro", error}});
    return EndDecision::send(SessionEndReason::NegotiationFailed);
}

// Drops the result of the send, so a failed send does not end the negotiation by itself. After an
// offer, the phase deadline is what bounds the wait for a reply.
asio::awaitable<void> send_ignoring(SignalingPort& port, proto::Message message) {
    (void)co_await port.send(std::move(message));
}

// Copies as many bytes as the fingerprint has, so a fingerprint must not be longer than the
// 32-byte target.
identity::Bytes32 to_bytes32(const Fingerprint& f) {
    identity::Bytes32 out{};
    std::copy(f.begin(), f.end(), out.begin());
    return out;
}

// The agent's body for the current transport; nothing when a part is missing.
std::optional<identity::SessionContextBody> agent_context_body(const Session& s,
                                                               const Fingerprint& remote,
                                                               const Nonce16& nonce_agent,
                                                               const Nonce16& nonce_operator) {
    // The dereferences further down rely on this check. The caller turns an empty result into a
    // failed negotiation.
    if (!s.accepted_authz || !s.offer_sdp || !s.answer_sdp || !s.transport)
        return std::nullopt;
    // A Parvel body needs the finished key exchange.
    if (s.offer_snapshot && !s.pake_confirm)
        return std::nullopt;
    // Operator, permitted methods and authorization reference come from the verified
    // authorization, not from anything in the offer message.
    const auto& verified = s.accepted_authz->verified;
    const auto& a = verified.authz;
    const auto& device = *s.context->device;
    identity::SessionContextBody body;
    body.proto_ver = 1;
    body.session_id = s.session_id.bytes();
    // The expiry is derived from this one clock reading, so the lifetime is exact.
    body.iat = s.clock().now_unix();
    body.exp = body.iat + kContextLifeSecs;
    body.nonce_agent = nonce_agent;
    body.nonce_operator = nonce_operator;
    body.agent_pk = device.signing_key.public_key().bytes();
    body.operator_pk = a.operator_.operator_pk;
    // The agent's own fingerprint is read from the live transport, so a new transport needs a
    // newly signed context.
    body.fingerprint_agent =
        identity::dtls_fingerprint_sha256(to_bytes32(s.transport->local_fingerprint()));
    // This is the fingerprint the transport reports for the remote side. Signing it commits the
    // agent to that peer before the operator's context arrives.
    body.fingerprint_operator = identity::dtls_fingerprint_sha256(to_bytes32(remote));
    body.permissions = s.permissions;
    body.auth_method = a.min_auth_method;
    body.offered_methods = a.offered_methods;
    body.authz_ref = verified.authz_ref;
    // The presence of an offer snapshot decides between the two kinds of session, here and again
    // when the operator's context is checked. Both places must choose alike, or the expected peer
    // would not match the signed scope.
    if (s.offer_snapshot) {
        // The key exchange's confirmation value goes into the signed scope, which ties this
        // context to the exchange that was just completed.
        body.scope =
            identity::ParvelContextScope{a.operator_.display,
                                         s.permissions,
                                         a.tenant_id,
                                         a.operator_.operator_id,
                                         pake::derive_attendance_id(s.offer_snapshot->public_id),
                                         *s.pake_confirm};
    } else {
        // A host session has no key exchange, so its scope names the enrolled device and carries
        // the authorization epoch and whether access is unattended.
        body.scope = identity::HostContextScope{device.tenant_id, device.device_id,
                                                a.operator_.operator_id, a.authz_epoch,
                                                a.access_type == identity::AccessType::Unattended};
    }
    // Set last because the digest takes the body as filled in so far, together with the exact text
    // of offer and answer. A field changed after this line could leave the digest out of step with
    // the body.
    body.transcript = identity::session_transcript_digest(body, *s.offer_sdp, *s.answer_sdp);
    return body;
}

}  // namespace

namespace {

// The URLs of one server that the transport takes. The transport refuses
// its whole configuration for one bad URL, so each is judged here first; a
// "turn:" URL needs both a user name and a credential, and an empty one is
// refused there as well.
std::vector<std::string> usable_urls(const std::vector<std::string>& urls,
                                     const std::optional<std::string>& username,
                                     const std::optional<proto::SecretText>& credential) {
    // A missing user name or credential counts the same as an empty one.
    const bool credentials = username && !username->empty() && credential && !credential->empty();
    std::vector<std::string> out;
    // Filtering works per URL, not per server. A server without credentials that lists one "stun:"
    // and one "turn:" URL keeps the first and loses the second.
    for (const auto& text : urls) {
        auto parsed = url::parse_ice_url(text);
        if (!parsed) {
            log::warn(kTarget, "URL ICE descartada",
                      {{"erro", fmt::format("URL ICE inválida ({}): {}",
                                            url::to_text(parsed.error()), text)}});
            continue;
        }
        if (text.starts_with("turn:") && !credentials) {
            log::warn(kTarget, "URL ICE descartada",
                      {{"erro", fmt::format("TURN sem credenciais: {}", text)}});
            continue;
        }
        out.push_back(text);
    }
    // May be empty, and callers leave such a server out.
    return out;
}

}  // namespace

// Applies the same filter to servers from a relay grant as to configured ones.
std::vector<std::string> keep_granted_urls(const GrantedServer& server) {
    return usable_urls(server.urls, server.username, server.credential);
}

std::vector<IceServer> build_ice_servers(const std::vector<proto::IceServerCfg>& configured,
                                         const std::vector<GrantedServer>& granted) {
    // Configured servers come first, then granted ones, each group in its given order.
    std::vector<IceServer> out;
    out.reserve(configured.size() + granted.size());
    for (std::size_t i = 0; i < configured.size(); ++i) {
        const auto& c = configured[i];
        auto urls = usable_urls(c.urls, c.username, c.credential);
        // The label uses the index in the source list, not in the result. If entry 0 is dropped
        // and entry 1 kept, the kept server is first in the result but still labelled
        // network.ice_servers[1].urls, so an error points at the right setting.
        if (!urls.empty())
            out.push_back(IceServer{std::move(urls), c.username, c.credential,
                                    fmt::format("network.ice_servers[{}].urls", i)});
    }
    for (std::size_t i = 0; i < granted.size(); ++i) {
        const auto& g = granted[i];
        auto urls = keep_granted_urls(g);
        // The label marks the server as coming from the TURN grant, with the index it had there.
        if (!urls.empty())
            out.push_back(IceServer{std::move(urls), g.username, g.credential,
                                    fmt::format("ice_servers[{}].urls da concessão TURN", i)});
    }
    return out;
}

// Combines the host addresses, the filtered servers and the relay setting into what the transport
// factory needs. An empty grant leaves just the configured servers.
TransportConfig session_transport_config(const AgentContext& context,
                                         const std::vector<GrantedServer>& granted) {
    TransportConfig config;
    config.host_ips = context.host_ips;
    config.ice_servers = build_ice_servers(context.ice_servers, granted);
    config.force_relay = context.settings.force_relay;
    return config;
}

namespace {

// Waits for a pending relay-credential fetch at most the context's wait and
// gives back the servers of a grant still valid; a late fetch stays with the
// session for the tick to collect.
asio::awaitable<std::vector<GrantedServer>> granted_servers(Session& s) {
    using namespace asio::experimental::awaitable_operators;
    // Moving the fetch out empties the session's member, so it has to be put back if it is not
    // finished after the wait.
    if (auto fetch = std::move(s.turn_fetch)) {
        if (!fetch->finished()) {
            auto& clock = *s.context->clock;
            // The limit is a fixed point in time, and the wait ends at whichever comes first, the
            // fetch or the clock.
            const auto limit = clock.now() + s.context->settings.turn_credential_wait;
            (void)co_await (fetch->wait() || clock.wait_until(limit));
        }
        // Asked again because the wait above may have ended through the clock rather than the
        // fetch.
        if (fetch->finished()) {
            // A task that failed itself (cancelled, crashed) leaves no trace.
            if (auto result = fetch->take())
                (void)log_turn_fetch_outcome(s, std::move(*result));
        } else {
            log::warn(kF7Target, "F7: credenciais TURN não chegaram a tempo; seguindo sem relay");
            // Without this the unfinished fetch would go away with the local variable and its
            // grant could not be collected later.
            s.turn_fetch = std::move(fetch);
        }
    }
    // An earlier grant is used even when the current fetch is late. The comparison is strict: with
    // the clock at 1000, a grant expiring at 1000 is already over and yields no servers.
    if (s.turn_grant && s.turn_grant->expires_at > s.clock().now_unix())
        co_return s.turn_grant->servers;
    co_return std::vector<GrantedServer>{};
}

}  // namespace

// --- teardown ------------------------------------------------------------

asio::awaitable<void> session_teardown_media(Session& s) {
    // A start still running is taken first, so what it opens is closed here
    // with the rest.
    co_await session_settle_media_start(s);
    // Media is stopped before the transport it uses is closed further down.
    session_stop_media(s);
    // Lets go of input the operator was still holding, so that no key or button stays pressed once
    // the connection is gone.
    if (s.input_sink)
        s.input_sink->release_all();
    // The event read is dropped before the transport, in the same order as when the driver ends by
    // itself.
    s.transport_event.reset();
    // The handle leaves the session before the close suspends, so code running in the meantime
    // sees no transport instead of one half closed.
    if (auto transport = std::move(s.transport))
        co_await transport->close();
    // A fingerprint binding belongs to one transport. Kept here, it would make the next operator
    // context compare against the old peer and skip binding the new transport.
    s.bound_fingerprint.reset();
    s.offer_sdp.reset();
    s.answer_sdp.reset();
    // Without the saved context, an operator context that arrives late for the old transport fails
    // the state check.
    s.own_context_payload.reset();
    // Clearing this also means the next offer is treated as new, even if its text is the same as
    // before.
    s.media_active = false;
    s.media_paused = false;
}

// --- offer ---------------------------------------------------------------

asio::awaitable<EndDecision> session_handle_sdp_offer(Session& s, SignalingPort& port,
                                                      const proto::SdpOffer& message) {
    // An offer outside its phase is noted and ignored; it neither ends the session nor disturbs
    // the current transport.
    if (s.phase != SessionPhase::AwaitingOffer) {
        s.last_ignored = kOfferOutOfTurn;
        log::debug(kTarget, kOfferOutOfTurn);
        co_return EndDecision::keep();
    }
    std::string sdp = message.sdp.text();
    // The same offer text counts as a repeat just while media is active. Then the transport and
    // answer are kept and a new context is signed with fresh nonces, so the running stream is not
    // interrupted. The same text before media is active goes through the full rebuild.
    const bool repeated = s.media_active && s.offer_sdp && *s.offer_sdp == sdp;
    if (repeated) {
        if (!s.transport)
            co_return negotiation_failed(s, "oferta repetida sem transporte");
    } else {
        // The old transport is fully closed before relay servers are gathered and a new one is
        // started.
        co_await session_teardown_media(s);
        const auto granted = co_await granted_servers(s);
        if (!s.context->transports) {
            log::warn(kTarget, "transporte recusado",
                      {{"erro", std::string("sem fábrica de transporte")}});
            co_return negotiation_failed(s, "fábrica de transporte");
        }
        auto started = s.context->transports->start(session_transport_config(*s.context, granted));
        if (!started) {
            log::warn(kTarget, "transporte recusado", {{"erro", started.error().text}});
            co_return negotiation_failed(s, "início do transporte", started.error().text);
        }
        std::unique_ptr<TransportHandle> transport = std::move(*started);
        // A start can succeed and still hand back no handle, which is checked apart from the error
        // above.
        if (!transport)
            co_return negotiation_failed(s, "início do transporte");
        std::string offer_copy = sdp;
        auto answer = co_await transport->accept_offer(std::move(offer_copy));
        if (!answer) {
            // The new transport is still a local here and teardown would not find it, so it has to
            // be closed on this path.
            co_await transport->close();
            co_return negotiation_failed(s, "aceitação da oferta", answer.error().text);
        }
        // Candidates that arrived before the offer are applied after it is accepted, because a
        // remote candidate has meaning just in relation to a remote description.
        auto early = std::move(s.pending_candidates);
        s.pending_candidates.clear();
        // A candidate that the transport refuses is skipped, since others may still give a path.
        for (auto& candidate : early)
            (void)co_await transport->add_remote_candidate(std::move(candidate));
        // The session takes over the transport, offer and answer together, once the offer has been
        // accepted. Later failures leave the transport with the session for teardown to close.
        s.transport = std::move(transport);
        s.offer_sdp = std::move(sdp);
        s.answer_sdp = std::move(*answer);
    }

    // Two outcomes are failures: the query itself fails, or it succeeds with no fingerprint. The
    // log tells them apart.
    auto remote = co_await s.transport->remote_fingerprint();
    if (!remote || !*remote)
        co_return negotiation_failed(
            s, "impressão digital remota",
            remote ? std::string_view("ausente") : std::string_view(remote.error().text));
    // Checked again after the suspensions above, during which the session's state may have
    // changed.
    if (!s.accepted_authz || !s.offer_sdp || !s.answer_sdp)
        co_return negotiation_failed(s, "estado da sessão");
    // A new nonce is drawn for each handled offer, repeats included, so an earlier operator
    // context does not fit the new one.
    auto nonce = s.context->random->array<16>();
    if (!nonce)
        co_return negotiation_failed(s, "nonce do agente", crypto::to_text(nonce.error()));
    auto body = agent_context_body(s, **remote, *nonce, message.nonce_operator);
    if (!body)
        co_return negotiation_failed(s, "corpo do contexto");
    auto signed_context = identity::sign_session_context(*body, identity::Role::Agent,
                                                         s.context->device->signing_key);
    if (!signed_context)
        co_return negotiation_failed(s, "assinatura do contexto");
    auto answer_text = proto::Sdp::from(*s.answer_sdp);
    if (!answer_text)
        co_return negotiation_failed(s, "resposta SDP");
    auto bytes = signed_context->to_bytes();
    // Measured before the state is changed and before anything is sent, so an oversized context
    // fails without a half-finished reply going out.
    const auto chars = proto::base64url_length(bytes.size());
    if (chars < kMinContextChars || chars > kMaxContextChars)
        co_return negotiation_failed(s, "tamanho do contexto");
    // Saved before the two sends, both of which can suspend, so it is in place when the operator's
    // reply arrives. The payload is kept byte for byte for the later comparison.
    s.own_context_payload = OwnContext{
        ByteVec(signed_context->payload.begin(), signed_context->payload.end()), *nonce};

    // The nonce sent with the answer is the one inside the signed body.
    proto::Message answer_message = proto::SdpAnswer{s.session_id, std::move(*answer_text), *nonce};
    // The answer goes out before the context, whose transcript covers it.
    co_await send_ignoring(port, std::move(answer_message));
    proto::Message context_message =
        proto::SessionContext{s.session_id, proto::Role::Agent, std::move(bytes)};
    co_await send_ignoring(port, std::move(context_message));
    // From here further offers are ignored, and the operator's context has until the deadline to
    // arrive.
    s.phase = SessionPhase::AwaitingContext;
    s.phase_deadline = s.clock().now() + s.context->settings.phase_limit;
    co_return EndDecision::keep();
}

// --- operator context ----------------------------------------------------

asio::awaitable<EndDecision> session_on_operator_context(Session& s, SignalingPort& port,
                                                         const proto::SessionContext& message) {
    (void)port;
    // These are set while handling an offer and cleared by teardown, so a context without a
    // current offer fails here.
    if (!s.accepted_authz || !s.own_context_payload || !s.offer_sdp || !s.answer_sdp)
        co_return negotiation_failed(s, "estado da sessão");
    auto envelope = identity::CoseSign1::parse(message.cose_sign1);
    if (!envelope) {
        s.journal(journal::ContextRejected{s.session_id_text, "contexto malformado"});
        co_return EndDecision::send(SessionEndReason::AuthorizationInvalid);
    }
    const auto& a = s.accepted_authz->verified.authz;
    // The key comes from the verified authorization. A key carried in the message itself would
    // prove nothing about who the operator is.
    auto operator_key = crypto::Ed25519PublicKey::from_bytes(a.operator_.operator_pk);
    if (!operator_key) {
        s.journal(journal::ContextRejected{s.session_id_text, "operator_pk inválida"});
        co_return EndDecision::send(SessionEndReason::AuthorizationInvalid);
    }
    identity::ContextPolicy policy;
    policy.offered_methods = a.offered_methods;
    // The offered list also serves as the ranking, so its order matters as well as its contents.
    policy.method_ranking = a.offered_methods;
    policy.min_auth_method = a.min_auth_method;
    policy.min_fmt_ver = 1;
    // Raises the authorization's minimum to at least 1: a value of 0 becomes 1, and 3 stays 3.
    policy.min_proto_ver = std::max<std::uint64_t>(1, a.proto_ver_min);
    identity::ExpectedPeer expected;
    // Mirrors the choice of scope made when the agent signed, with the same confirmation value for
    // a Parvel session.
    if (s.offer_snapshot) {
        if (!s.pake_confirm)
            co_return negotiation_failed(s, "confirmação do PAKE");
        expected.identity = identity::ExpectedParvelPeer{a.operator_.display, a.tenant_id,
                                                         a.operator_.operator_id, *s.pake_confirm};
    } else {
        expected.identity = identity::ExpectedHostPeer{a.tenant_id, s.context->device->device_id,
                                                       a.operator_.operator_id};
    }
    expected.offer_sdp = *s.offer_sdp;
    expected.answer_sdp = *s.answer_sdp;
    // Ties the reply to the nonce of the latest signed context, so one made for an earlier offer
    // does not match.
    expected.own_nonce = s.own_context_payload->nonce_agent;
    expected.session_id = s.session_id.bytes();
    auto checked = identity::check_session_transcript(*envelope, identity::Role::Operator,
                                                      *operator_key, s.clock().now_unix(), policy,
                                                      expected, s.context_replay_guard);
    // The detailed error of the check is dropped at this point. The helper receives an empty
    // optional instead and supplies the decision to return.
    auto verified = reject_unverified_operator_context(
        checked ? std::optional<identity::VerifiedSessionContext>(std::move(*checked))
                : std::nullopt,
        s);
    if (!verified)
        co_return verified.error();
    if (!s.transport)
        co_return negotiation_failed(s, "transporte");

    const auto& body = verified->body;
    const auto own =
        identity::dtls_fingerprint_sha256(to_bytes32(s.transport->local_fingerprint()));
    // The algorithm and length must be tested before the copy below, which writes into an array of
    // fixed size. The agent's fingerprint is compared with the live transport, not with the saved
    // context.
    if (body.fingerprint_agent != own || body.fingerprint_operator.alg != "sha-256" ||
        body.fingerprint_operator.value.size() != 32) {
        journal_fingerprint_mismatch(s);
        co_return negotiation_failed(s, "impressão digital do contexto");
    }
    Fingerprint theirs{};
    std::copy(body.fingerprint_operator.value.begin(), body.fingerprint_operator.value.end(),
              theirs.begin());
    // A fingerprint is already bound when an offer was repeated on a running transport. The new
    // context must then name the same peer, and the transport is not bound a second time.
    if (s.bound_fingerprint) {
        if (*s.bound_fingerprint != theirs) {
            journal_fingerprint_mismatch(s);
            co_return negotiation_failed(s, "impressão digital vinculada");
        }
    } else {
        auto bound = co_await s.transport->bind_fingerprint(theirs);
        if (!bound) {
            // Just a true mismatch gets its own journal entry; other binding errors are merely
            // logged as a failed negotiation.
            if (bound.error().kind == TransportError::Kind::FingerprintMismatch)
                journal_fingerprint_mismatch(s);
            co_return negotiation_failed(s, "vínculo da impressão digital", bound.error().text);
        }
        // Recorded after the transport accepted it, so a failed binding is not taken for an
        // existing one.
        s.bound_fingerprint = theirs;
    }
    // The operator has to countersign the very bytes the agent signed. A different encoding of the
    // same values is refused too.
    if (!std::ranges::equal(envelope->payload, s.own_context_payload->payload)) {
        s.journal(journal::ContextRejected{s.session_id_text,
                                           "payload do operador difere do assinado pelo agente"});
        co_return EndDecision::send(SessionEndReason::AuthorizationInvalid);
    }
    log::debug(kTarget, "contexto do operador verificado", {{"sessao", s.session_id_text}});
    // On a repeated offer the transport is already bound, so media is started directly. Otherwise
    // the phase set here lets the transport's bound event start it.
    if (s.media_active) {
        co_await start_media(s);
    } else {
        s.phase = SessionPhase::ContextVerified;
        s.phase_deadline = s.clock().now() + s.context->settings.phase_limit;
    }
    co_return EndDecision::keep();
}

// --- transport events ----------------------------------------------------

asio::awaitable<EndDecision> session_on_transport_event(Session& s, SignalingPort& port,
                                                        std::optional<DriverEvent> event) {
    // Session fields are changed here without a lock, so the call has to run on the session's
    // strand.
    assert_on_strand(s.strand);
    // An empty event means the queue can deliver no more, and the session cannot go on without it.
    if (!event)
        co_return negotiation_failed(s, "fila de eventos do transporte");
    if (auto* candidate = std::get_if<driver_event::LocalCandidate>(&*event)) {
        // An unusable local candidate is dropped without ending the session, as other candidates
        // may still connect.
        if (candidate->text.size() > kMaxLocalCandidate)
            co_return EndDecision::keep();
        auto text = proto::Candidate::make(std::move(candidate->text));
        if (!text)
            co_return EndDecision::keep();
        proto::Message m = proto::IceCandidate{s.session_id, std::move(*text), std::nullopt, 0};
        co_await send_ignoring(port, std::move(m));
        co_return EndDecision::keep();
    }
    if (std::holds_alternative<driver_event::Bound>(*event)) {
        // In another phase the event starts nothing, which keeps media from running before the
        // operator's context is verified.
        if (s.phase == SessionPhase::ContextVerified)
            co_await start_media(s);
        co_return EndDecision::keep();
    }
    if (auto* data = std::get_if<driver_event::ChannelData>(&*event)) {
        dispatch_channel_data(s, std::move(*data));
        co_return EndDecision::keep();
    }
    if (std::holds_alternative<driver_event::KeyframeRequested>(*event)) {
        // The pump may be absent, for example before media starts; the request is then dropped.
        if (s.frame_pump)
            s.frame_pump->request_keyframe();
        co_return EndDecision::keep();
    }
    if (auto* ended = std::get_if<driver_event::Ended>(&*event)) {
        // The driver is gone: release the handle without closing it.
        s.transport_event.reset();
        // The end reason read below lives in the event, not in the handle, so it is still valid
        // after this reset.
        s.transport.reset();
        switch (ended->reason.kind) {
            case CloseReasonKind::Remote:
                // With media active, a close by the remote side is a normal end and nothing more
                // is sent. Before that, the same close means the negotiation failed.
                if (s.media_active)
                    co_return EndDecision::silent(SessionEndReason::EndedByOperator);
                co_return negotiation_failed(s, "transporte encerrado antes da sessão ativa");
            case CloseReasonKind::FingerprintMismatch:
                journal_fingerprint_mismatch(s);
                co_return negotiation_failed(s, "impressão digital do par");
            default:
                co_return negotiation_failed(s, "transporte encerrado", ended->reason.text);
        }
    }
    // Other event kinds leave the session as it is.
    co_return EndDecision::keep();
}

}  // namespace zel::agent_core
