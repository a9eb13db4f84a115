#include "zel/rtc/ice_agent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto.hpp"
#include "zel/base/byte_order.hpp"

namespace zel::rtc {
namespace {

constexpr std::size_t kMaxTransmitQueue = 512;
constexpr std::size_t kMaxConsentTransactions = 4;
constexpr std::size_t kMaxLocalCandidates = 64;
constexpr std::size_t kMaxStateChanges = 64;
// Answered request ids kept: far more than the checks a peer sends while a
// copy of one is worth resending.
constexpr std::size_t kMaxAnsweredIds = 512;
// What an untimed answer may tell the handshake's timer at most: its own
// default wait.
constexpr Duration kMaxRoundTripBound = std::chrono::seconds(1);

}  // namespace

std::string_view to_text(IceState state) {
    switch (state) {
        case IceState::New:
            return "New";
        case IceState::Checking:
            return "Checking";
        case IceState::Connected:
            return "Connected";
        case IceState::Completed:
            return "Completed";
        case IceState::Disconnected:
            return "Disconnected";
    }
    return "New";
}

RandomSource system_random() {
    return [](std::span<std::uint8_t> out) { return crypto::random_bytes(out); };
}

IceAgent::IceAgent(IceConfig config) : config_(std::move(config)) {
    if (!config_.random) {
        config_.random = system_random();
    }
    if (config_.lite) {
        config_.role = IceRole::Controlled;
    }
}

void IceAgent::set_role(IceRole role) {
    if (config_.lite) {
        return;  // a lite agent is always controlled
    }
    if (config_.role != role) {
        config_.role = role;
        recompute_priorities();
    }
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
    remote_ufrag_ = std::move(ufrag);
    remote_pwd_ = std::move(pwd);
}

std::expected<void, Error> IceAgent::add_local_candidate(const Candidate& candidate,
                                                         SocketAddr base) {
    auto address = candidate.socket_addr();
    if (!address) {
        return std::unexpected(Error{ErrorKind::Candidate, "candidato local sem endereço IP"});
    }
    for (const auto& l : locals_) {
        if (l.address == *address && l.candidate.type == candidate.type) {
            return {};  // already known
        }
    }
    if (locals_.size() >= kMaxLocalCandidates) {
        return std::unexpected(Error{ErrorKind::Candidate, "candidatos locais demais"});
    }
    Local local{candidate, *address, base, true};
    // A server-reflexive candidate sends from its host base: its pairs would
    // repeat the host's, so it forms none (RFC 8445 6.1.2.4).
    if (candidate.type == CandidateType::ServerReflexive ||
        candidate.type == CandidateType::PeerReflexive) {
        local.pairs = false;
    }
    for (const auto& l : locals_) {
        if (l.pairs && l.base == base) {
            local.pairs = false;
        }
    }
    locals_.push_back(std::move(local));
    if (locals_.back().pairs) {
        for (std::size_t r = 0; r < remotes_.size(); ++r) {
            if (remotes_[r].address) {
                add_pair(locals_.size() - 1, r);
            }
        }
    }
    return {};
}

std::expected<void, Error> IceAgent::add_remote_candidate(const Candidate& candidate) {
    if (!candidate.is_udp()) {
        return std::unexpected(Error{ErrorKind::Candidate, "só candidatos UDP são aceitos"});
    }
    if (candidate.component != 1) {
        return {};  // rtcp-mux: only component 1 is used
    }
    auto address = candidate.socket_addr();
    for (auto& r : remotes_) {
        if (address && r.address == address) {
            // A signalled candidate replaces a peer-reflexive guess.
            if (r.candidate.type == CandidateType::PeerReflexive) {
                r.candidate = candidate;
                r.learnt = false;
                recompute_priorities();
            }
            return {};
        }
    }
    auto signalled = static_cast<std::size_t>(
        std::count_if(remotes_.begin(), remotes_.end(), [](const Remote& r) { return !r.learnt; }));
    if (signalled >= config_.max_remote_candidates) {
        return std::unexpected(Error{ErrorKind::Candidate, "candidatos remotos demais"});
    }
    remotes_.push_back(Remote{candidate, address});
    if (address) {
        pair_remote(remotes_.size() - 1);
    }
    return {};
}

void IceAgent::pair_remote(std::size_t r) {
    for (std::size_t l = 0; l < locals_.size(); ++l) {
        if (locals_[l].pairs) {
            add_pair(l, r);
        }
    }
}

std::uint64_t IceAgent::pair_priority(const Pair& p) const {
    std::uint64_t local = locals_[p.local].candidate.priority;
    std::uint64_t remote = remotes_[p.remote].candidate.priority;
    std::uint64_t g = config_.role == IceRole::Controlling ? local : remote;
    std::uint64_t d = config_.role == IceRole::Controlling ? remote : local;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string IceAgent::pair_foundation(const Pair& p) const {
    return locals_[p.local].candidate.foundation + ":" + remotes_[p.remote].candidate.foundation;
}

void IceAgent::recompute_priorities() {
    for (auto& p : pairs_) {
        p.priority = pair_priority(p);
    }
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].local == local && pairs_[i].remote == remote) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> IceAgent::add_pair(std::size_t local, std::size_t remote) {
    if (auto existing = find_pair(local, remote)) {
        return existing;
    }
    const auto& l = locals_[local];
    const auto& r = remotes_[remote];
    if (!r.address || l.base.ip.family != r.address->ip.family) {
        return std::nullopt;
    }
    // Pairs of learnt candidates never take the place of signalled ones.
    auto same_kind =
        static_cast<std::size_t>(std::count_if(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
            return remotes_[q.remote].learnt == r.learnt;
        }));
    if (same_kind >= config_.max_pairs) {
        return std::nullopt;
    }
    Pair p;
    p.local = local;
    p.remote = remote;
    p.priority = pair_priority(p);
    // One pair per foundation starts Waiting; the rest wait for it to work.
    auto foundation = pair_foundation(p);
    bool active = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
        return q.state != PairState::Frozen && q.state != PairState::Failed &&
               pair_foundation(q) == foundation;
    });
    p.state = active ? PairState::Frozen : PairState::Waiting;
    pairs_.push_back(p);
    return pairs_.size() - 1;
}

