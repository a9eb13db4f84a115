/*
 * Keeps a TURN allocation and its peer permissions alive without touching a socket or a clock: the
 * caller passes in the time and the received datagrams. Requests go through start and send_now
 * into transmits_, and wait in transactions_ until receive matches an answer or poll gives up on
 * them. Either way the outcome moves state_ from Allocating to Allocated, Deleting or Closed and
 * may queue an event. After each call the caller should drain poll_transmit and poll_event, and it
 * must call poll again by the time poll returned. Peer data bypasses the queues: send_to and
 * receive return it directly.
 */
#include "zel/rtc/turn_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zel/crypto/random.hpp"

namespace zel::rtc::turn {
namespace {

constexpr std::uint16_t kIcmpAttribute = 0x8004;
// REALM, NONCE: at most 127 characters, at most 763 bytes (RFC 8489 14.9/14.10).
constexpr std::size_t kMaxRealmOrNonce = 763;
// A Send indication with this much data still fits one UDP datagram.
constexpr std::size_t kMaxPeerData = 65400;
// Counted from the moment the success response is handled; on_success does not use the response's
// lifetime for permissions.
constexpr Duration kPermissionLifetime = std::chrono::seconds(300);

// The result is a view into s, so it must not outlive the characters s points at.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const crypto::SecureBytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An unlisted code gives an empty view, which to_text takes as the sign to print the number alone.
std::string_view code_meaning(std::uint16_t code) {
    switch (code) {
        case 300:
            return "tente outro servidor";
        case 400:
            return "requisição inválida";
        case 401:
            return "não autenticado";
        case 403:
            return "proibido";
        case 420:
            return "atributo desconhecido";
        case 437:
            return "alocação inexistente";
        case 438:
            return "nonce expirado";
        case 440:
            return "família de endereço não suportada";
        case 441:
            return "credenciais erradas";
        case 442:
            return "transporte não suportado";
        case 443:
            return "família de endereço do par diferente";
        case 486:
            return "cota de alocações atingida";
        case 500:
            return "erro interno";
        case 508:
            return "capacidade insuficiente";
        default:
            return {};
    }
}

}  // namespace

Credentials::Credentials(std::string_view username, std::string_view password)
    : username_(bytes_of(username)), password_(bytes_of(password)) {}

// The view points into username_ and is good only as long as this object keeps that buffer; the
// same goes for password().
std::string_view Credentials::username() const {
    return text_of(username_);
}

std::string_view Credentials::password() const {
    return text_of(password_);
}

// The parameter is left unnamed, so no secret can reach the text: both fields print kRedacted
// through the repeated {0}, and the doubled braces come out as single ones.
std::string debug_text(const Credentials&) {
    return fmt::format("TurnCredentials {{ username: {0}, password: {0} }}", kRedacted);
}

std::string to_text(const Error& error) {
    switch (error.kind) {
        case ErrorKind::Timeout:
            return "TURN: sem resposta do servidor";
        case ErrorKind::IntegrityViolated:
            return "TURN: respostas com integridade inválida";
        case ErrorKind::Unauthorized:
            return "TURN: credenciais recusadas (401)";
        case ErrorKind::StaleNonce:
            return "TURN: nonce expirado repetidamente (438)";
        case ErrorKind::ServerError: {
            auto meaning = code_meaning(error.code);
            if (meaning.empty()) {
                return fmt::format("TURN: erro {} do servidor", error.code);
            }
            return fmt::format("TURN: erro {} do servidor ({})", error.code, meaning);
        }
        case ErrorKind::BadResponse:
            return "TURN: resposta malformada do servidor";
        case ErrorKind::Expired:
            return "TURN: alocação expirou";
        case ErrorKind::NotAllocated:
            return "TURN: sem alocação";
        case ErrorKind::NoPermission:
            return "TURN: sem permissão para o par";
        case ErrorKind::FamilyMismatch:
            return "TURN: família de endereço diferente da alocação";
        case ErrorKind::TooLarge:
            return "TURN: dados grandes demais";
        case ErrorKind::TooManyPermissions:
            return "TURN: permissões demais";
        case ErrorKind::Closed:
            return "TURN: cliente encerrado";
        case ErrorKind::Random:
            return fmt::format("TURN: {}",
                               zel::crypto::to_text(zel::crypto::RandomError::Unavailable));
    }
    // Reached only by a kind with no case above.
    return "TURN: erro";
}

// The Allocate request is queued during construction, so there is already something for
// poll_transmit to hand out. It goes without credentials, because key_ stays empty until a
// challenge supplies the realm and nonce.
Client::Client(Config config, Duration now) : config_(std::move(config)) {
    if (!config_.random) {
        config_.random = system_random();
    }
    start(Purpose::Allocate, std::nullopt, now);
}

// Refresh and Delete are the same method on the wire, told apart by the lifetime attribute. The
// purpose therefore has to be kept in the transaction, as a response's method alone cannot tell
// them apart.
std::uint16_t Client::method_of(Purpose purpose) {
    switch (purpose) {
        case Purpose::Allocate:
            return stun::method::Allocate;
        case Purpose::Permission:
            return stun::method::CreatePermission;
        case Purpose::Refresh:
        case Purpose::Delete:
            return stun::method::Refresh;
    }
    return stun::method::Refresh;
}

std::optional<stun::TransactionId> Client::new_id() {
    stun::TransactionId id{};
    if (!config_.random(id)) {
        return std::nullopt;
    }
    return id;
}

// Encodes the request once and keeps the bytes, so retransmissions carry the same transaction id
// and any answer to them still matches. For Purpose::Permission the peer must be set, since it is
// dereferenced without a check.
void Client::start(Purpose purpose, std::optional<IpAddr> peer, Duration now) {
    const auto id = new_id();
    if (!id) {
        // Never sent with an id anyone could guess: it fails one wait
        // later, as a request nobody answered would.
        Transaction spent;
        spent.purpose = purpose;
        spent.peer = peer;
        // With sends already at the limit, poll moves this entry to the timed-out list instead of
        // sending it. Its bytes stay empty, which is how on_timeout knows to report
        // ErrorKind::Random.
        spent.sends = config_.timings.max_sends;
        spent.next = now + config_.timings.initial_rto;
        transactions_.push_back(std::move(spent));
        return;
    }
    stun::Message m;
    m.method = method_of(purpose);
    m.cls = stun::Class::Request;
    m.transaction_id = *id;
    switch (purpose) {
        case Purpose::Allocate:
            // The protocol number belongs in the top byte of the 32-bit value; the lower 24 bits
            // are zero.
            m.add_u32(stun::attr::RequestedTransport,
                      std::uint32_t{static_cast<std::uint8_t>(Transport::Udp)} << 24);
            break;
        case Purpose::Delete:
            // A lifetime of zero asks the server to drop the allocation.
            m.add_u32(stun::attr::Lifetime, 0);
            break;
        case Purpose::Permission:
            // A permission covers an address, not a port, so the port is sent as 0 and
            // find_permission compares addresses alone.
            m.add_xor_address(stun::attr::XorPeerAddress, SocketAddr{*peer, 0});
            break;
        case Purpose::Refresh:
            break;  // the server's default lifetime
    }
    Transaction tx;
    tx.id = m.transaction_id;
    tx.purpose = purpose;
    tx.peer = peer;
    // Once a challenge has produced a key, every later request is signed. The authenticated flag
    // records this per transaction, because receive and on_response treat answers to signed and
    // unsigned requests differently.
    if (!key_.empty()) {
        m.add(stun::attr::Username, config_.credentials.username());
        m.add(stun::attr::Realm, realm_);
        m.add(stun::attr::Nonce, nonce_);
        tx.authenticated = true;
        tx.bytes = stun::encode(m, {.integrity_key = key_.span()});
    } else {
        tx.bytes = stun::encode(m);
    }
    // Must be set before send_now, which reads it for the first wait and then doubles it.
    tx.rto = config_.timings.initial_rto;
    send_now(tx, now);
    transactions_.push_back(std::move(tx));
}

// Queues one copy of the request and sets when poll looks at it again. With an initial wait of R,
// max_sends 3 and last_wait_rtos 16, the sends fall at 0, R and 3R, and the request is given up at
// 3R + 16R = 19R. These times hold if poll is called punctually; a late call shifts the later
// ones.
void Client::send_now(Transaction& tx, Duration now) {
    transmits_.push_back(Transmit{config_.local, config_.server, tx.bytes});
    ++tx.sends;
    if (tx.sends >= config_.timings.max_sends) {
        tx.next = now + config_.timings.initial_rto * config_.timings.last_wait_rtos;
    } else {
        tx.next = now + tx.rto;
        tx.rto *= 2;
    }
}

// Does all the timed work: retransmissions, timeouts, expiry and refreshes, in that order, and
// then reports the earliest moment at which more is due. Events can still be queued when it
// returns Closed, for example the one that says why, so drain them afterwards too.
PollResult Client::poll(Duration now) {
    if (state_ == State::Closed) {
        return Closed{};
    }
    // Timeouts are collected first and handled after the loop, because on_timeout may reach
    // close_with, which clears transactions_ and would invalidate the iterator.
    std::vector<Transaction> timed_out;
    for (auto it = transactions_.begin(); it != transactions_.end();) {
        if (now < it->next) {
            ++it;
        } else if (it->sends >= config_.timings.max_sends) {
            timed_out.push_back(std::move(*it));
            it = transactions_.erase(it);
        } else {
            send_now(*it, now);
            ++it;
        }
    }
    for (const auto& tx : timed_out) {
        // An earlier timeout in this batch may have closed the client; the rest then go
        // unreported.
        if (state_ != State::Closed) {
            on_timeout(tx, now);
        }
    }
    if (state_ == State::Allocated) {
        // Expiry is tested before refresh, so a poll that comes too late ends the allocation
        // rather than refreshing one that has run out.
        if (now >= expires_) {
            close_with(Error{ErrorKind::Expired});
        } else if (!refreshing_ && now >= refresh_at_) {
            refreshing_ = true;
            start(Purpose::Refresh, std::nullopt, now);
        }
    }
    // Checked again because the block above may have closed the client.
    if (state_ == State::Allocated) {
        // A permission still waiting for its first answer has no expiry yet, hence the installed
        // test. Expired entries go without an event, and create_permission can then ask for the
        // same peer again.
        std::erase_if(permissions_,
                      [&](const Permission& p) { return p.installed && now >= p.expires; });
        for (auto& p : permissions_) {
            if (p.installed && !p.refreshing && now >= p.refresh_at) {
                p.refreshing = true;
                // start adds to transactions_ and leaves permissions_ alone, so this loop stays
                // valid.
                start(Purpose::Permission, p.peer, now);
            }
        }
    }
    if (state_ == State::Closed || (state_ == State::Deleting && transactions_.empty())) {
        state_ = State::Closed;
        return Closed{};
    }
    // Holds the earliest deadline seen so far: candidates at 12 s, 9 s and 30 s give 9 s.
    std::optional<Duration> wake;
    auto consider = [&](Duration at) { wake = wake ? std::min(*wake, at) : at; };
    for (const auto& tx : transactions_) {
        consider(tx.next);
    }
    if (state_ == State::Allocated) {
        consider(expires_);
        // While a refresh is in flight refresh_at_ already lies in the past; including it would
        // make the caller wake at once, over and over. The transaction's own deadline covers the
        // wait. The same holds for permissions below.
        if (!refreshing_) {
            consider(refresh_at_);
        }
        for (const auto& p : permissions_) {
            if (p.installed) {
                consider(p.expires);
                if (!p.refreshing) {
                    consider(p.refresh_at);
                }
            }
        }
    }
    if (!wake) {
        state_ = State::Closed;
        return Closed{};
    }
    return WakeAt{*wake};
}

// Hands out datagrams in the order they were queued; call it until it returns nullopt.
std::optional<Transmit> Client::poll_transmit() {
    if (transmits_.empty()) {
        return std::nullopt;
    }
    auto t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::optional<Event> Client::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Sorts a datagram into an indication or the answer to an open request. Whatever fails a check is
// Ignored and leaves the transaction open, so a proper answer can still arrive before the request
// times out.
Received Client::receive(std::span<const std::uint8_t> datagram, SocketAddr source,
                         SocketAddr destination, Duration now) {
    if (state_ == State::Closed || source != config_.server || destination != config_.local ||
        !stun::looks_like_stun(datagram)) {
        return Ignored{};
    }
    auto decoded = stun::decode(datagram);
    if (!decoded) {
        return Ignored{};
    }
    const auto& m = *decoded;
    if (m.cls == stun::Class::Indication) {
        return on_indication(m);
    }
    if (m.cls == stun::Class::Request) {
        return Ignored{};
    }
    auto it = std::find_if(transactions_.begin(), transactions_.end(), [&](const Transaction& tx) {
        // One never sent has no id to answer.
        return !tx.bytes.empty() && tx.id == m.transaction_id;
    });
    // The id alone is not enough: the response must also carry the method that was asked for.
    if (it == transactions_.end() || m.method != method_of(it->purpose)) {
        return Ignored{};
    }
    std::optional<stun::ErrorCode> error;
    if (m.cls == stun::Class::Error) {
        // on_response dereferences the error code without a check and relies on this test.
        error = m.error_code();
        if (!error) {
            return Ignored{};  // malformed
        }
    }
    // Checked before the transaction is taken out, so an oversized value does not use up the
    // request.
    for (auto t : {stun::attr::Realm, stun::attr::Nonce}) {
        if (const auto* a = m.find(t); a != nullptr && a->value.size() > kMaxRealmOrNonce) {
            return Ignored{};
        }
    }
    if (it->authenticated) {
        // Only a challenge may come without integrity (RFC 8489 9.2.5): the
        // server could not sign it with a nonce it no longer accepts.
        bool may_be_unsigned =
            error && (error->code == 401 || error->code == 420 || error->code == 438);
        bool signed_ok = m.integrity_offset && stun::check_integrity(m, key_.span());
        // Once a request was signed, a bad signature is dropped whatever the code, and a missing
        // one passes only for the three codes above. An unsigned 438 gets through, while an
        // unsigned success or a wrongly signed 438 does not. The flag set here turns a later
        // timeout into IntegrityViolated.
        if (!signed_ok && !(may_be_unsigned && !m.integrity_offset)) {
            it->discarded_integrity = true;
            return Ignored{};
        }
    }
    // Taken out of the list before it is handled, because on_response may append a retry or clear
    // transactions_, either of which would invalidate the iterator.
    auto tx = std::move(*it);
    transactions_.erase(it);
    on_response(std::move(tx), m, now);
    return Handled{};
}

void Client::on_response(Transaction tx, const stun::Message& m, Duration now) {
    if (m.cls == stun::Class::Success) {
        // Any success resets the count, so the limit applies to 438 answers with no success
        // between them, across all transactions.
        stale_nonce_count_ = 0;
        on_success(tx, m, now);
        return;
    }
    auto code = m.error_code()->code;
    auto realm = m.text(stun::attr::Realm);
    auto nonce = m.text(stun::attr::Nonce);
    // A 401 to an unsigned request is the normal first step and leads to a signed retry. A 401 to
    // a signed one means the credentials were refused, and retrying would only loop.
    bool challenge = code == 401 && !tx.authenticated;
    if ((challenge || code == 438) && nonce && !nonce->empty()) {
        // The count goes up only for 438, since && stops early for a 401. With a limit of 3, three
        // are retried and the fourth fails the request.
        if (code == 438 && ++stale_nonce_count_ > config_.timings.max_stale_nonce_retries) {
            on_error(tx, Error{ErrorKind::StaleNonce, code}, now);
            return;
        }
        // The key depends on the realm, not the nonce, so a 438 that names the same realm or none
        // keeps the key and takes just the new nonce.
        if (realm && (*realm != realm_ || key_.empty())) {
            realm_ = std::string(*realm);
            auto key = stun::long_term_key(config_.credentials.username(), realm_,
                                           config_.credentials.password());
            key_ = crypto::SecureBytes(key);
            // Wipes the local key once key_ has been built from it.
            crypto::secure_zero(key);
        }
        // Still empty when a first challenge brought a nonce but no realm; without a key a retry
        // could not be signed.
        if (!key_.empty()) {
            nonce_ = std::string(*nonce);
            if (tx.purpose == Purpose::Permission && tx.peer) {
                if (auto* p = find_permission(*tx.peer)) {
                    // The retry counts as a refresh only if the permission is already installed;
                    // the mark keeps poll from starting a second one beside it.
                    p->refreshing = p->installed;
                }
            }
            // The retry is a new transaction with its own id and a full set of sends.
            start(tx.purpose, tx.peer, now);
            return;
        }
        on_error(tx, Error{ErrorKind::BadResponse}, now);
        return;
    }
    if (challenge) {
        on_error(tx, Error{ErrorKind::BadResponse}, now);  // a 401 without realm or nonce
    } else if (code == 401) {
        on_error(tx, Error{ErrorKind::Unauthorized, code}, now);
    } else {
        on_error(tx, Error{ErrorKind::ServerError, code}, now);
    }
}

// Refreshes ahead of expiry by the margin, but by no more than half the lifetime. With a margin of
// 60 s, a lifetime of 600 s is refreshed after 540 s and one of 60 s after 30 s, so a short
// lifetime does not lead to an immediate refresh.
Duration Client::refresh_point(Duration now, Duration lifetime) const {
    return now + lifetime - std::min(config_.timings.refresh_margin, lifetime / 2);
}

void Client::on_success(const Transaction& tx, const stun::Message& m, Duration now) {
    auto lifetime = m.u32(stun::attr::Lifetime);
    switch (tx.purpose) {
        case Purpose::Allocate: {
            if (state_ != State::Allocating) {
                return;
            }
            auto relayed = m.xor_address(stun::attr::XorRelayedAddress);
            // A missing or zero lifetime leaves nothing to keep alive. The relayed address must be
            // of the server's address family; create_permission and send_to later compare peers
            // against it.
            if (!relayed || !lifetime || *lifetime == 0 ||
                relayed->ip.family != config_.server.ip.family) {
                on_error(tx, Error{ErrorKind::BadResponse}, now);
                return;
            }
            Duration life = std::chrono::seconds(*lifetime);
            state_ = State::Allocated;
            relayed_ = *relayed;
            expires_ = now + life;
            refresh_at_ = refresh_point(now, life);
            events_.push_back(AllocationCreated{Transport::Udp, *relayed,
                                                m.xor_address(stun::attr::XorMappedAddress), life});
            return;
        }
        case Purpose::Refresh: {
            if (state_ != State::Allocated) {
                return;
            }
            refreshing_ = false;
            // A server that grants no further time has ended the allocation, so the client closes
            // with an error instead of keeping the old expiry.
            if (!lifetime || *lifetime == 0) {
                close_with(Error{ErrorKind::BadResponse});
                return;
            }
            Duration life = std::chrono::seconds(*lifetime);
            expires_ = now + life;
            refresh_at_ = refresh_point(now, life);
            events_.push_back(AllocationRefreshed{life});
            return;
        }
        case Purpose::Delete:
            close_with(std::nullopt);
            return;
        case Purpose::Permission: {
            auto* p = tx.peer ? find_permission(*tx.peer) : nullptr;
            // The entry may have expired while the request was under way; a late answer does not
            // bring it back.
            if (p == nullptr || state_ != State::Allocated) {
                return;
            }
            // Remembered before the flag is set, so that PermissionCreated is queued for the first
            // installation and not for each refresh.
            bool first = !p->installed;
            p->installed = true;
            p->refreshing = false;
            p->expires = now + kPermissionLifetime;
            p->refresh_at = refresh_point(now, kPermissionLifetime);
            if (first) {
                events_.push_back(PermissionCreated{p->peer});
            }
            return;
        }
    }
}

// Turns a failed request into its effect on the client. An error answer to a refresh ends the
// allocation at once, unlike a timeout, which on_timeout retries. A failed Delete counts as done.
// The transaction passed in must not live in transactions_, since close_with clears that list.
void Client::on_error(const Transaction& tx, const Error& error, Duration now) {
    switch (tx.purpose) {
        case Purpose::Allocate:
            if (state_ == State::Allocating) {
                // close_with queues no event while Allocating, so the caller sees AllocationFailed
                // without an AllocationEnded after it.
                events_.push_back(AllocationFailed{error});
                close_with(std::nullopt);
            }
            return;
        case Purpose::Refresh:
            close_with(error);
            return;
        case Purpose::Delete:
            close_with(std::nullopt);
            return;
        case Purpose::Permission:
            if (tx.peer) {
                fail_permission(*tx.peer, error);
            }
            (void)now;
            return;
    }
}

void Client::on_timeout(const Transaction& tx, Duration now) {
    // Empty bytes mean that no id could be drawn and nothing was sent. Otherwise, an answer
    // dropped for its integrity is reported in preference to plain silence.
    Error error{tx.bytes.empty()         ? ErrorKind::Random
                : tx.discarded_integrity ? ErrorKind::IntegrityViolated
                                         : ErrorKind::Timeout};
    if (tx.purpose == Purpose::Refresh && state_ == State::Allocated) {
        // Try again while the allocation lasts; its expiry ends the client.
        refreshing_ = false;
        // Makes the refresh due at once: poll handles timeouts before refreshes, so the same call
        // starts a new one.
        refresh_at_ = now;
        return;
    }
    on_error(tx, error, now);
}

void Client::fail_permission(const IpAddr& peer, const Error& error) {
    auto* p = find_permission(peer);
    if (p == nullptr) {
        return;
    }
    if (p->installed) {
        // The permission still holds until it runs out; no second refresh.
        p->refreshing = false;
        // Expiry and refresh now fall together, and poll erases expired permissions before it
        // looks for refreshes, so no further request goes out.
        p->refresh_at = p->expires;
    } else {
        // peer is read again below, so it must not refer to an entry of permissions_.
        std::erase_if(permissions_, [&](const Permission& q) { return q.peer == peer; });
    }
    events_.push_back(PermissionFailed{peer, error});
}

// The event depends on the state, so it is queued before the state changes. An empty error marks
// an end the caller asked for through delete_allocation. Queued events and transmits are kept for
// the caller to drain.
void Client::close_with(std::optional<Error> error) {
    if (state_ == State::Allocated || state_ == State::Deleting) {
        events_.push_back(AllocationEnded{error});
    }
    state_ = State::Closed;
    transactions_.clear();
    permissions_.clear();
}

Received Client::on_indication(const stun::Message& m) {
    if (m.method != stun::method::Data || state_ != State::Allocated) {
        return Ignored{};
    }
    auto peer = m.xor_address(stun::attr::XorPeerAddress);
    // Data is passed on only from peers whose permission is installed, matched by address whatever
    // the port.
    if (!peer || !has_permission(peer->ip)) {
        return Ignored{};
    }
    // Looked for before Data, so an indication that carries both is reported as ICMP. The size
    // check also keeps the indexes below in range.
    if (const auto* icmp = m.find(kIcmpAttribute); icmp != nullptr) {
        if (icmp->value.size() != 8) {
            return Ignored{};
        }
        return IcmpReport{*peer, icmp->value[2], icmp->value[3]};
    }
    const auto* data = m.find(stun::attr::Data);
    if (data == nullptr) {
        return Ignored{};
    }
    return PeerData{*peer, data->value};
}

// The pointer is good only until permissions_ next gains or loses an entry.
Client::Permission* Client::find_permission(const IpAddr& peer) {
    auto it = std::find_if(permissions_.begin(), permissions_.end(),
                           [&](const Permission& p) { return p.peer == peer; });
    return it == permissions_.end() ? nullptr : &*it;
}

const Client::Permission* Client::find_permission(const IpAddr& peer) const {
    auto it = std::find_if(permissions_.begin(), permissions_.end(),
                           [&](const Permission& p) { return p.peer == peer; });
    return it == permissions_.end() ? nullptr : &*it;
}

// An entry whose request is still unanswered does not count.
bool Client::has_permission(const IpAddr& peer) const {
    const auto* p = find_permission(peer);
    return p != nullptr && p->installed;
}

// Success means that the request was started or the peer was already listed. The outcome comes
// later as PermissionCreated or PermissionFailed; a peer already installed gets no new event.
std::expected<void, Error> Client::create_permission(const IpAddr& peer, Duration now) {
    if (state_ == State::Closed) {
        return std::unexpected(Error{ErrorKind::Closed});
    }
    if (state_ != State::Allocated) {
        return std::unexpected(Error{ErrorKind::NotAllocated});
    }
    if (peer.family != relayed_->ip.family) {
        return std::unexpected(Error{ErrorKind::FamilyMismatch});
    }
    if (find_permission(peer) != nullptr) {
        return {};
    }
    // Entries still waiting for an answer count towards the limit too.
    if (permissions_.size() >= config_.max_permissions) {
        return std::unexpected(Error{ErrorKind::TooManyPermissions});
    }
    // Added before the request starts, so the answer has an entry to mark as installed.
    permissions_.push_back(Permission{peer});
    start(Purpose::Permission, peer, now);
    return {};
}

// Wraps the data in a Send indication and returns it instead of queueing it, so the caller must
// send it. Indications get no answer, so there is no transaction and no retransmission, and the
// time argument is unused.
std::expected<std::optional<Transmit>, Error> Client::send_to(SocketAddr peer,
                                                              std::span<const std::uint8_t> data,
                                                              Duration) {
    if (state_ == State::Closed) {
        return std::unexpected(Error{ErrorKind::Closed});
    }
    if (state_ != State::Allocated) {
        return std::unexpected(Error{ErrorKind::NotAllocated});
    }
    if (peer.ip.family != relayed_->ip.family) {
        return std::unexpected(Error{ErrorKind::FamilyMismatch});
    }
    if (!has_permission(peer.ip)) {
        return std::unexpected(Error{ErrorKind::NoPermission});
    }
    if (data.size() > kMaxPeerData) {
        return std::unexpected(Error{ErrorKind::TooLarge});
    }
    const auto id = new_id();
    if (!id) {
        return std::unexpected(Error{ErrorKind::Random});
    }
    stun::Message m;
    m.method = stun::method::Send;
    m.cls = stun::Class::Indication;
    m.transaction_id = *id;
    m.add_xor_address(stun::attr::XorPeerAddress, peer);
    m.add(stun::attr::Data, data);
    return Transmit{config_.local, config_.server, stun::encode(m)};
}

// While still Allocating this closes at once, with no event and no request to the server. From
// Allocated it sends a Delete, and AllocationEnded without an error follows once that is answered,
// refused or timed out. In the other states it does nothing.
void Client::delete_allocation(Duration now) {
    if (state_ == State::Allocating) {
        state_ = State::Closed;
        transactions_.clear();
        return;
    }
    if (state_ != State::Allocated) {
        return;
    }
    // Must come before start, or the Delete itself would be cleared; answers to the dropped
    // requests no longer match anything.
    transactions_.clear();
    permissions_.clear();
    state_ = State::Deleting;
    start(Purpose::Delete, std::nullopt, now);
}

}  // namespace zel::rtc::turn
