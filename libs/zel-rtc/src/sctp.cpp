#include "zel/rtc/sctp.hpp"

#include <fmt/format.h>

#include "crypto.hpp"
#include "sctp_checksum.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <map>

namespace zel::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Chunk types.
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kInitAck = 2;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kHeartbeat = 4;
constexpr std::uint8_t kHeartbeatAck = 5;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint8_t kShutdown = 7;
constexpr std::uint8_t kShutdownAck = 8;
constexpr std::uint8_t kError = 9;
constexpr std::uint8_t kCookieEcho = 10;
constexpr std::uint8_t kCookieAck = 11;
constexpr std::uint8_t kShutdownComplete = 14;
constexpr std::uint8_t kReconfig = 130;
constexpr std::uint8_t kForwardTsn = 192;

// Parameters.
constexpr std::uint16_t kParamStateCookie = 7;
constexpr std::uint16_t kParamUnrecognized = 8;
constexpr std::uint16_t kParamSupportedExtensions = 0x8008;
constexpr std::uint16_t kParamForwardTsnSupported = 0xC000;
constexpr std::uint16_t kParamOutgoingReset = 13;
constexpr std::uint16_t kParamReconfigResponse = 16;

// Error causes.
constexpr std::uint16_t kCauseInvalidStream = 1;
constexpr std::uint16_t kCauseStaleCookie = 3;
constexpr std::uint16_t kCauseUnrecognizedChunk = 6;

// Re-configuration results.
constexpr std::uint32_t kResultNothingToDo = 0;
constexpr std::uint32_t kResultPerformed = 1;
constexpr std::uint32_t kResultDenied = 2;
constexpr std::uint32_t kResultInProgress = 6;

// DATA flags.
constexpr std::uint8_t kEnd = 1;
constexpr std::uint8_t kBegin = 2;
constexpr std::uint8_t kUnordered = 4;
// ABORT and SHUTDOWN COMPLETE: the tag is the sender's own.
constexpr std::uint8_t kTagReflected = 1;

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kDataHeader = 16;
constexpr Duration kRtoInitial = seconds(1);
// The minimum is the RFC's: a lower one fires before a peer's delayed SACK.
constexpr Duration kRtoMin = seconds(1);
constexpr Duration kRtoMax = seconds(60);
constexpr Duration kSackDelay = milliseconds(200);
constexpr int kHeldAckPackets = 16;
constexpr Duration kCookieLife = seconds(60);
constexpr int kMaxInitRetransmits = 8;
constexpr int kMaxRetransmits = 10;
// What one chunk or message costs in the buffers beyond its bytes, so that a
// flood of tiny messages is bounded like large ones.
constexpr std::size_t kItemCost = 64;
// Received TSNs held ahead of the cumulative point.
constexpr std::size_t kMaxHeldTsns = 16384;
constexpr std::size_t kMaxDuplicates = 32;
// Packets left in the transmit queue before new data waits in the send
// buffer instead (copied once, not twice); SACKs and control still go.
constexpr std::size_t kMaxQueuedPackets = 64;
constexpr std::size_t kCookieMacAt = 36;
constexpr std::size_t kCookieSize = kCookieMacAt + 20;

