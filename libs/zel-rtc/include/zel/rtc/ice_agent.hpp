#pragma once
// A full ICE agent (RFC 8445) for one data stream with one component, with
// consent freshness (RFC 7675). Sans-IO: STUN messages and time go in,
// datagrams to send, state changes and its next deadline come out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/rtc/address.hpp"
#include "zel/rtc/candidate.hpp"
#include "zel/rtc/error.hpp"
#include "zel/rtc/stun.hpp"

namespace zel::rtc {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class IceState { New, Checking, Connected, Completed, Disconnected };
enum class IceRole { Controlling, Controlled };

std::string_view to_text(IceState state);

// Fills a buffer with random bytes; the endpoint's only source of chance.
// false: it could not, and nothing in the buffer may be used.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
RandomSource system_random();

struct IceTimings {
    Duration pacing = std::chrono::milliseconds(50);  // Ta
    Duration initial_rto = std::chrono::milliseconds(250);
    Duration max_rto = std::chrono::milliseconds(1600);
    unsigned max_check_sends = 7;
    // How long the controlling side waits for a better pair once one works.
    Duration nomination_delay = std::chrono::milliseconds(500);
    Duration consent_interval = std::chrono::seconds(5);  // randomised 0.8..1.2
    // No consent answer for this long: Disconnected (recovers on an answer).
    Duration disconnected_after = std::chrono::seconds(10);
    // No consent answer for this long: consent is lost for good (RFC 7675).
    Duration consent_timeout = std::chrono::seconds(30);
};

struct IceConfig {
    std::string local_ufrag;
    std::string local_pwd;
    IceRole role = IceRole::Controlled;
    std::uint64_t tie_breaker = 0;
    IceTimings timings;
    std::size_t max_remote_candidates = 100;  // signalled ones
    // Peer-reflexive candidates learnt from checks whose address no check of
    // ours has proven yet: anyone who copies one of the peer's checks can
    // resend it from an address of their own, so these have a bound of
    // their own and never take a signalled candidate's place.
    std::size_t max_unproven_candidates = 16;
    std::size_t max_pairs = 256;  // for each of the two kinds of remote candidate
    // Datagrams kept per pair whose check we answered but whose own check
    // has not yet succeeded (the peer's first DTLS flight, typically).
    std::size_t max_held_datagrams = 8;
    std::size_t max_held_bytes = 8192;
    RandomSource random;
    // ICE lite (RFC 8445 2.5): never checks, only answers, always controlled,
    // and takes the pair the peer nominates.
    bool lite = false;
};

struct IceTransmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> data;
};

struct CandidatePairAddrs {
    SocketAddr local;
    SocketAddr remote;
    auto operator<=>(const CandidatePairAddrs&) const = default;
};

// A datagram that waited for its pair's check, with the pair's addresses.
struct HeldDatagram {
    SocketAddr local;
    SocketAddr remote;
    std::vector<std::uint8_t> data;
};

class IceAgent {
  public:
    explicit IceAgent(IceConfig config);

    const std::string& local_ufrag() const { return config_.local_ufrag; }
    const std::string& local_pwd() const { return config_.local_pwd; }
    IceRole role() const { return config_.role; }
    void set_role(IceRole role);

    void set_remote_credentials(std::string ufrag, std::string pwd);
    bool has_remote_credentials() const { return !remote_pwd_.empty(); }

    // `base` is the address the agent sends from for this candidate: the
    // host address itself, the host base of a server-reflexive one (which
    // forms no pairs of its own), the relayed address of a relayed one.
    [[nodiscard]] std::expected<void, Error> add_local_candidate(const Candidate& candidate,
                                                                 SocketAddr base);
    // Names that are not IP addresses (hidden ".local" hosts) are kept but
    // form no pairs: such peers are learnt from their checks instead.
    [[nodiscard]] std::expected<void, Error> add_remote_candidate(const Candidate& candidate);

    // A STUN message that arrived from `source` on the local `destination`.
    void handle_stun(const stun::Message& message, SocketAddr source, SocketAddr destination,
                     Instant now);
    void handle_timeout(Instant now);

