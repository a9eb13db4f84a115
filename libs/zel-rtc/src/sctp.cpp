#include "zel/rtc/sctp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include "sctp_checksum.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace zel::rtc {
namespace {

constexpr auto kTick = std::chrono::milliseconds(10);

// usrsctp is one stack for the whole process; these are its companions.
struct Stack {
    std::mutex mutex;
    bool initialised = false;
    std::map<std::uintptr_t, SctpAssociation*> associations;
    std::uintptr_t next_id = 1;
    std::optional<Instant> last_tick;
    // The association whose own call is running now, on its owner's thread.
    SctpAssociation* driving = nullptr;
};

Stack& stack() {
    static Stack s;
    return s;
}

void* address_of(std::uintptr_t id) {
    return reinterpret_cast<void*>(id);
}

// Advances the stack's timers by the time since the last call from any
// owner; a clock that went backwards (another owner's) restarts the count.
void advance_timers(Stack& s, Instant now) {
    if (!s.last_tick || now < *s.last_tick) {
        s.last_tick = now;
        return;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_tick);
    if (elapsed.count() <= 0) {
        return;
    }
    auto ms = std::min<std::int64_t>(elapsed.count(), 60000);
    *s.last_tick += std::chrono::milliseconds(ms);
    if (elapsed.count() > ms) {
        s.last_tick = now;
    }
    usrsctp_handle_timers(static_cast<std::uint32_t>(ms));
}

// Marks the association whose call runs under the lock just taken.
class Driving {
  public:
    Driving(Stack& s, SctpAssociation* a) : s_(s) { s_.driving = a; }
    ~Driving() { s_.driving = nullptr; }
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

  private:
    Stack& s_;
};

template <typename T>
bool set_option(struct socket* so, int level, int name, const T& value) {
    return usrsctp_setsockopt(so, level, name, &value, static_cast<socklen_t>(sizeof(T))) == 0;
}

std::string errno_text(int e) {
    return fmt::format("{} ({})", std::strerror(e), e);
}

}  // namespace

int sctp_conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    // Called from inside usrsctp, so always under the stack's lock. The
    // buffer is usrsctp's copy of the packet for this call: the checksum is
    // written into it.
    auto& s = stack();
    auto it = s.associations.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it == s.associations.end()) {
        return 0;
    }
    auto* a = it->second;
    std::span<std::uint8_t> packet(static_cast<std::uint8_t*>(buffer), length);
    detail::sctp_fill_checksum(packet);
    // Straight out only during the association's own call (its owner's
    // thread) and behind nothing queued; a timer run by another owner queues.
    if (a == s.driving && a->output_ && a->transmits_.empty()) {
        a->output_(packet);
    } else {
        a->transmits_.emplace_back(packet.begin(), packet.end());
    }
    return 0;
}

namespace {
int conn_output_thunk(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df) {
    return sctp_conn_output(addr, buffer, length, tos, set_df);
}
}  // namespace

SctpAssociation::SctpAssociation(SctpConfig config) : config_(config) {}

std::expected<std::unique_ptr<SctpAssociation>, Error> SctpAssociation::create(SctpConfig config) {
    // usrsctp takes the buffer sizes as int.
    constexpr auto kMaxBuffer = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (config.send_buffer > kMaxBuffer || config.receive_buffer > kMaxBuffer) {
        return std::unexpected(
            Error{ErrorKind::Sctp, fmt::format("buffers: tamanho acima de {} bytes", kMaxBuffer)});
    }
    auto& s = stack();
    std::unique_ptr<SctpAssociation> a(new SctpAssociation(config));
    std::expected<void, Error> opened;
    {
        std::lock_guard lock(s.mutex);
        opened = a->open();
    }
    // A half-built association is destroyed here, outside the lock its
    // destructor takes.
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return a;
}

std::expected<void, Error> SctpAssociation::open() {
    auto& s = stack();
    if (!s.initialised) {
        usrsctp_init_nothreads(0, conn_output_thunk, nullptr);
        // No checksum check on input (every packet arrived in an
        // authenticated DTLS record); on output we write it ourselves.
        usrsctp_enable_crc32c_offload();
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
        usrsctp_sysctl_set_sctp_default_frag_interleave(0);
        s.initialised = true;
    }
    id_ = s.next_id++;
    usrsctp_register_address(address_of(id_));
    s.associations.emplace(id_, this);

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
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (!set_option(so, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) {
        return refuse("SCTP_ENABLE_STREAM_RESET");
    }
    int one = 1;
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

SctpAssociation::~SctpAssociation() {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (socket_ != nullptr) {
        usrsctp_close(socket_);
    }
    if (id_ != 0) {
        s.associations.erase(id_);
        usrsctp_deregister_address(address_of(id_));
    }
}

void SctpAssociation::set_output(std::function<void(std::span<const std::uint8_t>)> output) {
    std::lock_guard lock(stack().mutex);
    output_ = std::move(output);
}

std::expected<void, Error> SctpAssociation::connect(Instant now) {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    Driving driving(s, this);
    next_tick_ = now + kTick;
    advance_timers(s, now);
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(config_.remote_port);
    remote.sconn_addr = address_of(id_);
    if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS) {
        return fail("connect: " + errno_text(errno));
    }
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof(remote));
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = config_.mtu;
    (void)set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
    receive_all();
    return {};
}

