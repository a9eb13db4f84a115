/*
 * Drives a private usrsctp stack as one end of an SCTP association, on a clock the caller
 * supplies. The stack is single per process, so one mutex guards it, and usrsctp is entered with
 * that mutex held. Packets in go through handle_packet to usrsctp; packets out come back through
 * conn_output, which finds the peer by its id and either hands them to its output function or
 * queues them for poll_transmit. Messages and notifications are drained by receive_all into a
 * queue that poll_event empties. With no usrsctp threads, retransmission and other timers move
 * only when connect or handle_timeout reports the time. A peer is created, then connected, and
 * takes sends once the association is up.
 */
#include "usrsctp_peer.hpp"

// The private copy's names first, so that usrsctp.h declares those.
#include "zel_private_usrsctp_names.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/time.h>
#include <time.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace zel::rtc::test {
namespace {

// How far apart a peer's timer ticks are. timeout() offers the next tick whether or not usrsctp
// has anything due, so a virtual clock moves in steps of at most 10 ms while a peer is open.
constexpr auto kTick = std::chrono::milliseconds(10);

// The private stack is still one for the whole process: its associations,
// its lock and the time its timers last ran.
struct Stack {
    std::mutex mutex;
    bool initialised = false;
    std::map<std::uintptr_t, UsrsctpPeer*> peers;
    // Starts at 1, because the destructor reads id 0 as "never registered". Ids are not reused, so
    // a packet for a destroyed peer finds no entry instead of reaching a newer one.
    std::uintptr_t next_id = 1;
    // Shared by all peers: when two of them tick at the same instant, the first runs the timers
    // and the second finds no time elapsed, so usrsctp's time is not counted twice.
    std::optional<Instant> last_tick;
};

Stack& stack() {
    static Stack s;
    return s;
}

// The id travels through usrsctp as an opaque AF_CONN address. It points at nothing and must not
// be dereferenced; conn_output turns it back into the map key.
void* address_of(std::uintptr_t id) {
    return reinterpret_cast<void*>(id);
}

// Tells usrsctp how much time has passed since any peer last did so. The caller holds the stack's
// lock. Timers of every association run here, so packets of other peers may come out during the
// call.
void advance_timers(Stack& s, Instant now) {
    if (!s.last_tick || now < *s.last_tick) {
        s.last_tick = now;  // a test's clock that starts again
        return;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_tick);
    if (elapsed.count() <= 0) {
        return;
    }
    // One call runs at most a minute of timers. After a jump of 90 s usrsctp sees 60 s, and
    // last_tick is then set to now, so the other 30 s are dropped rather than replayed on the next
    // call. Below the cap last_tick moves by whole milliseconds only: from 0 to 10.7 ms it
    // advances to 10, and the 0.7 ms counts towards the next call.
    auto ms = std::min<std::int64_t>(elapsed.count(), 60000);
    *s.last_tick += std::chrono::milliseconds(ms);
    if (elapsed.count() > ms) {
        s.last_tick = now;
    }
    usrsctp_handle_timers(static_cast<std::uint32_t>(ms));
}

// Marks a peer's own call: its packets may go straight to its output.
class Driving {
  public:
    explicit Driving(bool& flag) : flag_(flag) { flag_ = true; }
    // Clears the flag instead of restoring it, so these must not nest: an inner one would end the
    // outer one's effect early. The methods that create one do not call each other. Each creates
    // it after taking the lock, so the flag is cleared before the lock is released.
    ~Driving() { flag_ = false; }
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

  private:
    bool& flag_;
};

template <typename T>
bool set_option(struct socket* so, int level, int name, const T& value) {
    // The length passed is that of T, so the value must have exactly the type the option expects:
    // an int for on/off options, not a bool.
    return usrsctp_setsockopt(so, level, name, &value, static_cast<socklen_t>(sizeof(T))) == 0;
}

std::string errno_text(int e) {
    return fmt::format("{} ({})", std::strerror(e), e);
}

// Called by usrsctp for each outgoing packet. It must not lock the stack's mutex, which the
// calling method already holds and which is not recursive. A packet whose peer is gone is dropped
// and still reported as sent.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto& s = stack();  // under its lock: only our own calls get here
    auto it = s.peers.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it != s.peers.end()) {
        it->second->output({static_cast<const std::uint8_t*>(buffer), length});
    }
    return 0;
}