std::optional<stun::TransactionId> IceAgent::new_transaction_id() {
    stun::TransactionId id{};
    if (!config_.random(id)) {
        return std::nullopt;
    }
    return id;
}

Duration IceAgent::jittered(Duration interval) {
    std::uint8_t b[2];
    if (!config_.random(b)) {
        return interval;
    }
    // 0.8 .. 1.2 of the interval.
    auto permille = 800 + (base::load_be16(b) % 401);
    return interval * permille / 1000;
}

void IceAgent::handle_stun(const stun::Message& m, SocketAddr source, SocketAddr destination,
                           Instant now) {
    if (closed_ || m.method != stun::method::Binding) {
        return;
    }
    switch (m.cls) {
        case stun::Class::Request:
            handle_request(m, source, destination, now);
            break;
        case stun::Class::Success:
        case stun::Class::Error:
            handle_response(m, source, destination, now);
            break;
        case stun::Class::Indication:
            break;  // keep-alive indications carry nothing to act on
    }
    update_state(now);
}

void IceAgent::handle_request(const stun::Message& m, SocketAddr source, SocketAddr destination,
                              Instant now) {
    // Connectivity checks always carry FINGERPRINT and short-term integrity.
    if (!m.has_fingerprint) {
        return;
    }
    auto username = m.text(stun::attr::Username);
    if (!username) {
        return;
    }
    auto colon = username->find(':');
    if (colon == std::string_view::npos || username->substr(0, colon) != config_.local_ufrag) {
        return;
    }
    if (!stun::check_integrity(m, stun::short_term_key(config_.local_pwd))) {
        return;
    }
    std::optional<std::size_t> local;
    for (std::size_t i = 0; i < locals_.size(); ++i) {
        if (locals_[i].pairs && locals_[i].base == destination) {
            local = i;
            break;
        }
    }
    if (!local) {
        return;
    }

    // Role conflicts (RFC 8445 7.3.1.1).
    auto controlling = m.u64(stun::attr::IceControlling);
    auto controlled = m.u64(stun::attr::IceControlled);
    if (config_.role == IceRole::Controlling && controlling) {
        if (config_.tie_breaker >= *controlling) {
            send_error(m, destination, source, 487, "Role Conflict");
            return;
        }
        set_role(IceRole::Controlled);
    } else if (config_.role == IceRole::Controlled && controlled) {
        if (config_.tie_breaker >= *controlled) {
            set_role(IceRole::Controlling);
        } else {
            send_error(m, destination, source, 487, "Role Conflict");
            return;
        }
    }

    // MESSAGE-INTEGRITY covers the transaction id, so only the peer makes
    // new ones; the same id from a second address is a copy (or the
    // original after a quicker copy) and proves nothing about either.
    const Answered* seen = find_answered(m.transaction_id);
    const bool copy = seen != nullptr && seen->source != source;
    if (copy) {
        for (auto& r : remotes_) {
            if (r.learnt && r.address == seen->source && r.learnt_from == m.transaction_id) {
                r.repeated = true;
            }
        }
    }

    std::optional<std::size_t> remote;
    for (std::size_t i = 0; i < remotes_.size(); ++i) {
        if (remotes_[i].address == source) {
            remote = i;
            break;
        }
    }
    if (!remote) {
        if (copy) {
            return;  // teaches no address
        }
        remote = learn_remote(m, source, seen == nullptr);
        if (!remote) {
            return;
        }
    }
    if (copy && !remotes_[*remote].learnt) {
        // First from an address we only learnt, now from one the peer
        // signalled: either the first was a copy quicker than the original
        // (a relay's port), or this one is a copy with a forged source (of
        // a peer behind a NAT). Only a check of ours can tell.
        for (std::size_t i = 0; i < remotes_.size(); ++i) {
            if (remotes_[i].learnt && remotes_[i].address == seen->source) {
                contest(i, *remote);
            }
        }
    }
    if (remotes_[*remote].shadowed) {
        return;  // answered no more, checked no more
    }
    auto pair = add_pair(*local, *remote);
    if (!pair) {
        return;
    }
    // Answered only now that its pair is held: the peer takes our answer to
    // its USE-CANDIDATE check as a nomination we share.
    send_response(m, destination, source);
    if (seen == nullptr) {
        if (answered_.size() >= kMaxAnsweredIds) {
            answered_.pop_front();
        }
        answered_.push_back(Answered{m.transaction_id, source});
    }
    bool use_candidate = m.find(stun::attr::UseCandidate) != nullptr;
    auto& p = pairs_[*pair];
    p.answered = true;
    if (config_.lite) {
        // No checks of its own: the answered request is the proof.
        if (use_candidate) {
            on_valid(*pair, true, now);
        }
        if (selected_ == *pair && !copy) {
            last_consent_answer_ = now;  // the peer's checks are its consent
        }
        return;
    }
    if (p.state == PairState::Succeeded) {
        if (use_candidate && config_.role == IceRole::Controlled) {
            p.nominated = true;
            select(*pair);
        }
        return;
    }
    if (use_candidate && config_.role == IceRole::Controlled) {
        p.nominate_on_success = true;
    }
    if (copy) {
        return;  // prompts no check of ours
    }
    if (p.state == PairState::InProgress) {
        // Our check on it may be lost: send it again now rather than at
        // its next retransmission (RFC 8445 7.3.1.4).
        resend_check(*pair, now);
    } else if (seen == nullptr) {
        // A request we answered before, seen again, puts no failed pair
        // back to work: a copy resent from the same port would keep its
        // slot from ever being spent.
        trigger(*pair);
    }
}

