// The SCTP association: its state, the handshake and shutdown, the packets
// read and written, and the owner's calls; sending, receiving, stream reset
// and timers are its components.

#include "zel/rtc/sctp.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <limits>
#include <optional>

#include "crypto.hpp"
#include "sctp_chunks.hpp"
#include "sctp_events.hpp"
#include "sctp_reassembly.hpp"
#include "sctp_receiver.hpp"
#include "sctp_sender.hpp"
#include "sctp_stream_reset.hpp"
#include "sctp_timers.hpp"

namespace zel::rtc {

using namespace detail;
using base::load_be16;
using base::load_be32;

namespace {

// on_cookie_echo adds this to the time stamped in the cookie; a cookie exactly 60000 ms old is
// still taken, one of 60001 ms is stale.
constexpr Duration kCookieLife = std::chrono::seconds(60);
// Packets left in the transmit queue before new data waits in the send
// buffer instead (copied once, not twice); SACKs and control still go.
constexpr std::size_t kMaxQueuedPackets = 64;

// A tag or TSN that is never 0; nothing when the generator fails (a failed
// draw would otherwise read as 0 for ever).
std::optional<std::uint32_t> random32() {
    std::array<std::uint8_t, 4> b{};
    while (crypto::random_bytes(b)) {
        const std::uint32_t v = load_be32(b);
        if (v != 0) {
            return v;
        }
    }
    return std::nullopt;
}

// Counted from the epoch of Instant's own clock. The cookie carries this value out and back to the
// same association, so the peer never has to interpret it.
std::uint64_t millis(Instant t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The connecting side goes Closed, CookieWait, CookieEchoed, Established; a side that only answers
// goes from Closed straight to Established on a valid COOKIE ECHO. ShutdownAckSent follows a
// SHUTDOWN received while Established: Down is already reported, and only the end of the shutdown
// exchange is awaited.
enum class State { Closed, CookieWait, CookieEchoed, Established, ShutdownAckSent, Dead };

}  // namespace

struct SctpAssociation::Impl {
    // Members are built in declaration order, not in the order of this list. config comes first
    // because the others read it, and events, control and now are declared before the components
    // that keep using them.
    explicit Impl(SctpConfig c)
        : config(c),
          events(config.max_events),
          packet(config.local_port, config.remote_port, config.mtu),
          sender(config),
          reassembly(config, events),
          resets(config, events, control, reassembly, sender, now),
          receiver(config, events, control, reassembly, resets) {}

    SctpConfig config;
    State state = State::Closed;
    std::function<void(std::span<const std::uint8_t>)> output;
    // Packets waiting for poll_transmit, oldest first. It outlives the association's end, so a
    // last ABORT or SHUTDOWN COMPLETE can still be fetched after the state is Dead.
    std::deque<std::vector<std::uint8_t>> transmits;
    EventQueue events;
    ControlChunks control;  // chunks for the next packet
    bool in_call = false;
    bool stale = false;  // the call brought no clock: `now` is the last one
    // Never moves back: Call and the early return of handle_timeout only store a later time.
    Instant now{};

    std::array<std::uint8_t, 32> cookie_key{};
    std::uint32_t my_tag = 0;
    // 0 until take_peer has run; tag_ok relies on that to refuse reflected tags before a peer is
    // known.
    std::uint32_t peer_tag = 0;
    std::uint32_t my_initial_tsn = 0;
    // Timeouts in a row, of data or of a stream reset; a SACK clears them.
    int errors = 0;

    PacketWriter packet;
    // Keeps the handshake chunk in flight, first the INIT and then the COOKIE ECHO, so that
    // handle_timeout can send the same bytes again.
    InitTimer t1;
    SctpSender sender;
    SctpReassembly reassembly;
    SctpStreamReset resets;
    SctpReceiver receiver;

    // --- output ---

