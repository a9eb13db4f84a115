#pragma once
// The local channel between the service and its session helper, shaped as a
// Windows named pipe: a logical name "\\.\pipe\kesto-host-<32 hex>", one
// server instance per name, one client, and byte-stream reads and writes that
// block the calling thread while other threads use the same handle.
//
// Linux form: the pipe is an AF_UNIX stream socket "<dir>/kesto-host-<hex>"
// in a folder only its owner (root, for the service) may write. The socket
// file is 0600 and owned by the session's user, so only that user and root
// can connect; the server checks the client's SO_PEERCRED as well, and the
// client refuses a server that is not owned by the expected user. The user
// is named by a SID text: "S-1-5-18" (the system) is root and
// "S-1-22-1-<uid>" is the Unix user <uid>.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zel/platform/io_error.hpp"

namespace zel::platform {

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\kesto-host-";
// At most this many bytes move in one read or write call.
inline constexpr std::size_t kPipeIoChunk = 65536;

inline constexpr std::string_view kPipeCreateRefused = "nome de pipe ou SID inválido";
inline constexpr std::string_view kPipeAcceptTimedOut = "auxiliar não conectou no prazo";
inline constexpr std::string_view kPipeNameRefused = "nome de pipe inválido";
inline constexpr std::string_view kPipeServerOutsideServices =
    "servidor do pipe fora da sessão de serviços";
inline constexpr std::string_view kPipeFolderUnsafe = "pasta do pipe gravável por outros usuários";

// Where the sockets live and who must own a server. Production uses the
// defaults; tests point at a folder of their own and name the owner.
struct PipeNamespace {
    std::filesystem::path dir = "/run/kesto-host";
    uid_t server_owner = 0;
};

bool pipe_name_is_valid(std::string_view name);
bool user_sid_is_valid(std::string_view sid);
// The SID text of a Unix user, as pipe_server_create takes it.
std::string unix_user_sid(uid_t uid);

// The shared owner of one end of the pipe, closed when the last copy goes.
class PipeHandle {
  public:
    struct State;
    PipeHandle() = default;
    explicit PipeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    State* state() const { return state_.get(); }

  private:
    std::shared_ptr<State> state_;
};

struct AcceptedClient {
    PipeHandle pipe;
    std::uint32_t session_id = 0;
    std::uint32_t process_id = 0;
};

// The server end, listening and not yet connected. A name that already has a
// server fails with the system's error.
[[nodiscard]] std::expected<PipeHandle, IoError> pipe_server_create(std::string_view name,
                                                                    std::string_view user_sid,
                                                                    const PipeNamespace& ns = {});

// Waits for the one client. A client of neither root nor the session's user
// is dropped and the wait goes on. Once a client is in, the listening socket
// is closed and its name removed.
[[nodiscard]] std::expected<AcceptedClient, IoError> pipe_accept_timeout(
    const PipeHandle& pipe, std::chrono::nanoseconds timeout);

// The helper's end: connected at once or failing at once.
[[nodiscard]] std::expected<PipeHandle, IoError> pipe_client_connect(std::string_view name,
                                                                     const PipeNamespace& ns = {});

// An already connected stream socket as one end (socketpair in tests).
PipeHandle pipe_adopt_socket(int fd);

// The calling process's login session: its logind session, else its
// audit session id.
[[nodiscard]] std::expected<std::uint32_t, IoError> current_session_id();

// At most kPipeIoChunk bytes; 0 is the end of the stream (a reset peer too).
[[nodiscard]] std::expected<std::size_t, IoError> pipe_read_overlapped(const PipeHandle& pipe,
                                                                       std::span<std::uint8_t> buf);
// At most kPipeIoChunk bytes; a gone peer is an error, never a signal.
[[nodiscard]] std::expected<std::size_t, IoError> pipe_write_overlapped(
    const PipeHandle& pipe, std::span<const std::uint8_t> bytes);

// What waits to be read, looked at without taking it and without blocking:
// up to the buffer's size copied, and how many bytes wait in all (at least
// as many as were copied).
struct PipePeek {
    std::size_t copied = 0;
    std::size_t available = 0;
};
[[nodiscard]] std::expected<PipePeek, IoError> pipe_peek(const PipeHandle& pipe,
                                                         std::span<std::uint8_t> buf);

// Like write all, but gives up with a time-out once `bound` has passed, so a
// peer that stopped reading cannot hold the caller. A frame cut by it leaves
// the stream unusable: the caller drops the pipe.
[[nodiscard]] std::expected<void, IoError> pipe_write_all_within(
    const PipeHandle& pipe, std::span<const std::uint8_t> bytes, std::chrono::milliseconds bound);

// Ends both directions at once: reads blocked on either end return the end
// of the stream and further writes fail. The handle stays open.
void pipe_shutdown(const PipeHandle& pipe);

// A connected byte stream: what the frame codec runs over.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    [[nodiscard]] virtual std::expected<std::size_t, IoError> read_some(
        std::span<std::uint8_t> buf) = 0;
    [[nodiscard]] virtual std::expected<std::size_t, IoError> write_some(
        std::span<const std::uint8_t> bytes) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> flush() { return {}; }
};

// Reads until the buffer is full; an end before that is UnexpectedEof.
[[nodiscard]] std::expected<void, IoError> read_exact(ByteStream& stream,
                                                      std::span<std::uint8_t> buf);
// Writes every byte; a write that takes none is WriteZero.
[[nodiscard]] std::expected<void, IoError> write_all(ByteStream& stream,
                                                     std::span<const std::uint8_t> bytes);

// A PipeHandle as a byte stream.
class PipeStream final : public ByteStream {
  public:
    explicit PipeStream(PipeHandle pipe) : pipe_(std::move(pipe)) {}
    [[nodiscard]] std::expected<std::size_t, IoError> read_some(
        std::span<std::uint8_t> buf) override {
        return pipe_read_overlapped(pipe_, buf);
    }
    [[nodiscard]] std::expected<std::size_t, IoError> write_some(
        std::span<const std::uint8_t> bytes) override {
        return pipe_write_overlapped(pipe_, bytes);
    }
    const PipeHandle& pipe() const { return pipe_; }

  private:
    PipeHandle pipe_;
};

}  // namespace zel::platform