const IceAgent::Answered* IceAgent::find_answered(const stun::TransactionId& id) const {
    for (const auto& a : answered_) {
        if (a.id == id) {
            return &a;
        }
    }
    return nullptr;
}

bool IceAgent::proven(std::size_t remote) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const Pair& p) { return p.remote == remote && p.valid; });
}

std::optional<std::size_t> IceAgent::learn_remote(const stun::Message& m, SocketAddr source,
                                                  bool fresh) {
    // Peer-reflexive: the peer's address as we see it (RFC 8445 7.3.1.3).
    Candidate c;
    c.foundation = fmt::format("prflx{}", ++prflx_counter_);
    c.address = source.ip.to_string();
    c.port = source.port;
    c.type = CandidateType::PeerReflexive;
    c.priority = m.u32(stun::attr::Priority)
                     .value_or(candidate_priority(CandidateType::PeerReflexive, 65535));
    std::size_t unproven = 0;
    std::optional<std::size_t> spent;     // unproven, and every check of ours to it failed
    std::optional<std::size_t> repeated;  // unproven, learnt from an id that came twice
    for (std::size_t i = 0; i < remotes_.size(); ++i) {
        if (!remotes_[i].learnt || proven(i)) {
            continue;
        }
        ++unproven;
        bool failed = std::all_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
            return p.remote != i || p.state == PairState::Failed;
        });
        if (failed && !spent) {
            spent = i;
        }
        if (remotes_[i].repeated && !repeated) {
            repeated = i;
        }
    }
    Remote learnt{std::move(c), source, true, m.transaction_id, false};
    if (unproven < config_.max_unproven_candidates) {
        remotes_.push_back(std::move(learnt));
        return remotes_.size() - 1;
    }
    if (!spent) {
        spent = fresh ? repeated : std::nullopt;
    }
    if (!spent) {
        // Full of addresses still being checked: the first one that came
        // (the peer's own, before any copy of its checks) keeps its place.
        return std::nullopt;
    }
    // Its slot, and the slots of its pairs, are reused as they are: indices
    // into pairs_ stay valid everywhere.
    remotes_[*spent] = std::move(learnt);
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto& p = pairs_[i];
        if (p.remote != *spent) {
            continue;
        }
        std::erase_if(transactions_, [&](const Transaction& t) { return t.pair == i; });
        held_dropped_ += p.held.size();
        Pair reset;
        reset.local = p.local;
        reset.remote = p.remote;
        reset.priority = pair_priority(reset);
        reset.state = PairState::Waiting;
        p = std::move(reset);
    }
    return spent;
}