    bool queue_full() const {
        // The limit applies only when packets would pile up. Inside a call with an output set they
        // are meant to leave at once, so new data need not wait.
        return !(in_call && output) && transmits.size() >= kMaxQueuedPackets;
    }
    // Output is used directly only while the queue is empty, otherwise a new packet would overtake
    // older ones. Queued packets are copied because the one writer is reused for the next packet.
    void emit() {
        const auto p = packet.seal();
        if (in_call && output && transmits.empty()) {
            output(p);
        } else {
            transmits.emplace_back(p.begin(), p.end());
        }
    }
    // Starts the shared packet writer afresh, so it must not be called while transmit is between
    // begin and emit. The padding is added after the chunk and is not counted in its length field.
    void send_single(std::uint32_t tag, std::span<const std::uint8_t> chunk) {
        packet.begin(tag);
        packet.append(chunk);
        pad4(packet.bytes());
        emit();
    }
    void send_bare(std::uint32_t tag, std::uint8_t type, std::uint8_t flags) {
        // A chunk with no body: the last two bytes are its length, 4, which counts the header
        // itself.
        const std::array<std::uint8_t, 4> chunk{type, flags, 0, 4};
        send_single(tag, chunk);
    }

    // --- life ---

    void down(bool by_peer = false) {
        if (state == State::Dead) {
            return;
        }
        state = State::Dead;
        events.push(sctp_event::Down{by_peer});
        clear_timers();
    }
    // Needed even though timeout() ignores a Dead association: after a SHUTDOWN the state moves on
    // to ShutdownAckSent, where a timer left running would still be reported and would fire.
    void clear_timers() {
        t1.cancel();
        sender.stop_timer();
        receiver.stop_timer();
        resets.stop_timer();
    }
    // Stream resets asked for during the handshake were held back, and flush_resets passes them on
    // only in this state, so the state has to change before that call.
    void established() {
        state = State::Established;
        t1.stop();
        events.push(sctp_event::Up{});
        flush_resets();
    }
    void flush_resets() {
        if (state == State::Established) {
            resets.flush(now, stale);
        }
    }
    // Each direction gets the smaller of what one side offers and the other accepts: with
    // config.streams at 1024 and info.mis at 100, we send on 100 streams. Has to run before
    // established(), since it starts the sender, reassembly, resets and receiver with the peer's
    // values.
    void take_peer(const InitInfo& info) {
        peer_tag = info.tag;
        sender.start(std::min(config.streams, info.mis), info.forward_tsn, info.rwnd);
        reassembly.start(std::min(config.streams, info.os));
        resets.start(info.tsn, info.reconfig);
        receiver.start(info.tsn);
    }
    InitFields us() const {
        return {my_tag, static_cast<std::uint32_t>(config.receive_buffer), config.streams,
                my_initial_tsn};
    }

    void connect() {
        if (state != State::Closed) {
            return;
        }
        std::vector<std::uint8_t> init;
        write_init(init, kInit, us());
        finish_chunk(init);
        t1.start(std::move(init), now);
        // The tag is 0 because the peer's tag is not known yet; tag_ok demands the same of an INIT
        // coming in. The chunk is read back from t1, which now owns it.
        send_single(0, t1.chunk());
        state = State::CookieWait;
    }

    // --- input ---

    // Whether the packet's verification tag lets it in.
    bool tag_ok(std::span<const std::uint8_t> p) const {
        // The first chunk alone decides which tag the packet must carry. The caller has already
        // checked that this chunk's header is present. A reflected ABORT or SHUTDOWN COMPLETE
        // carries the tag its sender expects from us, which is peer_tag, instead of ours.
        const std::uint32_t tag = load_be32(p, 4);
        const std::uint8_t first = p[kCommonHeader];
        const std::uint8_t first_flags = p[kCommonHeader + 1];
        if (first == kInit) {
            return tag == 0;
        }
        if ((first == kAbort || first == kShutdownComplete) && (first_flags & kTagReflected)) {
            return peer_tag != 0 && tag == peer_tag;
        }
        return tag == my_tag;
    }

    void handle_packet(std::span<const std::uint8_t> p) {
        // No checksum check: every packet arrived in an authenticated DTLS
        // record, which already proves it intact.
        if (p.size() < kCommonHeader + 4) {
            return;
        }
        // The ports are mirrored: the packet's source port, at offset 0, must be our remote port,
        // and its destination our local one.
        if (load_be16(p, 0) != config.remote_port || load_be16(p, 2) != config.local_port ||
            !tag_ok(p)) {
            return;
        }
        bool data_seen = false;
        std::size_t at = kCommonHeader;
        while (at + 4 <= p.size()) {
            // The length counts the four header bytes but not the padding. A chunk at 12 with
            // length 17 has a 13-byte body and the next one starts at 32. A value under 4 would
            // make the body length wrap around. Missing padding after the last chunk is harmless:
            // the position passes the end and the loop stops.
            const std::uint16_t len = load_be16(p, at + 2);
            if (len < 4 || at + len > p.size()) {
                break;  // malformed: the rest is not read
            }
            Chunk c{p[at], p[at + 1], p.subspan(at + 4, len - 4u), p.subspan(at, len)};
            at += padded(len);
            if ((c.type == kInit || c.type == kInitAck || c.type == kShutdownComplete) &&
                (c.whole.data() != p.data() + kCommonHeader || at < p.size())) {
                return;  // these travel alone
            }
            data_seen = data_seen || c.type == kData;
            const Next next = on_chunk(c);
            if (next == Next::Return) {
                return;
            }
            if (next == Next::Stop || state == State::Dead) {
                break;
            }
        }
        // Told once per packet, after all its chunks, while on_data runs once per DATA chunk. It
        // comes before transmit so that a SACK it makes due leaves with the replies gathered in
        // control.
        if (data_seen && state == State::Established) {
            receiver.packet_done(now);
        }
        transmit(false);
    }