// The time of day that usrsctp is shown. It has its own mutex because usrsctp can ask for the time
// in the middle of a call made with the stack's lock held; taking that lock again would deadlock.
struct WallClock {
    std::mutex mutex;
    bool set = false;
    Instant last{};
    std::chrono::microseconds base{};  // real time when first set, plus what passed since
};

WallClock& wall_clock() {
    static WallClock c;
    return c;
}

std::chrono::microseconds real_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

}  // namespace

// Moves usrsctp's time of day along with the caller's clock. Only forward steps are added to base:
// if the clock goes from 100 ms back to 0, base stays put, and a following 10 ms adds 10 ms. A new
// test with a restarted clock therefore never makes usrsctp's time run backwards.
void usrsctp_clock_at(Instant now) {
    auto& c = wall_clock();
    std::lock_guard lock(c.mutex);
    if (!c.set) {
        c.set = true;
        c.base = real_time();
    } else if (now > c.last) {
        c.base += std::chrono::duration_cast<std::chrono::microseconds>(now - c.last);
    }
    c.last = now;
}

void usrsctp_wall_clock(struct ::timeval* tv) {
    auto& c = wall_clock();
    std::chrono::microseconds t;
    {
        std::lock_guard lock(c.mutex);
        t = c.set ? c.base : real_time();
    }
    tv->tv_sec = static_cast<time_t>(t.count() / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
}

void UsrsctpPeer::output(std::span<const std::uint8_t> packet) {
    // Direct output needs all three conditions. Without driving_, the packet was caused by another
    // peer's call, such as shared timers, or by close, and the owner is not expecting a callback.
    // With packets still queued, a direct one would overtake them.
    if (driving_ && output_ && transmits_.empty()) {
        output_(packet);
    } else {
        transmits_.emplace_back(packet.begin(), packet.end());
    }
}

UsrsctpPeer::UsrsctpPeer(SctpConfig config) : config_(config) {}

std::expected<std::unique_ptr<UsrsctpPeer>, Error> UsrsctpPeer::create(SctpConfig config) {
    constexpr auto kMaxBuffer = static_cast<std::size_t>(std::numeric_limits<int>::max());
    // The socket buffer options take an int, so a larger size would not survive the casts in
    // open().
    if (config.send_buffer > kMaxBuffer || config.receive_buffer > kMaxBuffer) {
        return std::unexpected(Error{ErrorKind::Sctp, "buffers: too large for usrsctp"});
    }
    std::unique_ptr<UsrsctpPeer> p(new UsrsctpPeer(config));
    std::expected<void, Error> opened;
    {
        // The lock must be released before the error return below: that return destroys the peer,
        // and its destructor takes the same mutex.
        std::lock_guard lock(stack().mutex);
        opened = p->open();
    }
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return p;
}

// The counter belongs to the whole stack, so it covers all peers in the process; a test interested
// in its own share has to compare values before and after.
std::uint64_t UsrsctpPeer::bad_checksums() {
    std::lock_guard lock(stack().mutex);
    if (!stack().initialised) {
        return 0;
    }
    sctpstat stat{};
    usrsctp_get_stat(&stat);
    return stat.sctps_badsum;
}

// Runs under the stack's lock, taken by create(). On failure it leaves the socket and registration
// as they are, for the destructor to undo.
std::expected<void, Error> UsrsctpPeer::open() {
    auto& s = stack();
    if (!s.initialised) {
        // The checksum stays usrsctp's own, computed and checked.
        usrsctp_init_nothreads(0, conn_output, nullptr);
        s.initialised = true;
    }
    id_ = s.next_id++;
    usrsctp_register_address(address_of(id_));
    // Entered before the socket exists, so that any packet usrsctp sends for this id can be
    // routed.
    s.peers.emplace(id_, this);

    auto* so = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (so == nullptr) {
        return std::unexpected(Error{ErrorKind::Sctp, "socket: " + errno_text(errno)});
    }
    socket_ = so;
    auto refuse = [&](std::string_view step) {
        return std::unexpected(
            Error{ErrorKind::Sctp, fmt::format("{}: {}", step, errno_text(errno))});
    };
    if (usrsctp_set_non_blocking(so, 1) != 0) {
        return refuse("non-blocking");
    }
    linger l{1, 0};  // close sends an ABORT
    if (!set_option(so, SOL_SOCKET, SO_LINGER, l)) {
        return refuse("SO_LINGER");
    }
    int snd = static_cast<int>(config_.send_buffer);
    int rcv = static_cast<int>(config_.receive_buffer);
    if (!set_option(so, SOL_SOCKET, SO_SNDBUF, snd) ||
        !set_option(so, SOL_SOCKET, SO_RCVBUF, rcv)) {
        return refuse("buffers");
    }
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    // Permits requests to reset streams, which flush_resets depends on.
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (!set_option(so, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) {
        return refuse("SCTP_ENABLE_STREAM_RESET");
    }
    int one = 1;
    // NODELAY sends small messages at once instead of holding them to be bundled. RECVRCVINFO
    // makes each receive carry the stream and ppid; receive_all discards data that comes without
    // them.
    if (!set_option(so, IPPROTO_SCTP, SCTP_NODELAY, one) ||
        !set_option(so, IPPROTO_SCTP, SCTP_RECVRCVINFO, one)) {
        return refuse("SCTP_NODELAY");
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = config_.streams;
    init.sinit_max_instreams = config_.streams;
    if (!set_option(so, IPPROTO_SCTP, SCTP_INITMSG, init)) {
        return refuse("SCTP_INITMSG");
    }
    // Without these subscriptions receive_all would see data only: Up, Down and the reset events
    // are all built from notifications.
    for (int type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                     SCTP_SHUTDOWN_EVENT}) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = static_cast<std::uint16_t>(type);
        if (!set_option(so, IPPROTO_SCTP, SCTP_EVENT, ev)) {
            return refuse("SCTP_EVENT");
        }
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(config_.local_port);
    local.sconn_addr = address_of(id_);
    if (usrsctp_bind(so, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return refuse("bind");
    }
    return {};
}

UsrsctpPeer::~UsrsctpPeer() {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (socket_ != nullptr) {
        // Closed while the id is still in the map, since closing can send an ABORT through
        // conn_output, which looks the peer up. The map entry has to go before the object does, or
        // a later packet would reach a dangling pointer.
        usrsctp_close(socket_);
    }
    if (id_ != 0) {
        s.peers.erase(id_);
        usrsctp_deregister_address(address_of(id_));
    }
}

void UsrsctpPeer::set_output(std::function<void(std::span<const std::uint8_t>)> output) {
    std::lock_guard lock(stack().mutex);
    output_ = std::move(output);
}

std::expected<void, Error> UsrsctpPeer::connect(Instant now) {
    usrsctp_clock_at(now);
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    Driving driving(driving_);
    next_tick_ = now + kTick;
    // Brings the shared timers up to now before connecting, so that time which passed earlier is
    // not charged to the timers this association starts.
    advance_timers(s, now);
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(config_.remote_port);
    // The remote address is the peer's own id. usrsctp hands the destination address to
    // conn_output, so this is what routes the association's packets back to this object.
    remote.sconn_addr = address_of(id_);
    // The socket is non-blocking, so EINPROGRESS is the normal outcome; success shows up later as
    // an Up event.
    if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS) {
        return fail("connect: " + errno_text(errno));
    }
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof(remote));
    // Fixes the packet size at the configured MTU instead of letting usrsctp probe for it.
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = config_.mtu;
    (void)set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
    receive_all();
    return {};
}

std::expected<void, Error> UsrsctpPeer::handle_packet(std::span<const std::uint8_t> packet,
                                                      Instant now) {
    usrsctp_clock_at(now);
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    // Packets that arrive after the association ended are ignored without an error, as late ones
    // are to be expected on a link with latency.
    if (closed_) {
        return {};
    }
    Driving driving(driving_);
    usrsctp_conninput(address_of(id_), packet.data(), packet.size(), 0);
    receive_all();
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

std::expected<void, Error> UsrsctpPeer::handle_timeout(Instant now) {
    if (failure_) {
        return std::unexpected(*failure_);
    }
    // An early call does nothing, so callers may call this more often than timeout() asks.
    if (closed_ || now < next_tick_) {
        return {};
    }
    usrsctp_clock_at(now);
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    Driving driving(driving_);
    next_tick_ = now + kTick;
    advance_timers(s, now);
    flush_resets();
    receive_all();
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

std::optional<Instant> UsrsctpPeer::timeout() const {
    // With no deadline from a finished peer, a virtual clock is free to jump past its ticks.
    if (closed_ || failure_) {
        return std::nullopt;
    }
    return next_tick_;
}

std::optional<std::vector<std::uint8_t>> UsrsctpPeer::poll_transmit() {
    // Locked because another peer's call can run the shared timers and append to this queue.
    std::lock_guard lock(stack().mutex);
    if (transmits_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(transmits_.front());
    transmits_.pop_front();
    return d;
}

std::optional<SctpEvent> UsrsctpPeer::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    // Frees room under max_events. receive_all is not run from here, so messages still held by
    // usrsctp follow on the next packet or tick.
    events_.pop_front();
    return e;
}

// True means usrsctp took the message; false means its send buffer is full and the same message
// should be offered again later. Before Up and after the end it is an InvalidState error.
std::expected<bool, Error> UsrsctpPeer::send(std::uint16_t stream, std::uint32_t ppid,
                                             std::span<const std::uint8_t> data,
                                             const SctpSendOptions& options) {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (closed_ || !up_) {
        return std::unexpected(Error{ErrorKind::InvalidState, "association closed"});
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (!options.ordered) {
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    }
    // A message carries one partial reliability policy, so when both limits are set the retransmit
    // limit wins and the lifetime is ignored.
    if (options.max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *options.max_retransmits;
    } else if (options.max_lifetime_ms) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *options.max_lifetime_ms;
    }
    Driving driving(driving_);
    auto r = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa,
                           static_cast<socklen_t>(sizeof(spa)), SCTP_SENDV_SPA, 0);
    if (r < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
            return false;
        }
        return std::unexpected(Error{ErrorKind::Sctp, "sendv: " + errno_text(errno)});
    }
    return true;
}

void UsrsctpPeer::reset_stream(std::uint16_t stream) {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (closed_ || failure_) {
        return;
    }
    // A stream is listed once however often it is reset while waiting. Before Up the request
    // simply stays here, and receive_all flushes it when the association comes up.
    if (std::find(pending_resets_.begin(), pending_resets_.end(), stream) ==
        pending_resets_.end()) {
        pending_resets_.push_back(stream);
    }
    Driving driving(driving_);
    flush_resets();
}

void UsrsctpPeer::flush_resets() {
    if (pending_resets_.empty() || !up_) {
        return;
    }
    // The option is a header followed directly by 16-bit stream numbers, so three waiting streams
    // need the header plus 6 bytes. All go in one request, and the list is cleared only if usrsctp
    // accepts the whole of it.
    std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) +
                                  pending_resets_.size() * sizeof(std::uint16_t));
    auto* r = reinterpret_cast<sctp_reset_streams*>(buf.data());
    r->srs_assoc_id = SCTP_ALL_ASSOC;
    r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    r->srs_number_streams = static_cast<std::uint16_t>(pending_resets_.size());
    std::memcpy(buf.data() + sizeof(sctp_reset_streams), pending_resets_.data(),
                pending_resets_.size() * sizeof(std::uint16_t));
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                           static_cast<socklen_t>(buf.size())) == 0) {
        pending_resets_.clear();
    }
    // Otherwise still in flight or data queued: tried again on the next tick.
}

