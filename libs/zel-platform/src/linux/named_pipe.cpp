/*
 * Carries a named-pipe interface over Unix stream sockets, with a pipe name mapped to a socket
 * file in the namespace's folder. A server creates the pipe for one user and then accepts a single
 * client, whose kernel-reported user must be that one or root; a client connects and checks the
 * server's user in the same way. Both ends then hold a PipeHandle on a State that owns the
 * descriptors, and the read, write, peek and shutdown calls work on its connected socket. Create
 * must come before accept, and accept before any transfer on the server side. Errors travel as
 * IoError values.
 */
#include "zel/platform/named_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "zel/base/hex.hpp"
#include "zel/base/os_error.hpp"

namespace zel::platform {

namespace {

constexpr std::string_view kSystemSid = "S-1-5-18";
// Followed by the decimal uid: user 1000 is S-1-22-1-1000. unix_user_sid writes this form and
// sid_uid reads it back.
constexpr std::string_view kUnixUserSidPrefix = "S-1-22-1-";
constexpr std::string_view kWriteTimedOut = "escrita no pipe excedeu o prazo";

IoError last_os_error() {
    return IoError::os(errno);
}

// Resets the descriptor to -1, so closing twice is harmless and cannot hit a number the system has
// since given to something else.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);  // a failed close leaves nothing to do
    fd = -1;
}

// Accepts only text that is a number from end to end: an empty text, "12a", "-1" and 4294967296,
// which overflows, all give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

// The Unix user a SID text stands for, when it names one.
std::optional<uid_t> sid_uid(std::string_view sid) {
    if (sid == kSystemSid)
        return 0;
    if (!sid.starts_with(kUnixUserSidPrefix))
        return std::nullopt;
    auto uid = parse_u32(sid.substr(kUnixUserSidPrefix.size()));
    // 4294967295 is uid -1, which chown takes as "leave the owner unchanged", so it cannot stand
    // for a user.
    if (!uid || *uid == static_cast<std::uint32_t>(-1))
        return std::nullopt;
    return static_cast<uid_t>(*uid);
}

// Needs a name that passed pipe_name_is_valid: for text without the marker find() gives npos, and
// substr then throws.
std::string socket_path(const PipeNamespace& ns, std::string_view name) {
    // The name is checked: what follows "\\.\pipe\" is a plain file name.
    return (ns.dir / std::string(name.substr(name.find("kesto-host-")))).string();
}

std::expected<sockaddr_un, IoError> unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too, so with the 108 bytes of sun_path on Linux the longest
    // path is 107.
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(IoError::os(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// The folder must exist (made here when missing) and be writable by its
// owner alone, this process's user: nobody else can put a socket there.
std::expected<void, IoError> ensure_pipe_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(IoError::os(ec.value()));
        // Sets the mode whatever the umask was: others may pass through the folder to reach a
        // socket, but only the owner may add or remove files.
        if (::chmod(dir.c_str(), 0755) != 0)
            return std::unexpected(last_os_error());
    }
    struct stat st {};
    // lstat does not follow a link, so a symlink at this path is refused as not being a folder.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(last_os_error());
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(IoError::os(ENOTDIR));
    // Write permission for group or others is refused: 0755 passes, while 0775 & 022 leaves 020.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return std::unexpected(IoError::fixed(IoError::Kind::Other, kPipeFolderUnsafe));
    return {};
}

// The kernel records these values, so the peer cannot simply claim them. An accepted socket shows
// who connected; a client's socket shows who called listen.
std::expected<ucred, IoError> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(last_os_error());
    return cred;
}

std::expected<std::uint32_t, IoError> audit_session_of(const std::string& proc_file) {
    int fd = ::open(proc_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_os_error());
    // Room enough: the largest 32-bit value has ten digits.
    char buf[16];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // Taken before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (n < 0)
        return std::unexpected(IoError::os(err));
    auto v = parse_u32(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!v)
        return std::unexpected(IoError::os(EINVAL));
    return *v;
}

// The logind session the process belongs to, when it has a numeric name
// (logind names a session after its audit id); else its audit session. A
// helper that the service moved into a session's scope is in that session.
std::expected<std::uint32_t, IoError> session_of(pid_t pid) {
    char* name = nullptr;
    // pid 0 means the calling process. A session with a name such as "c2" is not a number, so it
    // falls through to the audit session.
    if (::sd_pid_get_session(pid, &name) >= 0) {
        const std::string_view text(name);
        auto id = parse_u32(text);
        // The library allocated the name and text only points into it, so it is freed after the
        // parsing.
        std::free(name);
        if (id)
            return *id;
    }
    return audit_session_of(pid == 0 ? std::string("/proc/self/sessionid")
                                     : fmt::format("/proc/{}/sessionid", pid));
}