    // After a chunk: read on, stop reading (and still answer), or leave the
    // packet at once.
    enum class Next { Read, Stop, Return };

    Next on_chunk(const Chunk& c) {
        // Read anew for every chunk: DATA bundled behind a COOKIE ECHO that completes the
        // handshake is accepted, while DATA placed before it is dropped.
        const bool up = state == State::Established;
        switch (c.type) {
            case kData:
                if (up) {
                    receiver.on_data(c);
                }
                return Next::Read;
            case kInit:
                on_init(c);
                return Next::Read;
            case kInitAck:
                on_init_ack(c);
                return Next::Read;
            case kSack:
                if (up) {
                    on_sack(c);
                }
                return Next::Read;
            case kHeartbeat:
                // The reply is as long as the request, so the request's size tells whether it
                // fits. An oversized reply would stall the chunks queued behind it in transmit,
                // which appends control chunks strictly in order.
                if (up && c.whole.size() + kCommonHeader <= config.mtu) {
                    control.push_back(make_chunk(kHeartbeatAck, 0, c.body));
                }
                return Next::Read;
            case kHeartbeatAck:
            case kError:
                return Next::Read;
            case kCookieEcho:
                on_cookie_echo(c);
                return Next::Read;
            case kCookieAck:
                // A repeated COOKIE ACK finds the state already Established and is ignored, so Up
                // is not pushed twice.
                if (state == State::CookieEchoed) {
                    established();
                }
                return Next::Read;
            case kForwardTsn:
                if (up) {
                    receiver.on_forward_tsn(c.body);
                }
                return Next::Read;
            case kReconfig:
                if (up) {
                    resets.on_reconfig(c.body, receiver.cum_tsn(), now);
                }
                return Next::Read;
            default:
                return on_ending_chunk(c);
        }
    }

    // ABORT and the shutdown chunks end the packet; an unknown chunk may.
    Next on_ending_chunk(const Chunk& c) {
        switch (c.type) {
            case kAbort:
                down(true);
                return Next::Return;
            case kShutdown:
                if (state == State::Established || state == State::ShutdownAckSent) {
                    // A repeated SHUTDOWN gets its acknowledgement again, in case the first was
                    // lost, but no second Down event. down() leaves the state Dead, in which
                    // packets are no longer read, so it is overwritten to keep listening for the
                    // SHUTDOWN COMPLETE.
                    send_bare(peer_tag, kShutdownAck, 0);
                    if (state == State::Established) {
                        down(true);
                        state = State::ShutdownAckSent;
                    }
                }
                return Next::Return;
            case kShutdownAck:
                // The incoming packet carried my_tag, so reflecting it gives an answer the peer
                // can match even when peer_tag was never learned.
                send_bare(my_tag, kShutdownComplete, kTagReflected);
                down(true);
                return Next::Return;
            case kShutdownComplete:
                if (state == State::ShutdownAckSent) {
                    state = State::Dead;
                }
                return Next::Return;
            default:
                // Unknown: the upper two bits say whether to go on and
                // whether to report it.
                if ((c.type & 0x40) && state == State::Established &&
                    c.whole.size() + 8 + kCommonHeader <= config.mtu) {
                    control.push_back(unrecognized_chunk_error(c.whole));
                }
                // With the top bit clear the rest of the packet is skipped, yet handle_packet
                // still transmits. Type 0xC1 is reported and reading goes on; 0x41 is reported and
                // ends it. The extra 8 bytes in the size check are the ERROR chunk's header and
                // its cause header: an MTU of 1200 leaves 1180 for the unknown chunk.
                return (c.type & 0x80) == 0 ? Next::Stop : Next::Read;
        }
    }