void IceAgent::contest(std::size_t remote, std::size_t signalled) {
    auto& rivals = remotes_[remote].rivals;
    if (std::find(rivals.begin(), rivals.end(), signalled) == rivals.end()) {
        rivals.push_back(signalled);
    }
    // Already answered a check of ours: the peer is there.
    if (!config_.lite && proven(signalled)) {
        give_way(remote);
    }
}

void IceAgent::settle_rivals(std::size_t remote) {
    if (config_.lite || remotes_[remote].learnt) {
        return;  // a lite agent's pairs are proven by requests, which copies repeat
    }
    for (std::size_t i = 0; i < remotes_.size(); ++i) {
        const auto& rivals = remotes_[i].rivals;
        if (remotes_[i].learnt && !remotes_[i].shadowed &&
            std::find(rivals.begin(), rivals.end(), remote) != rivals.end()) {
            give_way(i);
        }
    }
}

void IceAgent::give_way(std::size_t remote) {
    // A path both sides chose is never given up for a copy: the peer's
    // checks and consent go on there.
    if (!remotes_[remote].chosen) {
        shadow(remote);
    }
}

void IceAgent::shadow(std::size_t remote) {
    remotes_[remote].shadowed = true;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto& p = pairs_[i];
        if (p.remote != remote) {
            continue;
        }
        std::erase_if(transactions_, [&](const Transaction& t) { return t.pair == i; });
        std::erase(triggered_, i);
        fail_pair(i);
        p.valid = false;
        p.nominated = false;
        p.nominate_on_success = false;
        p.answered = false;
        if (selected_ == i) {
            selected_.reset();
        }
        if (last_verified_ == i) {
            last_verified_.reset();
        }
    }
}

void IceAgent::fail_pair(std::size_t index) {
    auto& p = pairs_[index];
    p.state = PairState::Failed;
    held_dropped_ += p.held.size();
    p.held.clear();
    p.held_bytes = 0;
}