std::uint16_t rd16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t rd32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void pad4(std::vector<std::uint8_t>& b) {
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
}
std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Serial number arithmetic (RFC 1982) on TSNs and SSNs.
bool tsn_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
bool ssn_before(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

std::uint32_t random32() {
    std::array<std::uint8_t, 4> b{};
    while (true) {
        (void)crypto::random_bytes(b);
        const std::uint32_t v = rd32(b.data());
        if (v != 0) {
            return v;
        }
    }
}

// A growable ring: slots keep their storage when popped, so payload vectors
// are reused in steady state.
template <typename T>
class Ring {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    // The next slot, as it was left: the caller sets every field.
    T& push_back() {
        if (size_ == buf_.size()) {
            grow();
        }
        return (*this)[size_++];
    }
    void pop_front() {
        head_ = (head_ + 1) & (buf_.size() - 1);
        --size_;
    }
    void clear() { size_ = 0; }
    // Every slot, in use or kept for reuse.
    template <typename F>
    void each_slot(F f) const {
        for (const auto& slot : buf_) {
            f(slot);
        }
    }

  private:
    void grow() {
        std::vector<T> next(buf_.empty() ? 64 : buf_.size() * 2);
        for (std::size_t i = 0; i < buf_.size(); ++i) {
            next[i] = std::move((*this)[i]);
        }
        buf_.swap(next);
        head_ = 0;
    }
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

enum class State { Closed, CookieWait, CookieEchoed, Established, ShutdownAckSent, Dead };
enum class Tx : std::uint8_t { Unsent, Flight, Acked, Retransmit, Abandoned };

struct OutChunk {
    std::vector<std::uint8_t> payload;
    std::uint32_t tsn = 0;
    std::uint32_t ppid = 0;
    std::uint16_t stream = 0;
    std::uint16_t ssn = 0;
    std::uint8_t flags = 0;
    Tx state = Tx::Unsent;
    std::uint8_t misses = 0;
    bool fast_retransmitted = false;  // once only
    std::uint16_t sends = 0;
    std::uint32_t max_retransmits = std::numeric_limits<std::uint32_t>::max();
    std::optional<Instant> expires;
};

struct HeldChunk {
    std::vector<std::uint8_t> payload;
    std::uint32_t ppid = 0;
    std::uint16_t stream = 0;
    std::uint16_t ssn = 0;
    std::uint8_t flags = 0;
    bool present = false;
};

// What a chunk walk hands to the handlers.
struct Chunk {
    std::uint8_t type;
    std::uint8_t flags;
    std::span<const std::uint8_t> body;  // after the 4-byte header
    std::span<const std::uint8_t> whole;
};

// Parameters of INIT and INIT ACK as read; the cookie stays in the packet.
struct InitInfo {
    std::uint32_t tag = 0;
    std::uint32_t rwnd = 0;
    std::uint16_t os = 0;
    std::uint16_t mis = 0;
    std::uint32_t tsn = 0;
    bool forward_tsn = false;
    bool reconfig = false;
    std::span<const std::uint8_t> cookie;
    std::vector<std::uint8_t> unrecognized;  // parameters to report
};

std::optional<InitInfo> read_init(std::span<const std::uint8_t> body) {
    if (body.size() < 16) {
        return std::nullopt;
    }
    InitInfo info;
    info.tag = rd32(body.data());
    info.rwnd = rd32(body.data() + 4);
    info.os = rd16(body.data() + 8);
    info.mis = rd16(body.data() + 10);
    info.tsn = rd32(body.data() + 12);
    if (info.tag == 0 || info.os == 0 || info.mis == 0) {
        return std::nullopt;
    }
    std::size_t at = 16;
    while (at + 4 <= body.size()) {
        const std::uint16_t type = rd16(body.data() + at);
        const std::uint16_t len = rd16(body.data() + at + 2);
        if (len < 4 || at + len > body.size()) {
            break;
        }
        auto value = body.subspan(at + 4, len - 4u);
        if (type == kParamStateCookie) {
            info.cookie = value;
        } else if (type == kParamSupportedExtensions) {
            for (auto t : value) {
                info.forward_tsn = info.forward_tsn || t == kForwardTsn;
                info.reconfig = info.reconfig || t == kReconfig;
            }
        } else if (type == kParamForwardTsnSupported) {
            info.forward_tsn = true;
        } else if (type == 5 || type == 6 || type == 9 || type == 11 || type == 0x8000 ||
                   type == 0x8001 || type == 0x8002 || type == 0x8003 || type == 0x8004) {
            // Known and of no use here: addresses, cookie preservative,
            // host name, ECN, padding and the authentication parameters.
        } else {
            if (type & 0x4000) {
                auto whole = body.subspan(at, len);
                info.unrecognized.insert(info.unrecognized.end(), whole.begin(), whole.end());
                pad4(info.unrecognized);
            }
            if ((type & 0x8000) == 0) {
                break;  // stop processing the rest
            }
        }
        at += padded(len);
    }
    return info;
}

}  // namespace

struct SctpAssociation::Impl {
    explicit Impl(SctpConfig c) : config(c) {}

    SctpConfig config;
    State state = State::Closed;
    std::optional<Error> failure;
    std::function<void(std::span<const std::uint8_t>)> output;
    std::deque<std::vector<std::uint8_t>> transmits;
    std::deque<SctpEvent> events;  // at most max_events, for the owner
    std::deque<SctpEvent> backlog;  // behind them, still in the window
    bool in_call = false;
    Instant now{};

    std::array<std::uint8_t, 32> cookie_key{};
    std::uint32_t my_tag = 0;
    std::uint32_t peer_tag = 0;
    std::uint32_t my_initial_tsn = 0;
    std::uint16_t outbound = 0;
    std::uint16_t inbound = 0;
    bool peer_forward_tsn = false;
    bool peer_reconfig = false;

    // The packet being built.
    std::vector<std::uint8_t> packet;
    std::size_t payload_max = 0;

    // T1: INIT or COOKIE ECHO until answered.
    std::optional<Instant> t1;
    Duration t1_rto = kRtoInitial;
    int t1_count = 0;
    std::vector<std::uint8_t> t1_chunk;

    // Sending.
    Ring<OutChunk> out;  // front().tsn == adv_point + 1
    // Chunks up to here are acknowledged, or given up on and gone from
    // `out`; those past cum_ack wait for the peer to take a FORWARD-TSN.
    std::uint32_t adv_point = 0;
    // The newest SSN given up on in each ordered stream up to adv_point.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> skipped;
    std::size_t next_unsent = 0;
    std::uint32_t next_tsn = 0;
    std::uint32_t cum_ack = 0;
    std::size_t flight = 0;
    std::size_t buffered = 0;
    std::size_t retransmit_count = 0;
    std::size_t cwnd = 0;
    std::size_t ssthresh = 0;
    std::size_t partial_acked = 0;
    std::size_t peer_rwnd = 0;
    bool fast_recovery = false;
    std::uint32_t recovery_exit = 0;
    std::optional<Instant> t3;
    bool t3_from_send = false;
    int errors = 0;
    Duration rto = kRtoInitial;
    Duration srtt{};
    Duration rttvar{};
    bool have_rtt = false;
    std::optional<std::uint32_t> timed_tsn;
    Instant timed_at{};
    bool forward_tsn_due = false;
    std::vector<std::uint16_t> next_ssn;

    // Receiving.
    std::uint32_t cum_tsn = 0;
    Ring<HeldChunk> held;  // [i] is TSN cum_tsn + 1 + i
    std::size_t held_count = 0;
    std::size_t held_bytes = 0;  // of rx_bytes, what is held out of order
    std::vector<std::uint32_t> duplicates;
    std::size_t rx_bytes = 0;
    bool sack_due = false;
    int unacked_packets = 0;
    // While the caller holds acknowledgements, a SACK that would go alone
    // waits for the release, so packets handed in together cost one SACK;
    // one still goes every kHeldAckPackets packets, so the peer's window
    // keeps opening.
    bool acks_held = false;
    bool sack_now() const { return sack_due && (!acks_held || unacked_packets >= kHeldAckPackets); }
    std::optional<Instant> sack_timer;
    std::uint32_t last_rwnd = 0;
    std::vector<std::uint8_t> partial;
    std::size_t partial_size = 0;
    bool partial_open = false;
    std::uint16_t partial_stream = 0;
    std::uint16_t partial_ssn = 0;
    std::uint32_t partial_ppid = 0;
    bool partial_unordered = false;
    std::size_t last_message_size = 0;
    std::vector<std::uint16_t> expected_ssn;
    std::map<std::uint32_t, sctp_event::Message> waiting;  // ordered, ahead of their turn
    std::uint64_t skip_steps = 0;
    std::vector<std::vector<std::uint8_t>> control;  // chunks for the next packet

    // Stream reset, ours.
    std::vector<std::uint16_t> resets_wanted;
    std::vector<std::uint16_t> resets_in_flight;
    std::uint32_t reset_seq = 0;
    std::vector<std::uint8_t> reset_chunk;
    std::optional<Instant> reset_timer;
    // The peer's.
    std::uint32_t peer_reset_seq = 0;  // the next one expected
    std::uint32_t peer_last_result = kResultPerformed;
    struct Deferred {
        std::uint32_t seq;
        std::uint32_t last_tsn;
        std::vector<std::uint16_t> streams;
    };
    std::optional<Deferred> deferred;

    // --- output ---

    void begin_packet(std::uint32_t tag) {
        packet.resize(kCommonHeader);
        std::uint8_t* h = packet.data();
        set16(h, config.local_port);
        set16(h + 2, config.remote_port);
        set16(h + 4, static_cast<std::uint16_t>(tag >> 16));
        set16(h + 6, static_cast<std::uint16_t>(tag));
        std::memset(h + 8, 0, 4);
    }
    bool queue_full() const {
        return !(in_call && output) && transmits.size() >= kMaxQueuedPackets;
    }
    std::size_t room() const {
        return config.mtu > packet.size() ? config.mtu - packet.size() : 0;
    }
    void emit() {
        // The checksum is written on output only: nothing reads ours back.
        detail::sctp_fill_checksum(packet);
        if (in_call && output && transmits.empty()) {
            output(packet);
        } else {
            transmits.emplace_back(packet.begin(), packet.end());
        }
    }
    void send_single(std::uint32_t tag, std::span<const std::uint8_t> chunk) {
        begin_packet(tag);
        packet.insert(packet.end(), chunk.begin(), chunk.end());
        pad4(packet);
        emit();
    }
    static std::vector<std::uint8_t> make_chunk(std::uint8_t type, std::uint8_t flags,
                                                std::span<const std::uint8_t> body) {
        std::vector<std::uint8_t> c;
        c.reserve(4 + padded(body.size()));
        c.push_back(type);
        c.push_back(flags);
        put16(c, static_cast<std::uint16_t>(4 + body.size()));
        c.insert(c.end(), body.begin(), body.end());
        pad4(c);
        return c;
    }
    void abort_now(std::uint32_t tag, std::uint8_t flags) {
        std::array<std::uint8_t, 4> abort{kAbort, flags, 0, 4};
        send_single(tag, abort);
    }

    void push_event(SctpEvent e) {
        if (events.size() < config.max_events && backlog.empty()) {
            events.push_back(std::move(e));
        } else {
            backlog.push_back(std::move(e));
        }
    }

    // --- life ---

    void down(bool by_peer = false) {
        if (state == State::Dead) {
            return;
        }
        state = State::Dead;
        push_event(sctp_event::Down{by_peer});
        clear_timers();
    }
    void clear_timers() {
        t1.reset();
        t3.reset();
        sack_timer.reset();
        reset_timer.reset();
    }
    std::expected<void, Error> fail(std::string detail) {
        Error e{ErrorKind::Sctp, std::move(detail)};
        failure = e;
        if (state == State::Established || state == State::CookieEchoed) {
            abort_now(peer_tag, 0);
        }
        state = State::Dead;
        clear_timers();
        return std::unexpected(e);
    }

    void established() {
        state = State::Established;
        t1.reset();
        t1_chunk.clear();
        push_event(sctp_event::Up{});
        flush_resets();
    }

    void take_peer(const InitInfo& info) {
        peer_tag = info.tag;
        outbound = std::min(config.streams, info.mis);
        inbound = std::min(config.streams, info.os);
        next_ssn.assign(outbound, 0);
        expected_ssn.assign(inbound, 0);
        peer_forward_tsn = info.forward_tsn;
        peer_reconfig = info.reconfig;
        peer_rwnd = info.rwnd;
        ssthresh = info.rwnd;
        cum_tsn = info.tsn - 1;
        peer_reset_seq = info.tsn;
        for (std::size_t i = 0; i < held.size(); ++i) {
            std::vector<std::uint8_t>().swap(held[i].payload);
            held[i].present = false;
        }
        held.clear();
        held_count = 0;
        held_bytes = 0;
    }

    void write_init_body(std::vector<std::uint8_t>& c, std::uint8_t type) const {
        c.push_back(type);
        c.push_back(0);
        put16(c, 0);  // length, below
        put32(c, my_tag);
        put32(c, static_cast<std::uint32_t>(config.receive_buffer));
        put16(c, config.streams);
        put16(c, config.streams);
        put32(c, my_initial_tsn);
        put16(c, kParamSupportedExtensions);
        put16(c, 6);
        c.push_back(kForwardTsn);
        c.push_back(kReconfig);
        pad4(c);
        put16(c, kParamForwardTsnSupported);
        put16(c, 4);
    }
    static void finish_chunk(std::vector<std::uint8_t>& c) {
        set16(c.data() + 2, static_cast<std::uint16_t>(c.size()));
        pad4(c);
    }

    std::expected<void, Error> connect() {
        if (state != State::Closed) {
            return {};
        }
        t1_chunk.clear();
        write_init_body(t1_chunk, kInit);
        finish_chunk(t1_chunk);
        send_single(0, t1_chunk);
        state = State::CookieWait;
        t1_rto = kRtoInitial;
        t1_count = 0;
        t1 = now + t1_rto;
        return {};
    }

    // --- cookie ---

    std::array<std::uint8_t, 20> cookie_mac(std::span<const std::uint8_t> fields) const {
        return crypto::hmac_sha1(cookie_key, fields);
    }
    void make_cookie(std::vector<std::uint8_t>& c, const InitInfo& peer) const {
        const std::size_t at = c.size();
        put32(c, my_tag);
        put32(c, peer.tag);
        put32(c, peer.tsn);
        put32(c, peer.rwnd);
        put16(c, peer.os);
        put16(c, peer.mis);
        put32(c, my_initial_tsn);
        c.push_back(static_cast<std::uint8_t>((peer.forward_tsn ? 1 : 0) | (peer.reconfig ? 2 : 0)));
        c.push_back(0);
        c.push_back(0);
        c.push_back(0);
        const auto ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count());
        put32(c, static_cast<std::uint32_t>(ms >> 32));
        put32(c, static_cast<std::uint32_t>(ms));
        const auto mac = cookie_mac(std::span(c).subspan(at, kCookieMacAt));
        c.insert(c.end(), mac.begin(), mac.end());
    }

    // --- input ---

    std::expected<void, Error> handle_packet(std::span<const std::uint8_t> p) {
        // No checksum check: every packet arrived in an authenticated DTLS
        // record, which already proves it intact.
        if (p.size() < kCommonHeader + 4) {
            return {};
        }
        if (rd16(p.data()) != config.remote_port || rd16(p.data() + 2) != config.local_port) {
            return {};
        }
        const std::uint32_t tag = rd32(p.data() + 4);
        const std::uint8_t first = p[kCommonHeader];
        const std::uint8_t first_flags = p[kCommonHeader + 1];
        if (first == kInit) {
            if (tag != 0) {
                return {};
            }
        } else if ((first == kAbort || first == kShutdownComplete) && (first_flags & kTagReflected)) {
            if (peer_tag == 0 || tag != peer_tag) {
                return {};
            }
        } else if (tag != my_tag) {
            return {};
        }
        bool data_seen = false;
        std::size_t at = kCommonHeader;
        while (at + 4 <= p.size()) {
            const std::uint16_t len = rd16(p.data() + at + 2);
            if (len < 4 || at + len > p.size()) {
                break;  // malformed: the rest is not read
            }
            Chunk c{p[at], p[at + 1], p.subspan(at + 4, len - 4u), p.subspan(at, len)};
            at += padded(len);
            if ((c.type == kInit || c.type == kInitAck || c.type == kShutdownComplete) &&
                (c.whole.data() != p.data() + kCommonHeader || at < p.size())) {
                return {};  // these travel alone
            }
            bool stop = false;
            switch (c.type) {
                case kData:
                    data_seen = true;
                    on_data(c);
                    break;
                case kInit:
                    on_init(c);
                    break;
                case kInitAck:
                    on_init_ack(c);
                    break;
                case kSack:
                    on_sack(c);
                    break;
                case kHeartbeat:
                    if (state == State::Established && c.whole.size() + kCommonHeader <= config.mtu) {
                        auto ack = make_chunk(kHeartbeatAck, 0, c.body);
                        control.push_back(std::move(ack));
                    }
                    break;
                case kHeartbeatAck:
                case kError:
                    break;
                case kAbort:
                    down(true);
                    return {};
                case kShutdown:
                    if (state == State::Established || state == State::ShutdownAckSent) {
                        std::array<std::uint8_t, 4> ack{kShutdownAck, 0, 0, 4};
                        send_single(peer_tag, ack);
                        if (state == State::Established) {
                            down(true);
                            state = State::ShutdownAckSent;
                        }
                    }
                    return {};
                case kShutdownAck: {
                    std::array<std::uint8_t, 4> done{kShutdownComplete, kTagReflected, 0, 4};
                    send_single(my_tag, done);
                    down(true);
                    return {};
                }
                case kShutdownComplete:
                    if (state == State::ShutdownAckSent) {
                        state = State::Dead;
                    }
                    return {};
                case kCookieEcho:
                    on_cookie_echo(c);
                    break;
                case kCookieAck:
                    if (state == State::CookieEchoed) {
                        established();
                    }
                    break;
                case kForwardTsn:
                    on_forward_tsn(c);
                    break;
                case kReconfig:
                    on_reconfig(c);
                    break;
                default:
                    // Unknown: the upper two bits say whether to go on and
                    // whether to report it.
                    if ((c.type & 0x40) && state == State::Established &&
                        c.whole.size() + 8 + kCommonHeader <= config.mtu) {
                        std::vector<std::uint8_t> cause;
                        put16(cause, kCauseUnrecognizedChunk);
                        put16(cause, static_cast<std::uint16_t>(4 + c.whole.size()));
                        cause.insert(cause.end(), c.whole.begin(), c.whole.end());
                        control.push_back(make_chunk(kError, 0, cause));
                    }
                    stop = (c.type & 0x80) == 0;
                    break;
            }
            if (failure) {
                return std::unexpected(*failure);
            }
            if (stop || state == State::Dead) {
                break;
            }
        }
        if (data_seen && state == State::Established) {
            ++unacked_packets;
            if (held_count > 0 || !duplicates.empty() || unacked_packets >= 2) {
                sack_due = true;
            } else if (!sack_timer) {
                sack_timer = now + kSackDelay;
            }
        }
        transmit(false);
        return {};
    }

    void on_init(const Chunk& c) {
        auto info = read_init(c.body);
        if (!info || state == State::ShutdownAckSent || state == State::Dead) {
            return;
        }
        // In every state the answer carries our own tag and initial TSN, as
        // in our INIT: a collision settles on the cookies (simultaneous open).
        std::vector<std::uint8_t> ack;
        write_init_body(ack, kInitAck);
        put16(ack, kParamStateCookie);
        put16(ack, static_cast<std::uint16_t>(4 + kCookieSize));
        make_cookie(ack, *info);
        if (!info->unrecognized.empty()) {
            put16(ack, kParamUnrecognized);
            put16(ack, static_cast<std::uint16_t>(4 + info->unrecognized.size()));
            ack.insert(ack.end(), info->unrecognized.begin(), info->unrecognized.end());
        }
        finish_chunk(ack);
        if (ack.size() + kCommonHeader > config.mtu) {
            return;  // a report too long to carry: no answer
        }
        send_single(info->tag, ack);
    }

    void on_init_ack(const Chunk& c) {
        if (state != State::CookieWait) {
            return;
        }
        auto info = read_init(c.body);
        if (!info || info->cookie.empty() || info->cookie.size() + 4 + kCommonHeader > config.mtu) {
            return;
        }
        take_peer(*info);
        t1_chunk = make_chunk(kCookieEcho, 0, info->cookie);
        send_single(peer_tag, t1_chunk);
        state = State::CookieEchoed;
        t1_rto = kRtoInitial;
        t1_count = 0;
        t1 = now + t1_rto;
    }

    void on_cookie_echo(const Chunk& c) {
        const auto& k = c.body;
        if (k.size() != kCookieSize || state == State::Dead || state == State::ShutdownAckSent) {
            return;
        }
        const auto mac = cookie_mac(k.first(kCookieMacAt));
        if (!crypto::equal_ct(mac, k.subspan(kCookieMacAt))) {
            return;
        }
        const std::uint64_t made = (std::uint64_t{rd32(k.data() + 28)} << 32) | rd32(k.data() + 32);
        const auto now_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count());
        const auto life = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(kCookieLife).count());
        if (rd32(k.data()) != my_tag || rd32(k.data() + 20) != my_initial_tsn) {
            return;  // not ours, or a restart of the peer: not taken
        }
        if (now_ms > made + life) {
            std::vector<std::uint8_t> cause;
            put16(cause, kCauseStaleCookie);
            put16(cause, 8);
            put32(cause, static_cast<std::uint32_t>(
                             std::min<std::uint64_t>((now_ms - made - life) * 1000, UINT32_MAX)));
            send_single(rd32(k.data() + 4), make_chunk(kError, 0, cause));
            return;
        }
        if (state != State::Established) {
            InitInfo info;
            info.tag = rd32(k.data() + 4);
            info.tsn = rd32(k.data() + 8);
            info.rwnd = rd32(k.data() + 12);
            info.os = rd16(k.data() + 16);
            info.mis = rd16(k.data() + 18);
            info.forward_tsn = (k[24] & 1) != 0;
            info.reconfig = (k[24] & 2) != 0;
            if (state == State::CookieEchoed && peer_tag == info.tag) {
                // Our INIT ACK's peer is the one we already took.
            } else {
                take_peer(info);
            }
            established();
        } else if (rd32(k.data() + 4) != peer_tag) {
            return;  // a restart of the peer: not taken
        }
        std::array<std::uint8_t, 4> ack{kCookieAck, 0, 0, 4};
        control.push_back({ack.begin(), ack.end()});
    }

    // --- receiving data ---

    std::uint32_t rwnd() const {
        if (events.size() >= config.max_events || rx_bytes >= config.receive_buffer) {
            return 0;
        }
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(config.receive_buffer - rx_bytes, UINT32_MAX));
    }

    void on_data(const Chunk& c) {
        if (state != State::Established || c.body.size() <= 12) {
            return;  // no user data: nothing to take
        }
        const std::uint32_t tsn = rd32(c.body.data());
        const std::uint16_t stream = rd16(c.body.data() + 4);
        const std::uint16_t ssn = rd16(c.body.data() + 6);
        const std::uint32_t ppid = rd32(c.body.data() + 8);
        const auto payload = c.body.subspan(12);
        if (!tsn_before(cum_tsn, tsn)) {
            note_duplicate(tsn);
            return;
        }
        const std::size_t off = tsn - cum_tsn - 1;
        if (off >= kMaxHeldTsns) {
            return;
        }
        if (off < held.size() && held[off].present) {
            note_duplicate(tsn);
            return;
        }
        // Dropped when the window is full (the SACK tells the peer why);
        // chunks held out of order never keep out the next one in order.
        const std::size_t cost = payload.size() + kItemCost;
        if ((off == 0 ? rx_bytes - held_bytes : rx_bytes) + cost > config.receive_buffer) {
            sack_due = true;
            return;
        }
        if (off == 0) {
            if (!held.empty()) {
                held.pop_front();
            }
            ++cum_tsn;
            take(stream, ssn, ppid, c.flags, payload, nullptr);
            deliver_held();
        } else {
            while (held.size() <= off) {
                held.push_back().present = false;
            }
            auto& h = held[off];
            h.payload.assign(payload.begin(), payload.end());
            h.ppid = ppid;
            h.stream = stream;
            h.ssn = ssn;
            h.flags = c.flags;
            h.present = true;
            ++held_count;
            rx_bytes += cost;
            held_bytes += cost;
        }
    }

    void unhold(HeldChunk& h) {
        h.present = false;
        --held_count;
        rx_bytes -= h.payload.size() + kItemCost;
        held_bytes -= h.payload.size() + kItemCost;
    }

    void note_duplicate(std::uint32_t tsn) {
        if (duplicates.size() < kMaxDuplicates) {
            duplicates.push_back(tsn);
        }
        sack_due = true;
    }

    // One chunk in TSN order. Without interleaving, the fragments of one
    // message have consecutive TSNs, so one message is open at a time.
    // `own`, when given, holds the payload and may be taken whole.
    void take(std::uint16_t stream, std::uint16_t ssn, std::uint32_t ppid, std::uint8_t flags,
              std::span<const std::uint8_t> payload, std::vector<std::uint8_t>* own) {
        if (stream >= inbound) {
            std::vector<std::uint8_t> cause;
            put16(cause, kCauseInvalidStream);
            put16(cause, 8);
            put16(cause, stream);
            put16(cause, 0);
            control.push_back(make_chunk(kError, 0, cause));
            return;
        }
        if (flags & kBegin) {
            drop_partial();
            partial_open = true;
            partial_stream = stream;
            partial_ssn = ssn;
            partial_ppid = ppid;
            partial_unordered = (flags & kUnordered) != 0;
            partial_size = 0;
            if ((flags & kEnd) && own != nullptr && payload.size() <= config.max_message) {
                // A whole message in one chunk that we hold: no copy.
                std::vector<std::uint8_t> data = std::move(*own);
                partial_open = false;
                complete(std::move(data));
                return;
            }
            partial.clear();
            if (partial.capacity() == 0) {
                partial.reserve(std::min(std::max(last_message_size, payload.size()), config.max_message));
            }
        } else if (!partial_open || stream != partial_stream || (!partial_unordered && ssn != partial_ssn)) {
            return;  // the rest of a message that was dropped
        }
        partial_size += payload.size();
        if (partial_size <= config.max_message) {
            partial.insert(partial.end(), payload.begin(), payload.end());
            rx_bytes += payload.size();
        } else if (!partial.empty()) {
            rx_bytes -= partial.size();  // counted on, never kept
            partial.clear();
            partial.shrink_to_fit();
        }
        if (flags & kEnd) {
            partial_open = false;
            if (partial_size > config.max_message) {
                // Its length alone goes on: the owner refuses it in its own words.
                complete({}, partial_size);
                return;
            }
            rx_bytes -= partial.size();
            last_message_size = partial.size();
            std::vector<std::uint8_t> data = std::move(partial);
            partial = {};
            complete(std::move(data));
        }
    }

    void drop_partial() {
        if (partial_open && partial_size <= config.max_message) {
            rx_bytes -= partial.size();
        }
        partial.clear();
        partial_open = false;
        partial_size = 0;
    }

    void complete(std::vector<std::uint8_t> data, std::size_t oversized = 0) {
        rx_bytes += data.size() + kItemCost;
        sctp_event::Message m{partial_stream, partial_ppid, std::move(data), oversized};
        if (partial_unordered) {
            push_event(std::move(m));
            return;
        }
        auto& expected = expected_ssn[partial_stream];
        if (partial_ssn == expected) {
            push_event(std::move(m));
            ++expected;
            deliver_waiting(partial_stream);
        } else if (ssn_before(expected, partial_ssn)) {
            waiting.emplace((std::uint32_t{partial_stream} << 16) | partial_ssn, std::move(m));
        } else {
            rx_bytes -= m.data.size() + kItemCost;  // an old one again
        }
    }

    void deliver_waiting(std::uint16_t stream) {
        auto& expected = expected_ssn[stream];
        while (!waiting.empty()) {
            auto it = waiting.find((std::uint32_t{stream} << 16) | expected);
            if (it == waiting.end()) {
                return;
            }
            push_event(std::move(it->second));
            waiting.erase(it);
            ++expected;
        }
    }

    void on_forward_tsn(const Chunk& c) {
        if (state != State::Established || c.body.size() < 4) {
            return;
        }
        const std::uint32_t new_cum = rd32(c.body.data());
        sack_due = true;
        if (!tsn_before(cum_tsn, new_cum)) {
            return;
        }
        const std::uint32_t span_count = new_cum - cum_tsn;
        if (span_count > kMaxHeldTsns * 4) {
            return;  // beyond anything we could have been sent
        }
        // Everything up to the new point counts as received; what is held
        // past it still goes in order. Skipped chunks give their storage
        // back: the slots are reused, their payloads must not be.
        for (std::uint32_t i = 0; i < span_count && !held.empty(); ++i) {
            auto& h = held.front();
            if (h.present) {
                unhold(h);
                std::vector<std::uint8_t>().swap(h.payload);
            }
            held.pop_front();
        }
        cum_tsn = new_cum;
        drop_partial();
        // A sender names each of its streams once at most, so more entries
        // than we have streams are not read. Each costs a lookup, and each
        // message it releases is released once.
        const std::size_t entries = std::min<std::size_t>((c.body.size() - 4) / 4, inbound);
        for (std::size_t k = 0; k < entries; ++k) {
            const std::uint16_t stream = rd16(c.body.data() + 4 + 4 * k);
            const std::uint16_t ssn = rd16(c.body.data() + 6 + 4 * k);
            if (stream < inbound) {
                skip_to(stream, ssn);
            }
        }
        deliver_held();
    }

    // The stream goes on after `ssn`: messages that waited behind the
    // skipped ones come out in order, then those that now follow.
    void skip_to(std::uint16_t stream, std::uint16_t ssn) {
        auto& expected = expected_ssn[stream];
        ++skip_steps;
        if (ssn_before(ssn, expected)) {
            return;  // skipped already
        }
        const std::uint32_t key = std::uint32_t{stream} << 16;
        auto release = [&](std::uint16_t from, std::uint16_t to) {
            auto it = waiting.lower_bound(key | from);
            const auto end = waiting.upper_bound(key | to);
            while (it != end) {
                ++skip_steps;
                push_event(std::move(it->second));
                it = waiting.erase(it);
            }
        };
        // From `expected` to `ssn` in serial order: at most one wrap.
        if (expected <= ssn) {
            release(expected, ssn);
        } else {
            release(expected, 0xffff);
            release(0, ssn);
        }
        expected = static_cast<std::uint16_t>(ssn + 1);
        deliver_waiting(stream);
    }

    // The chunks held out of order that are now next, then a reset that
    // waited for them.
    void deliver_held() {
        while (!held.empty() && held.front().present && !failure) {
            check_deferred_reset();  // before what the peer sent after it
            auto& h = held.front();
            unhold(h);
            ++cum_tsn;
            take(h.stream, h.ssn, h.ppid, h.flags, h.payload, &h.payload);
            std::vector<std::uint8_t>().swap(h.payload);  // a lossy moment's memory is not kept
            held.pop_front();
        }
        check_deferred_reset();
    }

    void add_sack() {
        const std::size_t at = packet.size();
        packet.push_back(kSack);
        packet.push_back(0);
        put16(packet, 0);
        put32(packet, cum_tsn);
        last_rwnd = rwnd();
        put32(packet, last_rwnd);
        put16(packet, 0);
        put16(packet, 0);
        std::size_t budget = room() > 8 ? room() - 8 : 0;
        std::uint16_t gaps = 0;
        if (held_count > 0) {
            std::size_t i = 0;
            while (i < held.size() && budget >= 4) {
                if (!held[i].present) {
                    ++i;
                    continue;
                }
                const std::size_t start = i;
                while (i < held.size() && held[i].present) {
                    ++i;
                }
                put16(packet, static_cast<std::uint16_t>(start + 1));
                put16(packet, static_cast<std::uint16_t>(i));
                ++gaps;
                budget -= 4;
            }
        }
        std::uint16_t dups = 0;
        for (auto d : duplicates) {
            if (budget < 4) {
                break;
            }
            put32(packet, d);
            ++dups;
            budget -= 4;
        }
        set16(packet.data() + at + 2, static_cast<std::uint16_t>(packet.size() - at));
        set16(packet.data() + at + 12, gaps);
        set16(packet.data() + at + 14, dups);
        duplicates.clear();
        sack_due = false;
        sack_timer.reset();
        unacked_packets = 0;
    }

    // --- sending data ---

    std::size_t chunk_cost(const OutChunk& c) const { return c.payload.size() + kItemCost; }

    void on_sack(const Chunk& c) {
        if (state != State::Established || c.body.size() < 12) {
            return;
        }
        const std::uint32_t ack = rd32(c.body.data());
        const std::uint32_t a_rwnd = rd32(c.body.data() + 4);
        const std::uint16_t gaps = rd16(c.body.data() + 8);
        if (12 + std::size_t{gaps} * 4 > c.body.size()) {
            return;
        }
        if (tsn_before(ack, cum_ack) || !tsn_before(ack, next_tsn)) {
            return;  // an old SACK, or one for data never sent
        }
        const std::size_t flight_before = flight;
        std::size_t newly = 0;
        bool cum_moved = false;
        std::optional<std::uint32_t> highest_new;
        while (tsn_before(cum_ack, ack)) {
            ++cum_ack;
            cum_moved = true;
            if (!tsn_before(adv_point, cum_ack)) {
                continue;  // given up on, and gone already
            }
            auto& o = out.front();
            if (o.state == Tx::Flight) {
                flight -= o.payload.size();
            } else if (o.state == Tx::Retransmit) {
                --retransmit_count;
            }
            if (o.state != Tx::Acked && o.state != Tx::Abandoned) {
                newly += o.payload.size();
                highest_new = o.tsn;
                measure(o);
            }
            buffered -= chunk_cost(o);
            o.payload.clear();
            out.pop_front();
            if (next_unsent > 0) {
                --next_unsent;
            }
            adv_point = cum_ack;
        }
        if (!tsn_before(cum_ack, adv_point)) {
            skipped.clear();  // the peer took the last FORWARD-TSN
        }
        // Gap blocks: acked beyond the cumulative point; a chunk once acked
        // and not now is treated as not received. out[i] lies `gone` + i + 1
        // past the cumulative point.
        const std::size_t gone = adv_point - cum_ack;
        std::size_t i = 0;
        std::uint32_t last_end = 0;
        for (std::uint16_t g = 0; g < gaps; ++g) {
            const std::uint16_t start = rd16(c.body.data() + 12 + g * 4);
            const std::uint16_t end = rd16(c.body.data() + 14 + g * 4);
            if (start == 0 || end < start || start <= last_end) {
                break;
            }
            last_end = end;
            for (; i < next_unsent && gone + i + 1 < start; ++i) {
                unack(out[i]);
            }
            for (; i < next_unsent && gone + i + 1 <= end; ++i) {
                auto& o = out[i];
                if (o.state == Tx::Flight || o.state == Tx::Retransmit) {
                    if (o.state == Tx::Flight) {
                        flight -= o.payload.size();
                    } else {
                        --retransmit_count;
                    }
                    o.state = Tx::Acked;
                    newly += o.payload.size();
                    highest_new = o.tsn;
                    measure(o);
                }
            }
        }
        for (; i < next_unsent && last_end > 0; ++i) {
            unack(out[i]);
        }
        errors = 0;  // the peer answers, if only to say its window is shut
        // Fast retransmit: misses below the highest TSN newly acked.
        bool fast = false;
        if (highest_new && gaps > 0) {
            for (std::size_t k = 0; k < next_unsent && tsn_before(out[k].tsn, *highest_new); ++k) {
                auto& o = out[k];
                if (o.state == Tx::Flight && !o.fast_retransmitted && ++o.misses >= 3) {
                    o.misses = 0;
                    o.fast_retransmitted = true;
                    o.state = Tx::Retransmit;
                    flight -= o.payload.size();
                    ++retransmit_count;
                    fast = true;
                }
            }
        }
        if (fast_recovery && !tsn_before(cum_ack, recovery_exit)) {
            fast_recovery = false;
        }
        if (fast && !fast_recovery) {
            ssthresh = std::max<std::size_t>(cwnd / 2, 4 * config.mtu);
            cwnd = ssthresh;
            partial_acked = 0;
            fast_recovery = true;
            recovery_exit = next_tsn - 1;
        } else if (cum_moved && !fast_recovery) {
            if (cwnd <= ssthresh) {
                if (flight_before >= cwnd) {
                    cwnd += std::min<std::size_t>(newly, config.mtu);
                }
            } else {
                partial_acked += newly;
                if (partial_acked >= cwnd && flight_before >= cwnd) {
                    partial_acked -= cwnd;
                    cwnd += config.mtu;
                }
            }
        }
        peer_rwnd = a_rwnd > flight ? a_rwnd - flight : 0;
        drop_abandoned();
        if (flight == 0 && retransmit_count == 0 && !forward_pending()) {
            t3.reset();
            t3_from_send = false;
        } else if (cum_moved) {
            t3 = now + rto;
            t3_from_send = false;
        }
        forward_tsn_due = forward_tsn_due || forward_pending();
        flush_resets();
        transmit(fast);
    }

    void unack(OutChunk& o) {
        if (o.state == Tx::Acked) {
            o.state = Tx::Retransmit;
            ++retransmit_count;
        }
    }

    void measure(const OutChunk& o) {
        if (!timed_tsn || *timed_tsn != o.tsn) {
            return;
        }
        timed_tsn.reset();
        if (o.sends != 1) {
            return;
        }
        const Duration r = now - timed_at;
        if (!have_rtt) {
            srtt = r;
            rttvar = r / 2;
            have_rtt = true;
        } else {
            const Duration diff = srtt > r ? srtt - r : r - srtt;
            rttvar = rttvar * 3 / 4 + diff / 4;
            srtt = srtt * 7 / 8 + r / 8;
        }
        rto = std::clamp<Duration>(srtt + 4 * rttvar, kRtoMin, kRtoMax);
    }

    // Partial reliability: the chunks of a message given up on.
    void abandon(std::size_t index) {
        std::size_t first = index;
        while (first > 0 && !(out[first].flags & kBegin)) {
            --first;
        }
        for (std::size_t k = first; k < out.size(); ++k) {
            auto& o = out[k];
            if (k > first && (o.flags & kBegin)) {
                break;
            }
            if (o.state == Tx::Flight) {
                flight -= o.payload.size();
            } else if (o.state == Tx::Retransmit) {
                --retransmit_count;
            }
            if (o.state != Tx::Abandoned) {
                // Its bytes go now; what its place in the queue costs goes
                // when it leaves the queue.
                buffered -= o.payload.size();
                std::vector<std::uint8_t>().swap(o.payload);
            }
            o.state = Tx::Abandoned;
            if (o.flags & kEnd) {
                break;
            }
        }
        forward_tsn_due = true;
    }

    bool expired(const OutChunk& o) const { return o.expires && now >= *o.expires; }

    bool abandoned_front() const { return !out.empty() && out[0].state == Tx::Abandoned; }
    // Chunks given up on that the peer has not yet been told to skip.
    bool forward_pending() const { return tsn_before(cum_ack, adv_point) || abandoned_front(); }

    // Chunks given up on at the front leave the queue at once; the SSNs the
    // peer must skip are kept per stream, as many as one FORWARD-TSN names.
    void drop_abandoned() {
        const std::size_t most = (config.mtu - kCommonHeader - 8) / 4;
        while (abandoned_front()) {
            auto& o = out.front();
            if (!(o.flags & kUnordered)) {
                auto it = std::find_if(skipped.begin(), skipped.end(),
                                       [&](const auto& s) { return s.first == o.stream; });
                if (it == skipped.end()) {
                    if (skipped.size() == most) {
                        return;  // the rest after the peer took this one
                    }
                    skipped.emplace_back(o.stream, o.ssn);
                } else {
                    it->second = o.ssn;
                }
            }
            if (timed_tsn == o.tsn) {
                timed_tsn.reset();
            }
            buffered -= chunk_cost(o);
            out.pop_front();
            if (next_unsent > 0) {
                --next_unsent;
            }
            ++adv_point;
        }
    }

    void add_forward_tsn() {
        forward_tsn_due = false;
        drop_abandoned();
        if (!peer_forward_tsn || !tsn_before(cum_ack, adv_point)) {
            return;
        }
        const std::size_t len = 8 + 4 * skipped.size();
        if (len > room()) {
            forward_tsn_due = packet.size() > kCommonHeader;  // in a packet of its own, next
            return;
        }
        packet.push_back(kForwardTsn);
        packet.push_back(0);
        put16(packet, static_cast<std::uint16_t>(len));
        put32(packet, adv_point);
        for (auto [stream, ssn] : skipped) {
            put16(packet, stream);
            put16(packet, ssn);
        }
    }

    void add_data(const OutChunk& o) {
        const std::size_t at = packet.size();
        const std::size_t len = kDataHeader + o.payload.size();
        packet.resize(at + padded(len));
        std::uint8_t* d = packet.data() + at;
        d[0] = kData;
        d[1] = o.flags;
        set16(d + 2, static_cast<std::uint16_t>(len));
        set16(d + 4, static_cast<std::uint16_t>(o.tsn >> 16));
        set16(d + 6, static_cast<std::uint16_t>(o.tsn));
        set16(d + 8, o.stream);
        set16(d + 10, o.ssn);
        set16(d + 12, static_cast<std::uint16_t>(o.ppid >> 16));
        set16(d + 14, static_cast<std::uint16_t>(o.ppid));
        std::memcpy(d + kDataHeader, o.payload.data(), o.payload.size());
        std::memset(d + len, 0, padded(len) - len);
    }

    // Sends what the windows allow: the SACK and control chunks first, then
    // retransmissions, then new data, bundled up to the MTU. `fast`: one
    // packet of fast retransmissions goes whatever the congestion window.
    void transmit(bool fast) {
        if (state == State::Dead || state == State::Closed || state == State::CookieWait) {
            control.clear();
            return;
        }
        const bool up = state == State::Established;
        std::size_t next_control = 0;
        for (;;) {
            begin_packet(peer_tag);
            const bool data_ready = up && (retransmit_count > 0 || next_unsent < out.size());
            if (up && (sack_now() || ((sack_due || sack_timer) && data_ready))) {
                add_sack();
            }
            while (next_control < control.size() && control[next_control].size() <= room()) {
                packet.insert(packet.end(), control[next_control].begin(), control[next_control].end());
                ++next_control;
            }
            if (up && forward_tsn_due) {
                add_forward_tsn();
            }
            bool data = false;
            if (up) {
                data = add_retransmissions(fast);
                fast = false;
                data = add_new_data() || data;
            }
            if (packet.size() == kCommonHeader) {
                if (up && forward_tsn_due && forward_pending()) {
                    continue;  // given up on just now: tell the peer
                }
                break;
            }
            if (data && !t3) {
                t3 = now + rto;
                t3_from_send = stale;
            }
            emit();
        }
        control.clear();
    }

    bool add_retransmissions(bool fast) {
        bool data = false;
        for (std::size_t k = 0; k < next_unsent && retransmit_count > 0; ++k) {
            auto& o = out[k];
            if (o.state != Tx::Retransmit) {
                continue;
            }
            if (o.sends > o.max_retransmits || expired(o)) {
                abandon(k);
                continue;
            }
            if (!fast && flight >= cwnd) {
                break;
            }
            if (padded(kDataHeader + o.payload.size()) > room()) {
                break;
            }
            add_data(o);
            o.state = Tx::Flight;
            flight += o.payload.size();
            --retransmit_count;
            ++o.sends;
            if (timed_tsn == o.tsn) {
                timed_tsn.reset();
            }
            data = true;
        }
        return data;
    }

    bool add_new_data() {
        bool data = false;
        while (next_unsent < out.size() && !queue_full()) {
            auto& o = out[next_unsent];
            if (o.state == Tx::Abandoned) {
                ++next_unsent;
                continue;
            }
            if (expired(o)) {
                abandon(next_unsent);
                ++next_unsent;
                continue;
            }
            if (flight >= cwnd || (o.payload.size() > peer_rwnd && flight > 0)) {
                break;
            }
            if (padded(kDataHeader + o.payload.size()) > room()) {
                break;
            }
            add_data(o);
            o.state = Tx::Flight;
            o.sends = 1;
            flight += o.payload.size();
            peer_rwnd -= std::min(peer_rwnd, o.payload.size());
            if (!timed_tsn && !stale) {
                timed_tsn = o.tsn;
                timed_at = now;
            }
            ++next_unsent;
            data = true;
        }
        return data;
    }

    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options) {
        if (failure) {
            return std::unexpected(*failure);
        }
        if (state != State::Established) {
            return std::unexpected(Error{ErrorKind::InvalidState, "associação SCTP fechada"});
        }
        if (stream >= outbound) {
            return std::unexpected(Error{
                ErrorKind::Sctp, fmt::format("fluxo {} acima dos {} negociados", stream, outbound)});
        }
        if (data.empty()) {
            return std::unexpected(Error{ErrorKind::Sctp, "mensagem vazia"});
        }
        const std::size_t chunks = (data.size() + payload_max - 1) / payload_max;
        const std::size_t cost = data.size() + chunks * kItemCost;
        if (buffered + cost > config.send_buffer) {
            return false;
        }
        const std::uint16_t ssn = options.ordered ? next_ssn[stream]++ : 0;
        std::uint32_t max_rtx = std::numeric_limits<std::uint32_t>::max();
        std::optional<Instant> expires;
        if (peer_forward_tsn) {
            if (options.max_retransmits) {
                max_rtx = *options.max_retransmits;
            } else if (options.max_lifetime_ms) {
                expires = now + milliseconds(*options.max_lifetime_ms);
            }
        }
        for (std::size_t at = 0; at < data.size(); at += payload_max) {
            const std::size_t n = std::min(payload_max, data.size() - at);
            auto& o = out.push_back();
            o.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + n));
            o.tsn = next_tsn++;
            o.ppid = ppid;
            o.stream = stream;
            o.ssn = ssn;
            o.flags = static_cast<std::uint8_t>((at == 0 ? kBegin : 0) |
                                                (at + n == data.size() ? kEnd : 0) |
                                                (options.ordered ? 0 : kUnordered));
            o.state = Tx::Unsent;
            o.misses = 0;
            o.fast_retransmitted = false;
            o.sends = 0;
            o.max_retransmits = max_rtx;
            o.expires = expires;
        }
        buffered += cost;
        transmit(false);
        return true;
    }

    // --- timers ---

    std::optional<Instant> earliest() const {
        std::optional<Instant> e;
        for (const auto& t : {t1, t3, sack_timer, reset_timer}) {
            if (t && (!e || *t < *e)) {
                e = t;
            }
        }
        return e;
    }

    void handle_timeout() {
        if (t1 && now >= *t1) {
            if (++t1_count > kMaxInitRetransmits) {
                down();
                return;
            }
            t1_rto = std::min<Duration>(t1_rto * 2, kRtoMax);
            send_single(state == State::CookieWait ? 0 : peer_tag, t1_chunk);
            t1 = now + t1_rto;
        }
        if (t3 && now >= *t3) {
            on_t3();
            if (state == State::Dead) {
                return;
            }
        }
        if (sack_timer && now >= *sack_timer) {
            sack_due = true;
        }
        if (reset_timer && now >= *reset_timer) {
            if (++errors > kMaxRetransmits) {
                down();
                return;
            }
            control.push_back(reset_chunk);
            reset_timer = now + rto;
        }
        transmit(false);
    }

    void on_t3() {
        if (t3_from_send) {
            // Started from a send, whose clock is the last one handed in
            // and may be old: counted from now instead.
            t3_from_send = false;
            t3 = now + rto;
            return;
        }
        if (++errors > kMaxRetransmits) {
            down();
            return;
        }
        rto = std::min<Duration>(rto * 2, kRtoMax);
        ssthresh = std::max<std::size_t>(cwnd / 2, 4 * config.mtu);
        cwnd = config.mtu;
        partial_acked = 0;
        fast_recovery = false;
        for (std::size_t k = 0; k < next_unsent; ++k) {
            auto& o = out[k];
            if (o.state == Tx::Flight) {
                o.state = Tx::Retransmit;
                flight -= o.payload.size();
                ++retransmit_count;
            }
        }
        timed_tsn.reset();
        forward_tsn_due = forward_tsn_due || forward_pending();
        t3 = now + rto;
    }

    // --- stream reset ---

    void reset_stream(std::uint16_t stream) {
        if (state == State::Dead || failure) {
            return;
        }
        auto has = [&](const std::vector<std::uint16_t>& v) {
            return std::find(v.begin(), v.end(), stream) != v.end();
        };
        if (!has(resets_wanted) && !has(resets_in_flight)) {
            resets_wanted.push_back(stream);
        }
        flush_resets();
        transmit(false);
    }

    void flush_resets() {
        if (state != State::Established || resets_wanted.empty() || !resets_in_flight.empty() ||
            !peer_reconfig) {
            return;
        }
        // Data queued before the request has TSNs up to its last one, which
        // the peer delivers before it resets: it need not wait here.
        const std::size_t fit = (config.mtu - kCommonHeader - 4 - 16) / 2;
        const std::size_t n = std::min(fit, resets_wanted.size());
        resets_in_flight.assign(resets_wanted.begin(), resets_wanted.begin() + static_cast<std::ptrdiff_t>(n));
        resets_wanted.erase(resets_wanted.begin(), resets_wanted.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<std::uint8_t> param;
        put16(param, kParamOutgoingReset);
        put16(param, static_cast<std::uint16_t>(16 + 2 * n));
        put32(param, reset_seq);
        put32(param, peer_reset_seq - 1);
        put32(param, next_tsn - 1);
        for (auto s : resets_in_flight) {
            put16(param, s);
            if (s < outbound) {
                next_ssn[s] = 0;
            }
        }
        reset_chunk = make_chunk(kReconfig, 0, param);
        control.push_back(reset_chunk);
        reset_timer = now + rto;
    }

    void respond(std::uint32_t seq, std::uint32_t result) {
        std::vector<std::uint8_t> param;
        put16(param, kParamReconfigResponse);
        put16(param, 12);
        put32(param, seq);
        put32(param, result);
        control.push_back(make_chunk(kReconfig, 0, param));
    }

    void perform_incoming_reset(std::vector<std::uint16_t> streams) {
        if (streams.empty()) {
            std::fill(expected_ssn.begin(), expected_ssn.end(), 0);
        }
        for (auto s : streams) {
            if (s < inbound) {
                expected_ssn[s] = 0;
            }
        }
        push_event(sctp_event::IncomingReset{std::move(streams)});
    }

    void check_deferred_reset() {
        if (deferred && !tsn_before(cum_tsn, deferred->last_tsn)) {
            auto d = std::move(*deferred);
            deferred.reset();
            perform_incoming_reset(std::move(d.streams));
            peer_last_result = kResultPerformed;
            respond(d.seq, kResultPerformed);
        }
    }

    void on_reconfig(const Chunk& c) {
        if (state != State::Established) {
            return;
        }
        std::size_t at = 0;
        while (at + 4 <= c.body.size()) {
            const std::uint16_t type = rd16(c.body.data() + at);
            const std::uint16_t len = rd16(c.body.data() + at + 2);
            if (len < 8 || at + len > c.body.size()) {
                return;
            }
            const std::uint8_t* v = c.body.data() + at + 4;
            const std::uint32_t seq = rd32(v);
            if (type == kParamOutgoingReset && len >= 16) {
                if (seq == peer_reset_seq) {
                    ++peer_reset_seq;
                    std::vector<std::uint16_t> streams;
                    for (std::size_t k = 16; k + 2 <= len; k += 2) {
                        streams.push_back(rd16(c.body.data() + at + k));
                    }
                    const std::uint32_t last = rd32(v + 8);
                    if (deferred) {
                        respond(seq, kResultInProgress);  // one at a time
                        peer_last_result = kResultInProgress;
                    } else {
                        deferred = Deferred{seq, last, std::move(streams)};
                        check_deferred_reset();
                    }
                } else if (seq == peer_reset_seq - 1 && !(deferred && deferred->seq == seq)) {
                    respond(seq, peer_last_result);
                }
            } else if (type == kParamReconfigResponse && len >= 12) {
                const std::uint32_t result = rd32(v + 4);
                if (seq == reset_seq && !resets_in_flight.empty()) {
                    if (result == kResultInProgress) {
                        reset_timer = now + rto;  // asked again then
                    } else {
                        ++reset_seq;
                        reset_timer.reset();
                        std::vector<std::uint16_t> done;
                        done.swap(resets_in_flight);
                        if (result == kResultPerformed || result == kResultNothingToDo) {
                            push_event(sctp_event::OutgoingReset{std::move(done)});
                        }
                        flush_resets();
                    }
                }
            } else if (seq == peer_reset_seq) {
                // Other requests (incoming reset, SSN/TSN reset, adding
                // streams) are not offered by data channels.
                ++peer_reset_seq;
                peer_last_result = kResultDenied;
                respond(seq, kResultDenied);
            }
            at += padded(len);
        }
    }

    // --- the owner's side ---

    std::optional<SctpEvent> poll_event() {
        if (events.empty()) {
            return std::nullopt;
        }
        auto e = std::move(events.front());
        events.pop_front();
        if (!backlog.empty()) {
            events.push_back(std::move(backlog.front()));
            backlog.pop_front();
        }
        if (auto* m = std::get_if<sctp_event::Message>(&e)) {
            rx_bytes -= m->data.size() + kItemCost;
            // Tell the peer when the window opened well beyond what it knows.
            const std::uint32_t w = rwnd();
            if (state == State::Established && w > last_rwnd &&
                (w - last_rwnd >= config.receive_buffer / 4 || last_rwnd < 2 * config.mtu)) {
                sack_due = true;
                transmit(false);
            }
        }
        return e;
    }

    void close() {
        if (state == State::Dead) {
            return;
        }
        in_call = false;  // left in the queue
        if (state == State::Established || state == State::CookieEchoed ||
            state == State::ShutdownAckSent) {
            abort_now(peer_tag, 0);
        } else if (state == State::CookieWait) {
            abort_now(my_tag, kTagReflected);
        }
        state = State::Dead;
        clear_timers();
    }

    bool stale = false;  // the call brought no clock: `now` is the last one
};