void UsrsctpPeer::close() {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (closed_) {
        return;
    }
    // poll_transmit does not look at closed_, so the ABORT queued below can still be collected
    // after closing. No Down event is added for a local close. If the far side ended the
    // association first, this method returns early and the socket is left to the destructor.
    closed_ = true;
    up_ = false;
    if (socket_ != nullptr) {
        usrsctp_close(socket_);  // linger 0: an ABORT, left in the queue
        socket_ = nullptr;
    }
}

// Ends the peer for good, with the stack's lock held by the caller. The stored error is what later
// packets, timeouts and sends return.
std::expected<void, Error> UsrsctpPeer::fail(std::string detail) {
    Error e{ErrorKind::Sctp, std::move(detail)};
    failure_ = e;
    closed_ = true;
    up_ = false;
    if (socket_ != nullptr) {
        usrsctp_close(socket_);
        socket_ = nullptr;
    }
    return std::unexpected(e);
}

void UsrsctpPeer::receive_all() {
    static std::vector<std::uint8_t> buf(65536);  // under the stack's lock
    // At max_events reading stops and the rest stays in usrsctp's receive buffer, so an owner that
    // takes no events eventually fills that buffer and holds the sender back.
    while (socket_ != nullptr && !failure_ && events_.size() < config_.max_events) {
        sctp_rcvinfo info{};
        socklen_t info_len = sizeof(info);
        unsigned int info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_len = sizeof(from);
        auto n = usrsctp_recvv(socket_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from),
                               &from_len, &info, &info_len, &info_type, &flags);
        // A negative result includes "nothing to read now", the usual way out of the loop. Zero
        // bytes that are not a notification mean the stream has ended.
        if (n < 0 || (n == 0 && !(flags & MSG_NOTIFICATION))) {
            return;
        }
        auto size = static_cast<std::size_t>(n);
        if (flags & MSG_NOTIFICATION) {
            if (!(flags & MSG_EOR) || size < sizeof(sctp_notification::sn_header)) {
                continue;
            }
            const auto* note = reinterpret_cast<const sctp_notification*>(buf.data());
            switch (note->sn_header.sn_type) {
                case SCTP_ASSOC_CHANGE: {
                    auto state = note->sn_assoc_change.sac_state;
                    if (state == SCTP_COMM_UP || state == SCTP_RESTART) {
                        // A restart of an association that is already up gives no second Up event.
                        if (!up_) {
                            up_ = true;
                            events_.emplace_back(sctp_event::Up{});
                            flush_resets();
                        }
                    } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP ||
                               state == SCTP_CANT_STR_ASSOC) {
                        up_ = false;
                        closed_ = true;
                        events_.emplace_back(sctp_event::Down{});
                    }
                    break;
                }
                case SCTP_SHUTDOWN_EVENT:
                    if (!closed_) {
                        up_ = false;
                        closed_ = true;
                        events_.emplace_back(sctp_event::Down{});
                    }
                    break;
                case SCTP_STREAM_RESET_EVENT: {
                    const auto& r = note->sn_strreset_event;
                    // A refused or failed reset produces no event.
                    if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                        break;
                    }
                    // The length covers the header too, so a notification 6 bytes longer than the
                    // header lists three streams. One with no list gives an event with no streams.
                    std::size_t count =
                        r.strreset_length > sizeof(sctp_stream_reset_event)
                            ? (r.strreset_length - sizeof(sctp_stream_reset_event)) / 2
                            : 0;
                    count = std::min(count, (size - sizeof(sctp_stream_reset_event)) / 2);
                    std::vector<std::uint16_t> streams(r.strreset_stream_list,
                                                       r.strreset_stream_list + count);
                    if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
                        events_.emplace_back(sctp_event::IncomingReset{std::move(streams)});
                    } else if (r.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
                        events_.emplace_back(sctp_event::OutgoingReset{std::move(streams)});
                    }
                    break;
                }
                default:
                    break;
            }
            continue;
        }
        if (info_type != SCTP_RECVV_RCVINFO) {
            continue;
        }
        // A message can arrive in several pieces, gathered until MSG_EOR. A piece from another
        // stream means the earlier message will not be completed here, so what was gathered is
        // thrown away.
        if (partial_size_ > 0 && info.rcv_sid != partial_stream_) {
            partial_.clear();
            partial_size_ = 0;
        }
        partial_stream_ = info.rcv_sid;
        partial_ppid_ = ntohl(info.rcv_ppid);
        partial_size_ += size;
        // The size keeps counting after the bytes are dropped. With a maximum of 100, pieces of 60
        // and 60 bytes keep the first, then discard it at 120; the event then has no data and the
        // length 120. A message within the maximum has 0 there instead.
        if (partial_size_ <= config_.max_message) {
            partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
        } else {
            partial_.clear();
            partial_.shrink_to_fit();
        }
        if (flags & MSG_EOR) {
            auto total = partial_size_;
            partial_size_ = 0;
            // Above the maximum: its length alone, as ours hands it on.
            events_.emplace_back(sctp_event::Message{partial_stream_, partial_ppid_,
                                                     std::move(partial_),
                                                     total > config_.max_message ? total : 0});
            partial_ = {};
        }
    }
}

}  // namespace zel::rtc::test

// The private copy's gettimeofday (renamed at build time).
extern "C" int zel_private_gettimeofday(struct timeval* tv, void*) {
    zel::rtc::test::usrsctp_wall_clock(tv);
    return 0;
}