void IceAgent::handle_response(const stun::Message& m, SocketAddr source, SocketAddr destination,
                               Instant now) {
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const Transaction& t) { return t.id == m.transaction_id; });
    if (it == transactions_.end()) {
        return;
    }
    if (!stun::check_integrity(m, stun::short_term_key(remote_pwd_))) {
        return;
    }
    {
        const auto& q = pairs_[it->pair];
        if (source != *remotes_[q.remote].address || destination != locals_[q.local].base) {
            // Not from where the check went (RFC 8445 7.2.5.2.1), so not an
            // answer to it: the peer's answer to a copy of one of its checks
            // relayed by whoever copied it. Ignored rather than failing the
            // pair, whose own answer may still come.
            return;
        }
    }
    Transaction tx = *it;
    transactions_.erase(it);
    auto& p = pairs_[tx.pair];

    if (m.cls == stun::Class::Error) {
        auto code = m.error_code();
        if (code && code->code == 487 && !tx.consent) {
            // The peer holds our role: take the other one and check again.
            set_role(config_.role == IceRole::Controlling ? IceRole::Controlled
                                                          : IceRole::Controlling);
            p.state = PairState::Waiting;
            trigger(tx.pair);
        } else if (!tx.consent) {
            fail_pair(tx.pair);
        }
        return;
    }
    const Duration since_first = now - tx.first_sent;
    if (!tx.retransmitted || (!tx.timer_resent && since_first < tx.first_rto)) {
        rtt_ = since_first;
    } else {
        // Which send this answers is unknown, so it gives no round trip
        // (Karn); the wait it came back under starts the pair's next check,
        // so that one answer in time times a single send.
        p.rto = std::max(p.rto, tx.rto);
        rtt_bound_ =
            std::min({rtt_bound_.value_or(kMaxRoundTripBound), since_first, kMaxRoundTripBound});
    }
    if (tx.consent) {
        if (!consent_lost_) {
            last_consent_answer_ = now;
        }
    } else {
        on_valid(tx.pair, tx.use_candidate || p.nominate_on_success, now);
    }
    settle_rivals(p.remote);
}

void IceAgent::on_valid(std::size_t index, bool nominate, Instant now) {
    auto& p = pairs_[index];
    p.state = PairState::Succeeded;
    p.valid = true;
    if (!first_valid_at_) {
        first_valid_at_ = now;
    }
    auto foundation = pair_foundation(p);
    for (auto& q : pairs_) {
        if (q.state == PairState::Frozen && pair_foundation(q) == foundation) {
            q.state = PairState::Waiting;
        }
    }
    for (auto& d : p.held) {
        released_.push_back(
            HeldDatagram{locals_[p.local].base, *remotes_[p.remote].address, std::move(d)});
    }
    p.held.clear();
    p.held_bytes = 0;
    if (nominate) {
        p.nominated = true;
        select(index);
    }
    if (selected_ == index) {
        last_consent_answer_ = now;
    }
}

void IceAgent::select(std::size_t index) {
    // The learnt `learnt` and the signalled `signalled` saw the same ids.
    const auto contested_by = [&](std::size_t learnt, std::size_t signalled) {
        const auto& rivals = remotes_[learnt].rivals;
        return !config_.lite && remotes_[learnt].learnt &&
               std::find(rivals.begin(), rivals.end(), signalled) != rivals.end();
    };
    if (selected_ && *selected_ != index && pairs_[*selected_].nominated) {
        const auto current = pairs_[*selected_].remote;
        const auto next = pairs_[index].remote;
        // Between a learnt remote and a signalled one that repeated its ids,
        // one came through a copy; the pair here is proven by a check of
        // ours and nominated, so the signalled one is the peer's, whatever
        // the copier's pair ranks, and no copy takes the selection back.
        if (contested_by(next, current)) {
            return;
        }
        if (!contested_by(current, next) && pairs_[*selected_].priority >= pairs_[index].priority) {
            return;
        }
    }
    selected_ = index;
    remotes_[pairs_[index].remote].chosen = true;
}

void IceAgent::send_response(const stun::Message& request, SocketAddr from, SocketAddr to) {
    stun::Message r;
    r.method = stun::method::Binding;
    r.cls = stun::Class::Success;
    r.transaction_id = request.transaction_id;
    r.add_xor_address(stun::attr::XorMappedAddress, to);
    auto key = stun::short_term_key(config_.local_pwd);
    if (transmits_.size() < kMaxTransmitQueue) {
        transmits_.push_back(
            IceTransmit{from, to, stun::encode(r, {.integrity_key = key, .fingerprint = true})});
    }
}