namespace {

// Marks one of the association's own calls: packets go straight out.
class Call {
  public:
    Call(SctpAssociation::Impl& a, std::optional<Instant> now) : a_(a) {
        a_.in_call = true;
        a_.stale = !now;
        if (now && *now > a_.now) {
            a_.now = *now;
        }
    }
    ~Call() {
        a_.in_call = false;
        a_.stale = false;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    SctpAssociation::Impl& a_;
};

}  // namespace

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpAssociation::~SctpAssociation() = default;

std::expected<std::unique_ptr<SctpAssociation>, Error> SctpAssociation::create(SctpConfig config) {
    // The window is advertised in 32 bits and counted in int-sized steps.
    constexpr auto kMaxBuffer = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (config.send_buffer > kMaxBuffer || config.receive_buffer > kMaxBuffer) {
        return std::unexpected(
            Error{ErrorKind::Sctp, fmt::format("buffers: tamanho acima de {} bytes", kMaxBuffer)});
    }
    if (config.mtu < 256 || config.mtu > 65535) {
        return std::unexpected(Error{ErrorKind::Sctp, fmt::format("mtu: {} fora de 256 a 65535", config.mtu)});
    }
    if (config.streams == 0) {
        return std::unexpected(Error{ErrorKind::Sctp, "fluxos: nenhum"});
    }
    auto impl = std::make_unique<Impl>(config);
    auto& a = *impl;
    if (!crypto::random_bytes(a.cookie_key)) {
        return std::unexpected(Error{ErrorKind::Crypto, "sem números aleatórios"});
    }
    a.my_tag = random32();
    a.my_initial_tsn = random32();
    a.next_tsn = a.my_initial_tsn;
    a.cum_ack = a.my_initial_tsn - 1;
    a.adv_point = a.cum_ack;
    a.reset_seq = a.my_initial_tsn;
    a.payload_max = (config.mtu - kCommonHeader - kDataHeader) & ~std::size_t{3};
    a.cwnd = std::min<std::size_t>(4 * config.mtu, std::max<std::size_t>(2 * config.mtu, 4380));
    a.packet.reserve(config.mtu);
    return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(impl)));
}

