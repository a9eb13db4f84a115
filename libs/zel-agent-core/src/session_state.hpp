#pragma once
// One session: its record, its step functions and the run loop that feeds
// them. Every step runs on the agent core's task and returns an EndDecision;
// the run loop is a thin shell that picks the next input.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zel/agent_core/consent.hpp"
#include "zel/agent_core/context.hpp"
#include "zel/agent_core/media.hpp"
#include "zel/agent_core/parvel.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/agent_core/session.hpp"
#include "zel/agent_core/transport.hpp"
#include "zel/agent_core/transport_config.hpp"
#include "zel/identity/context.hpp"
#include "zel/identity/parvel.hpp"
#include "zel/identity/session_authz.hpp"
#include "zel/identity/transcript.hpp"

namespace zel::agent_core {

using Nonce16 = std::array<std::uint8_t, 16>;

struct PendingChallenge {
    Nonce16 nonce_agent{};
    Instant issued_at{};
};

struct AcceptedAuthz {
    identity::VerifiedSessionAuthz verified;
    Instant renew_by{};
    Instant renew_at{};
};

inline constexpr std::size_t kMaxPendingCandidates = 64;
inline constexpr std::chrono::seconds kChallengeWindow{120};
inline constexpr std::chrono::seconds kRenewGrace{60};

// The payload of the context the agent signed last, with its nonce.
struct OwnContext {
    ByteVec payload;
    Nonce16 nonce_agent{};
};

struct Session {
    Session(std::shared_ptr<const AgentContext> context, proto::SessionId id,
            std::optional<ParvelOffer> offer_snapshot, CoreStrand strand);
    // Stops and joins a frame pump and a media start that still run, so
    // their threads never wake a session that is gone.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::shared_ptr<const AgentContext> context;
    CoreStrand strand;
    proto::SessionId session_id;
    std::string session_id_text;
    SessionPhase phase = SessionPhase::AwaitingAuthorization;
    Instant setup_deadline{};
    std::optional<Instant> phase_deadline;
    std::optional<PendingChallenge> pending_challenge;
    std::optional<AcceptedAuthz> accepted_authz;
    std::vector<std::string> permissions;
    identity::AuthzReplayGuard seen_authz_ids;
    std::optional<identity::Bytes16> current_authz_id;
    std::uint64_t max_operator_authz_epoch = 0;
    std::unique_ptr<ConsentQuestion> consent_question;
    std::vector<std::string> pending_candidates;
    // Relay credentials: the running fetch (dropping it cancels it) and the
    // last grant. Both stay empty without a TURN-credential port.
    std::unique_ptr<TurnFetch> turn_fetch;
    std::optional<TurnGrant> turn_grant;
    std::unique_ptr<TransportHandle> transport;
    std::unique_ptr<InputSink> input_sink;
    bool media_active = false;
    bool media_paused = false;
    bool input_suspended = false;
    std::optional<ParvelOffer> offer_snapshot;

    // Offer, context and media.
    std::optional<std::string> offer_sdp;
    std::optional<std::string> answer_sdp;
    std::optional<OwnContext> own_context_payload;
    std::optional<Fingerprint> bound_fingerprint;
    identity::MemoryContextReplayGuard context_replay_guard;
    // Parvel: the accepted exchange authorization, the running exchange, and
    // what the finished one left.
    std::optional<identity::VerifiedPvPakeAuthz> pv_authz;
    std::optional<pake::AgentRun> pake_run;
    std::optional<identity::Bytes32> pake_confirm;
    std::optional<identity::Bytes32> pake_result_ref;
    // An event the run loop's wait took from `transport`; set: an event, or
    // nothing for the end of the transport's queue.
    std::optional<std::optional<DriverEvent>> transport_event;
    std::unique_ptr<FramePump> frame_pump;
    std::shared_ptr<AccessUnitQueue> access_units;
    // A start_media whose port calls still run, with the permissions its
    // SessionActive names. While it runs the transport's events wait, so
    // input finds the sink it opens and a keyframe request the pump.
    std::unique_ptr<MediaStart> media_start;
    std::vector<std::string> media_start_permissions;
    std::set<std::string> blocked_reported;
    // Wakes the run loop from any thread; set by session_run.
    std::function<void()> wake;

    // The last logged-and-ignored line, for diagnostics and tests.
    std::string_view last_ignored;