void IceAgent::send_error(const stun::Message& request, SocketAddr from, SocketAddr to,
                          std::uint16_t code, std::string_view reason) {
    stun::Message r;
    r.method = stun::method::Binding;
    r.cls = stun::Class::Error;
    r.transaction_id = request.transaction_id;
    r.add_error_code(stun::ErrorCode{code, std::string(reason)});
    auto key = stun::short_term_key(config_.local_pwd);
    if (transmits_.size() < kMaxTransmitQueue) {
        transmits_.push_back(
            IceTransmit{from, to, stun::encode(r, {.integrity_key = key, .fingerprint = true})});
    }
}

void IceAgent::trigger(std::size_t pair) {
    if (pairs_[pair].state == PairState::Frozen || pairs_[pair].state == PairState::Failed) {
        pairs_[pair].state = PairState::Waiting;
    }
    if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) {
        triggered_.push_back(pair);
    }
}

bool IceAgent::start_check(std::size_t pair, bool use_candidate, bool consent, Instant now) {
    // No check goes with an id anyone could guess: without one it is not
    // sent, and the pair waits for its next turn.
    const auto id = new_transaction_id();
    if (!id) {
        return false;
    }
    // One check at a time per pair: a new one replaces the old transaction.
    std::erase_if(transactions_,
                  [&](const Transaction& t) { return t.pair == pair && t.consent == consent; });
    if (consent) {
        std::size_t open =
            static_cast<std::size_t>(std::count_if(transactions_.begin(), transactions_.end(),
                                                   [](const Transaction& t) { return t.consent; }));
        if (open >= kMaxConsentTransactions) {
            return false;
        }
    }
    Transaction tx;
    tx.id = *id;
    tx.pair = pair;
    tx.use_candidate = use_candidate;
    tx.consent = consent;
    tx.sends = 1;
    tx.rto = std::max(config_.timings.initial_rto, pairs_[pair].rto);
    tx.first_rto = tx.rto;
    tx.first_sent = now;
    tx.last_sent = now;
    tx.next_send = now + tx.rto;
    if (!consent) {
        pairs_[pair].state = PairState::InProgress;
    }
    transmit_check(tx);
    transactions_.push_back(tx);
    return true;
}

void IceAgent::transmit_check(const Transaction& tx) {
    const auto& p = pairs_[tx.pair];
    const auto& l = locals_[p.local];
    const auto& r = remotes_[p.remote];
    stun::Message m;
    m.method = stun::method::Binding;
    m.cls = stun::Class::Request;
    m.transaction_id = tx.id;
    m.add(stun::attr::Username, remote_ufrag_ + ":" + config_.local_ufrag);
    m.add_u32(stun::attr::Priority,
              candidate_priority(CandidateType::PeerReflexive,
                                 static_cast<std::uint16_t>((l.candidate.priority >> 8) & 0xFFFF)));
    if (config_.role == IceRole::Controlling) {
        m.add_u64(stun::attr::IceControlling, config_.tie_breaker);
        if (tx.use_candidate) {
            m.add(stun::attr::UseCandidate, std::string_view{});
        }
    } else {
        m.add_u64(stun::attr::IceControlled, config_.tie_breaker);
    }
    auto key = stun::short_term_key(remote_pwd_);
    if (transmits_.size() < kMaxTransmitQueue) {
        transmits_.push_back(IceTransmit{
            l.base, *r.address, stun::encode(m, {.integrity_key = key, .fingerprint = true})});
    }
}

std::optional<std::size_t> IceAgent::best_valid() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].valid && (!best || pairs_[i].priority > pairs_[*best].priority)) {
            best = i;
        }
    }
    return best;
}

bool IceAgent::better_pending(std::size_t best) const {
    return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
        return (q.state == PairState::Waiting || q.state == PairState::InProgress ||
                q.state == PairState::Frozen) &&
               q.priority > pairs_[best].priority;
    });
}

void IceAgent::maybe_nominate(Instant now) {
    if (config_.role != IceRole::Controlling || !first_valid_at_) {
        return;
    }
    if (selected_ && pairs_[*selected_].nominated) {
        return;
    }
    auto best = best_valid();
    if (!best || pairs_[*best].nomination_sent) {
        return;
    }
    if (better_pending(*best) && now < *first_valid_at_ + config_.timings.nomination_delay) {
        return;
    }
    pairs_[*best].nomination_sent = start_check(*best, true, false, now);
}