void SctpAssociation::set_output(std::function<void(std::span<const std::uint8_t>)> output) {
    impl_->output = std::move(output);
}

std::expected<void, Error> SctpAssociation::connect(Instant now) {
    Call call(*impl_, now);
    if (impl_->failure) {
        return std::unexpected(*impl_->failure);
    }
    return impl_->connect();
}

std::expected<void, Error> SctpAssociation::handle_packet(std::span<const std::uint8_t> packet,
                                                          Instant now) {
    auto& a = *impl_;
    if (a.failure) {
        return std::unexpected(*a.failure);
    }
    if (a.state == State::Dead) {
        return {};
    }
    Call call(a, now);
    return a.handle_packet(packet);
}

std::expected<void, Error> SctpAssociation::handle_timeout(Instant now) {
    auto& a = *impl_;
    if (a.failure) {
        return std::unexpected(*a.failure);
    }
    if (a.state == State::Dead) {
        return {};
    }
    auto due = a.earliest();
    if (!due || now < *due) {
        if (now > a.now) {
            a.now = now;
        }
        return {};
    }
    Call call(a, now);
    a.handle_timeout();
    return {};
}

void SctpAssociation::hold_acks(bool held) {
    auto& a = *impl_;
    a.acks_held = held;
    if (held || a.failure || a.state == State::Dead || !a.sack_due) {
        return;
    }
    Call call(a, std::nullopt);
    a.transmit(false);
}