    [[nodiscard]] std::optional<Instant> poll_timeout() const;
    [[nodiscard]] std::optional<IceTransmit> poll_transmit();
    [[nodiscard]] std::optional<IceState> poll_state_change();

    IceState state() const { return state_; }
    [[nodiscard]] std::optional<CandidatePairAddrs> selected_pair() const;
    // Whether application data may be sent on the selected pair.
    bool can_send() const;
    // Whether DTLS, SRTP and SRTCP from `remote` to the local base `local`
    // come from the peer: a pair on which a check of ours succeeded (its
    // answer, to our own transaction, under the peer's password, from the
    // address we sent to). A check of the peer's that we answered proves
    // nothing: it has no freshness and anyone can resend a copy of it.
    bool is_verified_source(const SocketAddr& local, const SocketAddr& remote) const;
    // A datagram from a pair whose check we answered but whose own check has
    // not succeeded yet (the peer may send as soon as our answer reaches it):
    // kept, within the pair's bound, until that check ends, and the check is
    // sent at once. false: not kept (no such pair, or its bound is reached).
    bool hold(const SocketAddr& local, const SocketAddr& remote, std::span<const std::uint8_t> data,
              Instant now);
    // What a pair held, oldest first, once its check succeeded.
    [[nodiscard]] std::optional<HeldDatagram> poll_released();
    // Held datagrams dropped because their pair's check failed.
    std::uint64_t held_dropped() const { return held_dropped_; }
    std::size_t held_count() const;
    bool consent_lost() const { return consent_lost_; }
    // The last round trip one answer timed.
    std::optional<Duration> rtt() const { return rtt_; }
    // The timed round trip or, until there is one, the least time from a
    // check's first send to its answer (no answer comes sooner than a round
    // trip after it) up to 1 s: what the handshake's timer goes by.
    std::optional<Duration> rtt_upper_bound() const { return rtt_ ? rtt_ : rtt_bound_; }
    std::size_t remote_candidate_count() const { return remotes_.size(); }
    std::size_t pair_count() const { return pairs_.size(); }
    void close();