    void on_init(const Chunk& c) {
        // Nothing about the peer is stored here: its values travel in the cookie and come back
        // with the COOKIE ECHO, so repeated INITs change no state.
        auto info = read_init(c.body);
        if (!info || state == State::ShutdownAckSent || state == State::Dead) {
            return;
        }
        // In every state the answer carries our own tag and initial TSN, as
        // in our INIT: a collision settles on the cookies (simultaneous open).
        std::vector<std::uint8_t> ack;
        write_init(ack, kInitAck, us());
        base::append_be16(ack, kParamStateCookie);
        base::append_be16(ack, static_cast<std::uint16_t>(4 + kCookieSize));
        append_cookie(ack, cookie_key, CookieFields{my_tag, my_initial_tsn, *info, millis(now)});
        if (!info->unrecognized.empty()) {
            base::append_be16(ack, kParamUnrecognized);
            base::append_be16(ack, static_cast<std::uint16_t>(4 + info->unrecognized.size()));
            ack.insert(ack.end(), info->unrecognized.begin(), info->unrecognized.end());
        }
        finish_chunk(ack);
        if (ack.size() + kCommonHeader > config.mtu) {
            return;  // a report too long to carry: no answer
        }
        // Addressed with the tag from this INIT, as peer_tag may still be 0.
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
        // Has to come before the send, which needs peer_tag. Restarting t1 replaces the INIT with
        // the COOKIE ECHO as the chunk to repeat. The CookieWait check above keeps a duplicate
        // INIT ACK from restarting the components.
        take_peer(*info);
        t1.start(make_chunk(kCookieEcho, 0, info->cookie), now);
        send_single(peer_tag, t1.chunk());
        state = State::CookieEchoed;
    }

    void on_cookie_echo(const Chunk& c) {
        if (state == State::Dead || state == State::ShutdownAckSent) {
            return;
        }
        const auto cookie = read_cookie(c.body, cookie_key);
        if (!cookie) {
            return;
        }
        if (cookie->my_tag != my_tag || cookie->my_initial_tsn != my_initial_tsn) {
            return;  // not ours, or a restart of the peer: not taken
        }
        const std::uint64_t now_ms = millis(now);
        const auto life = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kCookieLife).count());
        // For a cookie made at 1000 ms and returned at 61500 ms, the excess is 500 ms and the
        // error reports 500000 microseconds, capped at what 32 bits can hold.
        if (now_ms > cookie->made_ms + life) {
            const auto stale_us =
                std::min<std::uint64_t>((now_ms - cookie->made_ms - life) * 1000, UINT32_MAX);
            send_single(cookie->peer.tag, stale_cookie_error(static_cast<std::uint32_t>(stale_us)));
            return;
        }
        // If our own INIT ACK already supplied this peer, take_peer is not run again, which would
        // restart the components a second time. From Closed, CookieWait or with another tag, the
        // cookie is the source of the peer's values.
        if (state != State::Established) {
            if (state == State::CookieEchoed && peer_tag == cookie->peer.tag) {
                // Our INIT ACK's peer is the one we already took.
            } else {
                take_peer(cookie->peer);
            }
            established();
        } else if (cookie->peer.tag != peer_tag) {
            return;  // a restart of the peer: not taken
        }
        // Also reached by a repeated COOKIE ECHO from the same peer when already Established: our
        // earlier COOKIE ACK may have been lost, and the peer repeats until it sees one.
        control.push_back({kCookieAck, 0, 0, 4});
    }

    void on_sack(const Chunk& c) {
        // An empty result means the SACK was not taken: the error count stays and nothing is sent.
        // Otherwise the value says whether fast retransmissions are due.
        const auto fast = sender.on_sack(c.body, now);
        if (!fast) {
            return;
        }
        errors = 0;  // the peer answers, if only to say its window is shut
        flush_resets();
        transmit(*fast);
    }

    // --- output ---