std::optional<Instant> SctpAssociation::timeout() const {
    if (impl_->state == State::Dead || impl_->failure) {
        return std::nullopt;
    }
    return impl_->earliest();
}

std::optional<std::vector<std::uint8_t>> SctpAssociation::poll_transmit() {
    auto& q = impl_->transmits;
    if (q.empty()) {
        return std::nullopt;
    }
    auto d = std::move(q.front());
    q.pop_front();
    return d;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
    Call call(*impl_, std::nullopt);
    return impl_->poll_event();
}

std::expected<bool, Error> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                                 std::span<const std::uint8_t> data,
                                                 const SctpSendOptions& options) {
    Call call(*impl_, std::nullopt);
    return impl_->send(stream, ppid, data, options);
}

void SctpAssociation::reset_stream(std::uint16_t stream) {
    Call call(*impl_, std::nullopt);
    impl_->reset_stream(stream);
}

void SctpAssociation::close() {
    impl_->close();
}

bool SctpAssociation::is_up() const {
    return impl_->state == State::Established;
}

std::size_t SctpAssociation::pending_events() const {
    return impl_->events.size();
}

SctpUsage SctpAssociation::usage() const {
    const auto& a = *impl_;
    SctpUsage m;
    m.skip_steps = a.skip_steps;
    m.send_chunks = a.out.size();
    a.out.each_slot([&](const OutChunk& o) { m.send_bytes += o.payload.capacity(); });
    a.held.each_slot([&](const HeldChunk& h) { m.held_bytes += h.payload.capacity(); });
    return m;
}

}  // namespace zel::rtc