std::expected<void, Error> SctpAssociation::handle_packet(std::span<const std::uint8_t> packet,
                                                          Instant) {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (closed_) {
        return {};
    }
    Driving driving(s, this);
    usrsctp_conninput(address_of(id_), packet.data(), packet.size(), 0);
    receive_all();
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

std::expected<void, Error> SctpAssociation::handle_timeout(Instant now) {
    // Only this association's own calls change these: no lock needed to see
    // that nothing is due.
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (closed_ || now < next_tick_) {
        return {};
    }
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    Driving driving(s, this);
    // The next tick counts from this one, not from the last packet: timers
    // run while packets keep coming too.
    next_tick_ = now + kTick;
    advance_timers(s, now);
    flush_resets();
    receive_all();
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

std::optional<Instant> SctpAssociation::timeout() const {
    if (closed_ || failure_) {
        return std::nullopt;
    }
    return next_tick_;
}

std::optional<std::vector<std::uint8_t>> SctpAssociation::poll_transmit() {
    std::lock_guard lock(stack().mutex);
    if (transmits_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(transmits_.front());
    transmits_.pop_front();
    return d;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::expected<bool, Error> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                                 std::span<const std::uint8_t> data,
                                                 const SctpSendOptions& options) {
    std::lock_guard lock(stack().mutex);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    if (closed_ || !up_) {
        return std::unexpected(Error{ErrorKind::InvalidState, "associação SCTP fechada"});
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (!options.ordered) {
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    }
    if (options.max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *options.max_retransmits;
    } else if (options.max_lifetime_ms) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *options.max_lifetime_ms;
    }
    Driving driving(stack(), this);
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

void SctpAssociation::reset_stream(std::uint16_t stream) {
    std::lock_guard lock(stack().mutex);
    if (closed_ || failure_) {
        return;
    }
    if (std::find(pending_resets_.begin(), pending_resets_.end(), stream) ==
        pending_resets_.end()) {
        pending_resets_.push_back(stream);
    }
    Driving driving(stack(), this);
    flush_resets();
}

void SctpAssociation::flush_resets() {
    if (pending_resets_.empty() || !up_) {
        return;
    }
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
    // Otherwise a reset is still in flight (EALREADY) or data is queued:
    // tried again on the next timeout.
}

void SctpAssociation::close() {
    std::lock_guard lock(stack().mutex);
    if (closed_) {
        return;
    }
    closed_ = true;
    up_ = false;
    if (socket_ != nullptr) {
        usrsctp_close(socket_);  // linger 0: an ABORT
        socket_ = nullptr;
    }
}

std::expected<void, Error> SctpAssociation::fail(std::string detail) {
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

void SctpAssociation::receive_all() {
    static std::vector<std::uint8_t> buf(65536);  // under the stack's lock
    while (socket_ != nullptr && !failure_ && events_.size() < config_.max_events) {
        // Most calls come with nothing to read (a SACK, a fragment); asking
        // is far cheaper than a receive that says so.
        const int ready = usrsctp_get_events(socket_);
        if (ready >= 0 && (ready & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) == 0) {
            return;
        }
        sctp_rcvinfo info{};
        socklen_t info_len = sizeof(info);
        unsigned int info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_len = sizeof(from);
        auto n = usrsctp_recvv(socket_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from),
                               &from_len, &info, &info_len, &info_type, &flags);
        if (n < 0) {
            return;  // EWOULDBLOCK: nothing more now
        }
        if (n == 0 && !(flags & MSG_NOTIFICATION)) {
            return;
        }
        auto size = static_cast<std::size_t>(n);
        if (flags & MSG_NOTIFICATION) {
            if (!(flags & MSG_EOR) || size < sizeof(sctp_notification::sn_header)) {
                continue;  // notifications are small; a cut one is skipped
            }
            const auto* note = reinterpret_cast<const sctp_notification*>(buf.data());
            switch (note->sn_header.sn_type) {
                case SCTP_ASSOC_CHANGE: {
                    auto state = note->sn_assoc_change.sac_state;
                    if (state == SCTP_COMM_UP || state == SCTP_RESTART) {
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
                    if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                        break;
                    }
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
        if (partial_size_ > 0 && info.rcv_sid != partial_stream_) {
            partial_.clear();  // a cut message of another stream: dropped
            partial_size_ = 0;
        }
        partial_stream_ = info.rcv_sid;
        partial_ppid_ = ntohl(info.rcv_ppid);
        partial_size_ += size;
        if (partial_size_ <= config_.max_message) {
            partial_.insert(partial_.end(), buf.begin(), buf.begin() + n);
        } else {
            partial_.clear();  // counted, never kept
            partial_.shrink_to_fit();
        }
        if (flags & MSG_EOR) {
            auto total = partial_size_;
            partial_size_ = 0;
            if (total > config_.max_message) {
                (void)fail(fmt::format("mensagem de {} bytes acima do máximo de {}", total,
                                       config_.max_message));
                return;
            }
            events_.emplace_back(
                sctp_event::Message{partial_stream_, partial_ppid_, std::move(partial_)});
            partial_ = {};
        }
    }
}

}  // namespace zel::rtc