    // Sends what the windows allow: the SACK and control chunks first, then
    // retransmissions, then new data, bundled up to the MTU. `fast`: one
    // packet of fast retransmissions goes whatever the congestion window.
    void transmit(bool fast) {
        // In CookieWait and Closed there is no peer tag to send with, so pending control chunks
        // are dropped. CookieEchoed passes, but only with control chunks, since everything else
        // requires up.
        if (state == State::Dead || state == State::Closed || state == State::CookieWait) {
            control.clear();
            return;
        }
        const bool up = state == State::Established;
        std::size_t next_control = 0;
        for (;;) {
            packet.begin(peer_tag);
            const bool data_ready = up && sender.data_ready();
            // A SACK that is due goes by itself; one merely wanted waits until data is ready and
            // shares its packet.
            if (up && (receiver.sack_now() || (receiver.sack_wanted() && data_ready))) {
                receiver.add_sack(packet);
            }
            while (next_control < control.size() && control[next_control].size() <= packet.room()) {
                packet.append(control[next_control]);
                ++next_control;
            }
            if (up && sender.forward_tsn_due()) {
                sender.add_forward_tsn(packet);
            }
            bool data = false;
            if (up) {
                data = sender.add_retransmissions(packet, fast, now);
                fast = false;
                // add_new_data stands on the left of || so that it runs even when retransmissions
                // were added; the other way round, new data would not fill the room left. fast is
                // cleared above, which limits it to the first packet.
                data = sender.add_new_data(packet, queue_full(), now, stale) || data;
            }
            if (packet.empty()) {
                // Adding data can abandon chunks after the FORWARD TSN check of this pass was
                // already made. Another pass then picks the notice up instead of ending with an
                // empty packet.
                if (up && sender.forward_tsn_due() && sender.forward_pending()) {
                    continue;  // given up on just now: tell the peer
                }
                break;
            }
            if (data) {
                sender.data_sent(now, stale);
            }
            emit();
        }
        control.clear();
    }

    // --- timers ---

    std::optional<Instant> earliest() const {
        return earliest_of(
            {t1.at(), sender.t3(), sender.probe(), receiver.sack_timer(), resets.timer()});
    }

    void handle_timeout() {
        // Several timers may be due in one call. Each is handled in turn, and they share the
        // single transmit at the end, unless a limit is exceeded and the association goes down.
        if (t1.at() && now >= *t1.at()) {
            if (!t1.expire(now)) {
                down();
                return;
            }
            send_single(state == State::CookieWait ? 0 : peer_tag, t1.chunk());
        }
        if (sender.t3() && now >= *sender.t3()) {
            on_t3();
            if (state == State::Dead) {
                return;
            }
        }
        // A probe goes as a fast retransmission does, whatever the window.
        const bool probe = sender.probe() && now >= *sender.probe() && sender.on_probe(now);
        if (receiver.sack_timer() && now >= *receiver.sack_timer()) {
            receiver.request_sack();
        }
        // A true result from restart_stale_timer means the timer was only started again, so the
        // expiry neither counts as an error nor resends. The count is shared with on_t3.
        if (resets.timer() && now >= *resets.timer() && !resets.restart_stale_timer(now)) {
            if (++errors > kMaxRetransmits) {
                down();
                return;
            }
            resets.resend(now);
        }
        transmit(probe);
    }

    void on_t3() {
        if (sender.restart_stale_t3(now)) {
            return;
        }
        if (++errors > kMaxRetransmits) {
            down();
            return;
        }
        sender.on_t3(now);
    }

    // --- the owner's side ---

    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options) {
        if (state != State::Established) {
            return std::unexpected(Error{ErrorKind::InvalidState, "associação SCTP fechada"});
        }
        // False means the message was not queued: the stream is not marked as used, nothing is
        // sent, and the caller gets the result unchanged.
        auto queued = sender.enqueue(stream, ppid, data, options, now);
        if (queued && *queued) {
            resets.note_sent(stream);
            transmit(false);
        }
        return queued;
    }

    void reset_stream(std::uint16_t stream) {
        if (state == State::Dead) {
            return;
        }
        // Before Established the request is only recorded; established() flushes it later.
        resets.request(stream);
        flush_resets();
        transmit(false);
    }

    std::optional<SctpEvent> poll_event() {
        // Receive space is given back when the owner takes a message, not when it arrives, so an
        // owner that stops polling lets the window close.
        auto e = events.pop();
        if (!e) {
            return e;
        }
        if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
            // Tell the peer when the window opened well beyond what it knows.
            if (receiver.release(*m) && state == State::Established) {
                receiver.request_sack();
                transmit(false);
            }
        }
        return e;
    }

    void close() {
        if (state == State::Dead) {
            return;
        }
        // Even if close() is called from inside the output callback, the ABORT goes to the queue
        // for poll_transmit. No Down event is pushed, because the owner asked for this.
        in_call = false;  // left in the queue
        if (state == State::Established || state == State::CookieEchoed ||
            state == State::ShutdownAckSent) {
            send_bare(peer_tag, kAbort, 0);
        } else if (state == State::CookieWait) {
            // No peer tag is known yet, so the ABORT reflects our own tag, which the peer learned
            // from our INIT.
            send_bare(my_tag, kAbort, kTagReflected);
        }
        state = State::Dead;
        clear_timers();
    }
};