  private:
    enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };

    struct Local {
        Candidate candidate;
        SocketAddr address;
        SocketAddr base;
        bool pairs = true;
    };
    struct Remote {
        Candidate candidate;
        std::optional<SocketAddr> address;
        bool learnt = false;  // peer-reflexive, from a check of the peer's
        // The check it was learnt from, and whether that id later came from
        // another address too: then either may be a copy, and the slot
        // gives way to a check with an id of its own.
        stun::TransactionId learnt_from{};
        bool repeated = false;
        // Signalled candidates that a check answered from here came from
        // too: one of the two was a copy, and a forged source cannot answer
        // a check of ours. This one gives way to the first rival such a
        // check proves, unless it is `chosen`.
        std::vector<std::size_t> rivals{};
        // One of its pairs was the selected, nominated one: the path the
        // peer checks and sends on, kept whatever a copy says later.
        bool chosen = false;
        // Gave way to a proven rival: its pairs are given up for good.
        bool shadowed = false;
    };
    struct Pair {
        std::size_t local = 0;
        std::size_t remote = 0;
        std::uint64_t priority = 0;
        PairState state = PairState::Frozen;
        bool valid = false;
        bool nominated = false;
        bool nominate_on_success = false;             // controlled: USE-CANDIDATE came first
        bool nomination_sent = false;                 // controlling
        bool answered = false;                        // we answered the peer's check on it
        std::vector<std::vector<std::uint8_t>> held;  // see hold()
        std::size_t held_bytes = 0;
        // A check's first wait on this pair: the one an answer to a resent
        // check came back under, kept for the next (RFC 5389 7.2.1); zero
        // for the configured initial one.
        Duration rto{};
    };
    struct Transaction {
        stun::TransactionId id{};
        std::size_t pair = 0;
        bool use_candidate = false;
        bool consent = false;
        unsigned sends = 0;
        // Sent more than once, by its timer or at a check of the peer's: an
        // answer to it cannot be timed (Karn), unless only the peer's check
        // resent it and the answer came within the first send's wait (then
        // timing it from the first send can only overstate the round trip,
        // and by less than that wait).
        bool retransmitted = false;
        bool timer_resent = false;
        Duration first_rto{};
        Duration rto{};
        Instant first_sent{};
        Instant last_sent{};  // paces the resends a peer's check asks for
        Instant next_send{};
    };
    // A request we answered, by id, with the address it came from.
    struct Answered {
        stun::TransactionId id{};
        SocketAddr source;
    };

    std::uint64_t pair_priority(const Pair& p) const;
    std::string pair_foundation(const Pair& p) const;
    void recompute_priorities();
    [[nodiscard]] std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
    std::optional<std::size_t> add_pair(std::size_t local, std::size_t remote);
    void pair_remote(std::size_t remote);
    // `fresh`: the request's id was never answered before, so it may take
    // the place of a slot that gave way.
    std::optional<std::size_t> learn_remote(const stun::Message& m, SocketAddr source, bool fresh);
    [[nodiscard]] const Answered* find_answered(const stun::TransactionId& id) const;
    bool proven(std::size_t remote) const;
    void fail_pair(std::size_t pair);
    // `signalled` repeated an id answered from the learnt `remote`.
    void contest(std::size_t remote, std::size_t signalled);
    // A check of ours to the signalled `remote` was answered.
    void settle_rivals(std::size_t remote);
    void give_way(std::size_t remote);
    void shadow(std::size_t remote);

    void handle_request(const stun::Message& m, SocketAddr source, SocketAddr destination,
                        Instant now);
    void handle_response(const stun::Message& m, SocketAddr source, SocketAddr destination,
                         Instant now);
    void send_response(const stun::Message& request, SocketAddr from, SocketAddr to);
    void send_error(const stun::Message& request, SocketAddr from, SocketAddr to,
                    std::uint16_t code, std::string_view reason);
    // false: not sent (no id could be drawn, or too many consent checks out).
    bool start_check(std::size_t pair, bool use_candidate, bool consent, Instant now);
    void transmit_check(const Transaction& tx);
    void trigger(std::size_t pair);
    // The pair's check now: a new one, or the one out sent again.
    void resend_check(std::size_t pair, Instant now);
    void on_valid(std::size_t pair, bool nominate, Instant now);
    void select(std::size_t pair);
    [[nodiscard]] std::optional<std::size_t> best_valid() const;
    bool better_pending(std::size_t best) const;
    void maybe_nominate(Instant now);
    void update_state(Instant now);
    void set_state(IceState state);
    Duration jittered(Duration interval);
    [[nodiscard]] std::optional<stun::TransactionId> new_transaction_id();

    IceConfig config_;
    std::string remote_ufrag_;
    std::string remote_pwd_;
    std::vector<Local> locals_;
    std::vector<Remote> remotes_;
    std::vector<Pair> pairs_;
    std::vector<Transaction> transactions_;
    std::deque<std::size_t> triggered_;
    std::deque<IceTransmit> transmits_;
    std::deque<IceState> state_changes_;
    IceState state_ = IceState::New;
    std::optional<std::size_t> selected_;
    // The last pair is_verified_source matched: media comes on one pair.
    mutable std::optional<std::size_t> last_verified_;
    std::optional<Instant> next_check_;
    std::optional<Instant> first_valid_at_;
    std::optional<Instant> next_consent_;
    std::optional<Instant> last_consent_answer_;
    std::optional<Duration> rtt_;
    std::optional<Duration> rtt_bound_;
    bool consent_lost_ = false;
    bool closed_ = false;
    std::size_t prflx_counter_ = 0;
    std::deque<HeldDatagram> released_;
    std::uint64_t held_dropped_ = 0;
    // Recent requests we answered, oldest first, so a copy of one resent
    // from elsewhere is known for what it is.
    std::deque<Answered> answered_;
};

}  // namespace zel::rtc