    TrustStore& trust() const { return *context->trust; }
    const Clock& clock() const { return *context->clock; }
    void journal(JournalEvent event) const { context->journal->record(std::move(event)); }
};

// Texts of the logged-and-ignored messages.
inline constexpr std::string_view kContextOutOfTurn =
    "session_context fora de hora ou de papel errado: ignorado";
inline constexpr std::string_view kPakeOutOfTurn = "pake fora de hora: ignorado";

// --- journal helpers ---------------------------------------------------

void journal_record(const Session& s, JournalEvent event);
void journal_authorization_rejected(const Session& s, std::string_view why);
void journal_fingerprint_mismatch(const Session& s);
// No verified operator context: journals ContextRejected and ends the session,
// sending "authorization_invalid". Otherwise hands the context back.
[[nodiscard]] std::expected<identity::VerifiedSessionContext, EndDecision> reject_unverified_operator_context(
    std::optional<identity::VerifiedSessionContext> verified, const Session& s);

// --- steps ---------------------------------------------------------------

asio::awaitable<void> session_send_authorization_challenge(Session& s, SignalingPort& port);
asio::awaitable<EndDecision> session_handle_message(Session& s, SignalingPort& port,
                                                    std::optional<F5Event> event);
asio::awaitable<EndDecision> session_on_authorization(Session& s, SignalingPort& port,
                                                      const proto::Authorization& message);
asio::awaitable<EndDecision> session_tick(Session& s, SignalingPort& port);
asio::awaitable<EndDecision> session_on_consent_outcome(Session& s, SignalingPort& port,
                                                        ConsentOutcome outcome);
void session_begin_consent(Session& s, const identity::SessionAuthz& authz,
                           std::vector<std::string> allowed);
// Ends every resource of the session and journals SessionEnded.
asio::awaitable<void> session_end_sequence(Session& s, SignalingPort& port, EndDecision decision);

// Seams of the later phases (offer and transport, operator context, Parvel):
// until they are built, these keep the session as it is.
asio::awaitable<EndDecision> session_handle_sdp_offer(Session& s, SignalingPort& port,
                                                      const proto::SdpOffer& message);
asio::awaitable<EndDecision> session_on_operator_context(Session& s, SignalingPort& port,
                                                         const proto::SessionContext& message);
asio::awaitable<EndDecision> session_fail_pake(Session& s, SignalingPort& port);
asio::awaitable<void> session_teardown_media(Session& s);

// --- offer, transport events, media and input ------------------------------

inline constexpr std::string_view kOfferOutOfTurn = "sdp_offer fora de hora: ignorada";
inline constexpr std::string_view kBadInputMessage = "mensagem de entrada inválida descartada";

// Nothing: the end of the transport's event queue.
asio::awaitable<EndDecision> session_on_transport_event(Session& s, SignalingPort& port,
                                                        std::optional<DriverEvent> event);
// Nothing: the pump has ended and its queue is empty.
asio::awaitable<void> session_send_access_unit(Session& s, std::optional<AccessUnit> unit);
// Makes the session active. What needs the media port (a capture start, the
// input opening) runs off the strand, and SessionActive is journaled when it
// is back (session_on_media_started); a start still running is waited for
// first, so there is never more than one.
asio::awaitable<void> start_media(Session& s);
// The result of the running media start, on the strand: keeps the stream
// and the sink, logs what failed and journals SessionActive.
void session_on_media_started(Session& s, MediaStartResult result);
// Waits for a media start still running and takes its result; nothing to
// do without one.
asio::awaitable<void> session_settle_media_start(Session& s);
bool video_allowed(const Session& s);
void dispatch_input_message(Session& s, bool binary, std::span<const std::uint8_t> data);
// A channel message, and on the control channel every further control
// message already queued behind it: the permitted ones reach the sink as one
// batch, in order. An event of another kind taken on the way waits in
// `transport_event` for the next pass.
void dispatch_channel_data(Session& s, driver_event::ChannelData data);
void suspend_input(Session& s);
void session_stop_media(Session& s);

// --- Parvel ----------------------------------------------------------------

inline constexpr std::chrono::seconds kPakePhaseCap{90};
asio::awaitable<EndDecision> session_on_pake_authorization(Session& s, SignalingPort& port,
                                                           const proto::Authorization& message);
asio::awaitable<EndDecision> session_on_pake(Session& s, SignalingPort& port,
                                             const proto::Pake& message);
TransportConfig session_transport_config(const AgentContext& context,
                                         const std::vector<GrantedServer>& granted);

// --- relay credentials -----------------------------------------------------

inline constexpr std::string_view kF7Target = "zel_agent_net::f7";
// Without a TURN-credential port: only wipes the bytes. Otherwise cancels
// the fetch the session still holds and starts a new one.
void spawn_turn_credentials_fetch(Session& s, ByteVec authorization);
// Keeps a grant (true) or logs the failure and keeps the old grant (false).
bool log_turn_fetch_outcome(Session& s, TurnFetchResult result);

// --- authorization judgement ---------------------------------------------

struct AuthzJudgement {
    enum class Kind { Accept, Reject, Revoked };
    Kind kind = Kind::Accept;
    std::string_view why;  // Reject only
};
AuthzJudgement check_session_authz(const Session& s, const identity::VerifiedSessionAuthz& v,
                                   const Nonce16& challenge_nonce);
// The same judgement for a Parvel session, after its key exchange.
AuthzJudgement check_parvel_session_authz(const Session& s, const identity::VerifiedSessionAuthz& v,
                                          const Nonce16& challenge_nonce);
[[nodiscard]] std::expected<void, PortError> persist_epoch_marks(const Session& s,
                                                     const identity::SessionAuthz& authz);

struct RenewalTimes {
    Instant renew_by{};
    Instant renew_at{};
    friend bool operator==(const RenewalTimes&, const RenewalTimes&) = default;
};
// `in_force` is the renew_by of the accepted authorization, when there is one.
RenewalTimes renewal_times(const proto::LocalPolicy& policy, const AgentSettings& settings,
                           const identity::SessionAuthz& authz, bool parvel,
                           std::optional<Instant> in_force, Instant now);

// --- run loop ------------------------------------------------------------

// Runs the session to its end on the session's strand, whichever executor
// the caller runs on; true when the agent ended it.
asio::awaitable<bool> session_run(Session& s, SignalInbox& inbox);

}  // namespace zel::agent_core