void IceAgent::handle_timeout(Instant now) {
    if (closed_) {
        return;
    }
    // Retransmissions, with the same transaction id.
    for (std::size_t i = 0; i < transactions_.size();) {
        auto& tx = transactions_[i];
        if (now < tx.next_send) {
            ++i;
            continue;
        }
        if (tx.sends >= config_.timings.max_check_sends) {
            auto& p = pairs_[tx.pair];
            if (!tx.consent && p.state == PairState::InProgress) {
                fail_pair(tx.pair);
                if (tx.use_candidate) {
                    p.nomination_sent = false;  // try again later
                }
            }
            transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++tx.sends;
        tx.retransmitted = true;
        tx.timer_resent = true;
        tx.rto = std::min(tx.rto * 2, config_.timings.max_rto);
        tx.last_sent = now;
        tx.next_send = now + tx.rto;
        if (has_remote_credentials()) {
            transmit_check(tx);
        }
        ++i;
    }

    if (config_.lite) {
        update_state(now);
        return;
    }
    if (has_remote_credentials() && (!next_check_ || now >= *next_check_)) {
        std::optional<std::size_t> next;
        while (!triggered_.empty() && !next) {
            auto candidate = triggered_.front();
            triggered_.pop_front();
            if (pairs_[candidate].state == PairState::Waiting) {
                next = candidate;
            }
        }
        if (!next) {
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                if (pairs_[i].state == PairState::Waiting &&
                    (!next || pairs_[i].priority > pairs_[*next].priority)) {
                    next = i;
                }
            }
        }
        if (!next) {
            // Nothing waiting: thaw the best frozen pair.
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                if (pairs_[i].state == PairState::Frozen &&
                    (!next || pairs_[i].priority > pairs_[*next].priority)) {
                    next = i;
                }
            }
        }
        if (next) {
            start_check(*next, false, false, now);
            next_check_ = now + config_.timings.pacing;
        }
    }
    maybe_nominate(now);

    // Consent freshness on the selected pair.
    if (selected_ && pairs_[*selected_].nominated && has_remote_credentials()) {
        if (!next_consent_) {
            next_consent_ = now + jittered(config_.timings.consent_interval);
        } else if (now >= *next_consent_) {
            start_check(*selected_, false, true, now);
            next_consent_ = now + jittered(config_.timings.consent_interval);
        }
    }
    update_state(now);
}

void IceAgent::update_state(Instant now) {
    if (closed_) {
        return;
    }
    bool nominated = selected_ && pairs_[*selected_].nominated;
    if (nominated) {
        if (!last_consent_answer_) {
            last_consent_answer_ = now;
        }
        auto silent = now - *last_consent_answer_;
        if (silent >= config_.timings.consent_timeout) {
            consent_lost_ = true;
        }
        if (consent_lost_ || silent >= config_.timings.disconnected_after) {
            set_state(IceState::Disconnected);
            return;
        }
        bool checking =
            !config_.lite && std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                return p.state == PairState::Waiting || p.state == PairState::InProgress ||
                       p.state == PairState::Frozen;
            });
        set_state(checking ? IceState::Connected : IceState::Completed);
        return;
    }
    if (pairs_.empty()) {
        return;
    }
    bool all_failed = std::all_of(pairs_.begin(), pairs_.end(),
                                  [](const Pair& p) { return p.state == PairState::Failed; });
    if (all_failed && triggered_.empty()) {
        set_state(IceState::Disconnected);
    } else if (state_ == IceState::New || state_ == IceState::Disconnected) {
        set_state(IceState::Checking);
    }
}

void IceAgent::set_state(IceState state) {
    if (state_ == state) {
        return;
    }
    // Completed reached straight from Checking still passes Connected.
    if (state == IceState::Completed && state_ != IceState::Connected) {
        state_changes_.push_back(IceState::Connected);
    }
    state_ = state;
    if (state_changes_.size() >= kMaxStateChanges) {
        state_changes_.pop_front();  // nobody is reading; keep the latest
    }
    state_changes_.push_back(state);
}