// Gives poll a wait that is never negative, since a negative one would mean no limit. 1.2 ms
// becomes 2, 300 µs becomes 1, a deadline already passed becomes 0, and very long rests are capped
// at the largest int.
int poll_timeout_ms(std::chrono::nanoseconds left) {
    if (left <= std::chrono::nanoseconds::zero())
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // Round up so a short rest does not spin at 0 ms.
    const auto up = ms + (std::chrono::nanoseconds(std::chrono::milliseconds(ms)) < left ? 1 : 0);
    return up >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(up);
}

}  // namespace

// What the copies of a PipeHandle share. A server starts with listen_fd and path set and moves to
// fd once its client is accepted; a client or an adopted socket has only fd. The destructor
// releases whatever is still held, so an early return in the functions below needs no cleanup of
// its own.
struct PipeHandle::State {
    int fd = -1;         // the connected socket
    int listen_fd = -1;  // a server's socket until its client is in
    std::string path;    // the socket file a server made
    dev_t dev = 0;
    ino_t ino = 0;
    // The user, besides root, whom pipe_accept_timeout lets in.
    uid_t session_uid = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        stop_listening();
        close_fd(fd);
    }

    void stop_listening() {
        close_fd(listen_fd);
        // An empty path means there is no file to remove: a client, a server that already stopped
        // listening, or a create that failed before it recorded its file.
        if (path.empty())
            return;
        // Only the file this server made, never one made later under the name.
        struct stat st {};
        // Device and inode together identify the file, so a new socket under the same name is left
        // in place.
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::unlink(path.c_str());
        path.clear();
    }
};

IoError IoError::unexpected_eof() {
    return fixed(Kind::UnexpectedEof, "fim inesperado do fluxo");
}

IoError IoError::write_zero() {
    return fixed(Kind::WriteZero, "escrita de zero bytes");
}

std::string to_text(const IoError& error) {
    if (error.kind == IoError::Kind::Os)
        return base::os_error_text(error.code);
    return std::string(error.text);
}

// Demands exactly 32 lowercase hex digits after the prefix, so no slash or dot in that part can
// reach the socket's path.
bool pipe_name_is_valid(std::string_view name) {
    if (!name.starts_with(kPipeNamePrefix))
        return false;
    const auto hex = name.substr(kPipeNamePrefix.size());
    if (hex.size() != 32)
        return false;
    return std::ranges::all_of(
        hex, [](char c) { return base::hex_digit_value(c, base::HexDigits::LowerOnly) >= 0; });
}