namespace {

// Marks one of the association's own calls: packets go straight out.
class Call {
  public:
    // Without a time the last one stays in use and stale is set; an earlier time is ignored. Calls
    // must not nest, as the inner one's end would clear in_call for the outer.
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
        return std::unexpected(
            Error{ErrorKind::Sctp, fmt::format("mtu: {} fora de 256 a 65535", config.mtu)});
    }
    if (config.rto_min <= Duration::zero() || config.rto_initial < config.rto_min ||
        config.rto_max < config.rto_min) {
        return std::unexpected(Error{ErrorKind::Sctp, "rto: limites inválidos"});
    }
    if (config.streams == 0) {
        return std::unexpected(Error{ErrorKind::Sctp, "fluxos: nenhum"});
    }
    auto impl = std::make_unique<Impl>(config);
    auto& a = *impl;
    // The key and both numbers are drawn before the object is handed out, so a failing generator
    // gives an error and no association.
    if (!crypto::random_bytes(a.cookie_key)) {
        return std::unexpected(random_source_error());
    }
    const auto tag = random32();
    const auto tsn = random32();
    if (!tag || !tsn) {
        return std::unexpected(random_source_error());
    }
    a.my_tag = *tag;
    a.my_initial_tsn = *tsn;
    a.sender.init(a.my_initial_tsn);
    a.resets.init(a.my_initial_tsn);
    return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(impl)));
}

// Without an output, packets wait in the queue. If some are already waiting, later ones join them
// until poll_transmit has emptied it.
void SctpAssociation::set_output(std::function<void(std::span<const std::uint8_t>)> output) {
    impl_->output = std::move(output);
}

std::expected<void, Error> SctpAssociation::connect(Instant now) {
    Call call(*impl_, now);
    impl_->connect();
    return {};
}

std::expected<void, Error> SctpAssociation::handle_packet(std::span<const std::uint8_t> packet,
                                                          Instant now) {
    auto& a = *impl_;
    if (a.state == State::Dead) {
        return {};
    }
    Call call(a, now);
    a.handle_packet(packet);
    return {};
}

std::expected<void, Error> SctpAssociation::handle_timeout(Instant now) {
    auto& a = *impl_;
    if (a.state == State::Dead) {
        return {};
    }
    auto due = a.earliest();
    // Called too early, it still advances the clock, which later calls without a time rely on.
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

void SctpAssociation::set_round_trip(Duration rtt) {
    impl_->sender.seed_round_trip(rtt);
}

void SctpAssociation::hold_acks(bool held) {
    auto& a = *impl_;
    a.receiver.hold_acks(held);
    // On release, a SACK that became due while held goes out at once.
    if (held || a.state == State::Dead || !a.receiver.sack_due()) {
        return;
    }
    Call call(a, std::nullopt);
    a.transmit(false);
}

std::optional<Instant> SctpAssociation::timeout() const {
    if (impl_->state == State::Dead) {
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
    // Marked as a call because taking a message may send a window update.
    Call call(*impl_, std::nullopt);
    return impl_->poll_event();
}

std::expected<bool, Error> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                                 std::span<const std::uint8_t> data,
                                                 const SctpSendOptions& options,
                                                 std::optional<Instant> now) {
    Call call(*impl_, now);
    return impl_->send(stream, ppid, data, options);
}

void SctpAssociation::reset_stream(std::uint16_t stream, std::optional<Instant> now) {
    Call call(*impl_, now);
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
    m.skip_steps = a.reassembly.skip_steps();
    m.send_chunks = a.sender.queued_chunks();
    m.send_bytes = a.sender.queued_storage();
    m.held_bytes = a.receiver.held_storage();
    m.held_steps = a.receiver.held_steps();
    m.resent_chunks = a.sender.resent_chunks();
    return m;
}

}  // namespace zel::rtc