std::optional<Instant> IceAgent::poll_timeout() const {
    if (closed_) {
        return std::nullopt;
    }
    std::optional<Instant> earliest;
    auto take = [&](Instant t) {
        if (!earliest || t < *earliest) {
            earliest = t;
        }
    };
    for (const auto& tx : transactions_) {
        take(tx.next_send);
    }
    bool work =
        !config_.lite &&
        (!triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
            return p.state == PairState::Waiting || p.state == PairState::Frozen;
        }));
    if (work && has_remote_credentials()) {
        take(next_check_.value_or(Instant{}));
    }
    bool nominating =
        std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nomination_sent; });
    if (config_.role == IceRole::Controlling && first_valid_at_ && !nominating &&
        !(selected_ && pairs_[*selected_].nominated)) {
        // Nothing better still being checked: nominate now, not after the wait.
        auto best = best_valid();
        bool wait = best && better_pending(*best);
        take(wait ? *first_valid_at_ + config_.timings.nomination_delay : Instant{});
    }
    if (selected_ && pairs_[*selected_].nominated) {
        if (config_.lite) {
            // Answers only: no consent checks of its own to time.
        } else if (next_consent_) {
            take(*next_consent_);
        } else {
            take(Instant{});
        }
        // Only deadlines still ahead: a passed one would fire at once forever.
        if (last_consent_answer_ && !consent_lost_) {
            if (state_ != IceState::Disconnected) {
                take(*last_consent_answer_ + config_.timings.disconnected_after);
            }
            take(*last_consent_answer_ + config_.timings.consent_timeout);
        }
    }
    return earliest;
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
    if (transmits_.empty()) {
        return std::nullopt;
    }
    auto t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
    if (state_changes_.empty()) {
        return std::nullopt;
    }
    auto s = state_changes_.front();
    state_changes_.pop_front();
    return s;
}

std::optional<CandidatePairAddrs> IceAgent::selected_pair() const {
    if (!selected_ || !pairs_[*selected_].nominated) {
        return std::nullopt;
    }
    const auto& p = pairs_[*selected_];
    return CandidatePairAddrs{locals_[p.local].base, *remotes_[p.remote].address};
}

bool IceAgent::is_verified_source(const SocketAddr& local, const SocketAddr& remote) const {
    auto matches = [&](std::size_t i) {
        const auto& p = pairs_[i];
        return p.valid && locals_[p.local].base == local && remotes_[p.remote].address == remote;
    };
    if (last_verified_ && matches(*last_verified_)) {
        return true;
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (matches(i)) {
            last_verified_ = i;
            return true;
        }
    }
    return false;
}

bool IceAgent::hold(const SocketAddr& local, const SocketAddr& remote,
                    std::span<const std::uint8_t> data, Instant now) {
    if (closed_) {
        return false;
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto& p = pairs_[i];
        if (!p.answered || p.valid || locals_[p.local].base != local ||
            remotes_[p.remote].address != remote) {
            continue;
        }
        if (p.held.size() >= config_.max_held_datagrams ||
            p.held_bytes + data.size() > config_.max_held_bytes) {
            return false;
        }
        p.held.emplace_back(data.begin(), data.end());
        p.held_bytes += data.size();
        // The peer already takes the pair as working: our check goes now
        // rather than at its turn, and a check already out is sent again
        // (same transaction) in case it was lost.
        if (config_.lite || !has_remote_credentials()) {
            return true;
        }
        resend_check(i, now);
        return true;
    }
    return false;
}

void IceAgent::resend_check(std::size_t pair, Instant now) {
    auto tx = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const Transaction& t) { return t.pair == pair && !t.consent; });
    if (tx == transactions_.end()) {
        start_check(pair, false, false, now);
    } else if (now - tx->last_sent >= config_.timings.pacing) {
        // The same transaction: its answer is whichever copy gets through,
        // so it can no longer be timed.
        tx->last_sent = now;
        tx->retransmitted = true;
        transmit_check(*tx);
    }
}

std::optional<HeldDatagram> IceAgent::poll_released() {
    if (released_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(released_.front());
    released_.pop_front();
    return d;
}

std::size_t IceAgent::held_count() const {
    std::size_t n = 0;
    for (const auto& p : pairs_) {
        n += p.held.size();
    }
    return n;
}

bool IceAgent::can_send() const {
    return selected_pair().has_value() && !consent_lost_ && !closed_;
}

void IceAgent::close() {
    closed_ = true;
    transactions_.clear();
    triggered_.clear();
}

}  // namespace zel::rtc