// Checks only length and characters. S-1-5-21-7 passes here, yet pipe_server_create still refuses
// it because sid_uid finds no Unix user in it.
bool user_sid_is_valid(std::string_view sid) {
    if (sid.size() < 4 || sid.size() > 184 || !sid.starts_with("S-1-"))
        return false;
    for (char c : sid) {
        if (c != 'S' && c != '-' && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

std::string unix_user_sid(uid_t uid) {
    return fmt::format("{}{}", kUnixUserSidPrefix, uid);
}

std::expected<PipeHandle, IoError> pipe_server_create(std::string_view name,
                                                      std::string_view user_sid,
                                                      const PipeNamespace& ns) {
    // The same answer serves a bad name, a malformed SID and a SID that names no Unix user.
    const auto refused = IoError::fixed(IoError::Kind::Other, kPipeCreateRefused);
    if (!pipe_name_is_valid(name) || !user_sid_is_valid(user_sid))
        return std::unexpected(refused);
    const auto uid = sid_uid(user_sid);
    if (!uid)
        return std::unexpected(refused);
    if (auto dir = ensure_pipe_dir(ns.dir); !dir)
        return std::unexpected(dir.error());

    auto state = std::make_shared<PipeHandle::State>();
    state->session_uid = *uid;
    const auto path = socket_path(ns, name);
    auto addr = unix_address(path);
    if (!addr)
        return std::unexpected(addr.error());
    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0)
        return std::unexpected(last_os_error());
    // An existing socket file under the name makes bind fail: one instance.
    if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(last_os_error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(last_os_error());
    // Recorded only after bind succeeded. Set earlier, a bind that failed because the name was
    // taken would leave the destructor looking at another server's file.
    state->path = path;
    state->dev = st.st_dev;
    state->ino = st.st_ino;
    // Access is set before listen: until then every connect is refused.
    if (::chmod(path.c_str(), 0600) != 0)
        return std::unexpected(last_os_error());
    // With mode 0600, connecting takes ownership of the file, so it is handed to the session's
    // user. The group, given as -1, stays as it is.
    if (*uid != ::geteuid() && ::chown(path.c_str(), *uid, static_cast<gid_t>(-1)) != 0)
        return std::unexpected(last_os_error());
    const int buffer = static_cast<int>(kPipeIoChunk);
    ::setsockopt(state->listen_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(state->listen_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::listen(state->listen_fd, 1) != 0)
        return std::unexpected(last_os_error());
    return PipeHandle(std::move(state));
}

std::expected<AcceptedClient, IoError> pipe_accept_timeout(const PipeHandle& pipe,
                                                           std::chrono::nanoseconds timeout) {
    auto* state = pipe.state();
    if (state == nullptr || state->listen_fd < 0)
        return std::unexpected(IoError::os(EINVAL));
    // 0xFFFFFFFF ms or more waits without limit.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // An unlimited wait passes -1 to poll, and the deadline is then not consulted.
    const bool forever = timeout >= std::chrono::milliseconds(0xFFFFFFFFLL);
    const auto deadline = std::chrono::steady_clock::now() + ms;
    for (;;) {
        pollfd p{state->listen_fd, POLLIN, 0};
        // Worked out again on each round, so interruptions and turned-away clients use up the same
        // time allowance instead of restarting it.
        const int wait =
            forever ? -1 : poll_timeout_ms(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::unexpected(IoError::fixed(IoError::Kind::TimedOut, kPipeAcceptTimedOut));
        int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The client may have gone between poll and accept; waiting goes on for the next one.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            return std::unexpected(last_os_error());
        }
        auto cred = peer_credentials(fd);
        if (!cred) {
            ::close(fd);
            return std::unexpected(cred.error());
        }
        if (cred->uid != 0 && cred->uid != state->session_uid) {
            ::close(fd);  // neither the system nor the session's user
            // A stranger does not end the wait: the listener stays open for the expected client
            // until the deadline.
            continue;
        }
        auto session = session_of(cred->pid);
        if (!session) {
            ::close(fd);
            return std::unexpected(session.error());
        }
        // One client per pipe: the listener closes and the socket file goes away, so a second
        // accept on this handle returns EINVAL.
        state->stop_listening();
        state->fd = fd;
        // The returned handle shares the State that was just switched to the connected socket.
        return AcceptedClient{pipe, *session, static_cast<std::uint32_t>(cred->pid)};
    }
}

std::expected<PipeHandle, IoError> pipe_client_connect(std::string_view name,
                                                       const PipeNamespace& ns) {
    if (!pipe_name_is_valid(name))
        return std::unexpected(IoError::fixed(IoError::Kind::Other, kPipeNameRefused));
    auto addr = unix_address(socket_path(ns, name));
    if (!addr)
        return std::unexpected(addr.error());
    auto state = std::make_shared<PipeHandle::State>();
    state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0)
        return std::unexpected(last_os_error());
    if (::connect(state->fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(last_os_error());
    auto cred = peer_credentials(state->fd);
    if (!cred)
        return std::unexpected(cred.error());
    // Checked before the handle is returned, so no byte of the caller's goes to a server run by
    // another user. On refusal the State closes the socket.
    if (cred->uid != ns.server_owner)
        return std::unexpected(IoError::fixed(IoError::Kind::Other, kPipeServerOutsideServices));
    return PipeHandle(std::move(state));
}

// Takes ownership: the descriptor is closed with the last handle, so the caller must not close it
// too.
PipeHandle pipe_adopt_socket(int fd) {
    auto state = std::make_shared<PipeHandle::State>();
    state->fd = fd;
    return PipeHandle(std::move(state));
}

std::expected<std::uint32_t, IoError> current_session_id() {
    return session_of(0);
}

// Blocks until some bytes arrive and may return fewer than asked for, at most kPipeIoChunk in one
// call. With a non-empty buffer, 0 means the stream has ended.
std::expected<std::size_t, IoError> pipe_read_overlapped(const PipeHandle& pipe,
                                                         std::span<std::uint8_t> buf) {
    const PipeHandle hold = pipe;  // the handle lives while the call runs
    auto* state = hold.state();
    if (state == nullptr || state->fd < 0)
        return std::unexpected(IoError::os(ENOTCONN));
    const auto len = std::min(buf.size(), kPipeIoChunk);
    for (;;) {
        const ssize_t n = ::recv(state->fd, buf.data(), len, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return 0;  // the other end went away: the end of the stream
        return std::unexpected(last_os_error());
    }
}

std::expected<std::size_t, IoError> pipe_write_overlapped(const PipeHandle& pipe,
                                                          std::span<const std::uint8_t> bytes) {
    const PipeHandle hold = pipe;
    auto* state = hold.state();
    if (state == nullptr || state->fd < 0)
        return std::unexpected(IoError::os(ENOTCONN));
    const auto len = std::min(bytes.size(), kPipeIoChunk);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished reader into an EPIPE error; without it SIGPIPE could end
        // the process. The count returned may be short, so the caller has to send the rest.
        const ssize_t n = ::send(state->fd, bytes.data(), len, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        return std::unexpected(last_os_error());
    }
}

// Copies waiting bytes without taking them out and without blocking. A closed peer and a silent
// one both give zero copied bytes, so the end of the stream shows only in a real read.
std::expected<PipePeek, IoError> pipe_peek(const PipeHandle& pipe, std::span<std::uint8_t> buf) {
    const PipeHandle hold = pipe;
    auto* state = hold.state();
    if (state == nullptr || state->fd < 0)
        return std::unexpected(IoError::os(ENOTCONN));
    PipePeek peek;
    for (;;) {
        const ssize_t n = ::recv(state->fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) {
            peek.copied = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNRESET)
            break;  // nothing waits
        return std::unexpected(last_os_error());
    }
    // Counted after the copy: only this end's reader takes bytes out.
    int waiting = 0;
    if (::ioctl(state->fd, FIONREAD, &waiting) != 0)
        return std::unexpected(last_os_error());
    // Never less than what was copied: 16 copied with 50 waiting gives 50.
    peek.available = std::max(peek.copied, static_cast<std::size_t>(std::max(waiting, 0)));
    return peek;
}

std::expected<void, IoError> pipe_write_all_within(const PipeHandle& pipe,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds bound) {
    const PipeHandle hold = pipe;
    auto* state = hold.state();
    if (state == nullptr || state->fd < 0)
        return std::unexpected(IoError::os(ENOTCONN));
    // One deadline for the whole buffer, not for each chunk.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!bytes.empty()) {
        const auto len = std::min(bytes.size(), kPipeIoChunk);
        // Does not block, so that all waiting happens in the poll below, where the deadline
        // applies.
        const ssize_t n = ::send(state->fd, bytes.data(), len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return std::unexpected(IoError::write_zero());
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(last_os_error());
        pollfd p{state->fd, POLLOUT, 0};
        const int ready =
            ::poll(&p, 1, poll_timeout_ms(deadline - std::chrono::steady_clock::now()));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(last_os_error());
        // Earlier chunks may already be sent, so after a timeout the peer can hold part of a
        // message. An interrupted poll instead goes back to try sending again.
        if (ready == 0)
            return std::unexpected(IoError::fixed(IoError::Kind::TimedOut, kWriteTimedOut));
    }
    return {};
}

// Wakes a read or write blocked on the socket in another thread. The descriptor stays open until
// the State goes, so its number cannot be reused under that call.
void pipe_shutdown(const PipeHandle& pipe) {
    if (auto* state = pipe.state(); state != nullptr && state->fd >= 0)
        ::shutdown(state->fd, SHUT_RDWR);
}

// Repeats short reads until buf is full: a buffer of 8 filled by 5 and then 3 takes two rounds. If
// the stream ends early, the bytes already read are gone from it. An empty buffer succeeds without
// touching the stream.
std::expected<void, IoError> read_exact(ByteStream& stream, std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = stream.read_some(buf);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(IoError::unexpected_eof());
        buf = buf.subspan(*n);
    }
    return {};
}

std::expected<void, IoError> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = stream.write_some(bytes);
        if (!n)
            return std::unexpected(n.error());
        // A write that accepts nothing is an error, since trying again could loop forever.
        if (*n == 0)
            return std::unexpected(IoError::write_zero());
        bytes = bytes.subspan(*n);
    }
    return {};
}

}  // namespace zel::platform
