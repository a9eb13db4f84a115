#pragma once
// The ports: every way the session core reaches the network, the user, the
// screen and the disk. Each port object may be called from any thread.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "zel/agent_core/input_msg.hpp"
#include "zel/agent_core/journal.hpp"
#include "zel/proto/f5.hpp"
#include "zel/proto/records.hpp"

namespace zel::agent_core {

namespace asio = boost::asio;

// A monotonic instant: the time since the clock's origin.
using Instant = std::chrono::nanoseconds;
using ByteVec = std::vector<std::uint8_t>;

// The error of a port: whether the same call may succeed later (a network
// or device hiccup) or will not (refused, malformed), and the text the logs
// show in `erro`. It becomes a bare string only where it is shown.
struct [[nodiscard]] PortError {
    enum class Kind { Temporary, Permanent };
    Kind kind = Kind::Permanent;
    std::string text;

    static PortError temporary(std::string text) { return {Kind::Temporary, std::move(text)}; }
    static PortError permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
    bool is_temporary() const { return kind == Kind::Temporary; }
    friend bool operator==(const PortError&, const PortError&) = default;
};
inline const std::string& to_text(const PortError& error) {
    return error.text;
}

// One event of the signalling client.
struct F5Connected {
    friend bool operator==(const F5Connected&, const F5Connected&) = default;
};
struct F5Disconnected {
    friend bool operator==(const F5Disconnected&, const F5Disconnected&) = default;
};
struct F5Stopped {
    friend bool operator==(const F5Stopped&, const F5Stopped&) = default;
};
using F5Event = std::variant<F5Connected, proto::Message, F5Disconnected, F5Stopped>;

class SignalingPort {
  public:
    virtual ~SignalingPort() = default;
    // Queues the message; waits only for room in the outgoing queue.
    [[nodiscard]] virtual asio::awaitable<std::expected<void, PortError>> send(
        proto::Message message) = 0;
    // The next event; nothing once the stream has ended. A cancelled receive
    // loses no event.
    virtual asio::awaitable<std::optional<F5Event>> recv() = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Whole Unix seconds; 0 before 1970.
    virtual std::uint64_t now_unix() const = 0;
    // Completes once now() has reached `when` (at once when it has), or when
    // the wait is cancelled.
    virtual asio::awaitable<void> wait_until(Instant when) = 0;
};

// What the local user is asked before an operator may connect.
struct ConsentRequest {
    std::array<std::uint8_t, 16> session_id{};
    std::string name;
    std::string email;
    std::string company;
    std::vector<std::string> permissions;  // strictly ascending
    bool unattended_requested = false;
    friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

class ConsentPort {
  public:
    virtual ~ConsentPort() = default;
    // Blocks until the user answers: the granted names, or nothing for a
    // refusal. Run off the session's task, on a thread the session joins when
    // it ends: once `stop` is requested the ask closes the question and
    // returns soon (its answer is dropped).
    [[nodiscard]] virtual std::optional<std::vector<std::string>> ask(const ConsentRequest& request,
                                                                      std::stop_token stop) = 0;
};

// One encoded picture as it travels from the capture thread through the
// session to the video transport (and inside the helper's frame messages).
struct AccessUnit {
    // Annex B byte stream exactly as the encoder returned it: one or more NAL
    // units, each after a start code. Never empty.
    ByteVec data;
    // Presentation time in 90 kHz ticks since the capture started streaming.
    std::uint64_t pts_90khz = 0;
    // True when the unit holds an IDR picture (a NAL unit of type 5).
    bool keyframe = false;
};

class FrameStream {
  public:
    virtual ~FrameStream() = default;
    // A unit, nothing when none came within 200 ms (or sooner, once `stop` is
    // requested), or the error that ended the capture.
    [[nodiscard]] virtual std::expected<std::optional<AccessUnit>, PortError> next_frame(
        std::stop_token stop) = 0;
    virtual void request_keyframe() = 0;
};

class InputSink {
  public:
    virtual ~InputSink() = default;
    virtual void input(const InputMsg& message) = 0;
    // Messages that arrived together, in order; a sink that can inject them
    // at once saves a system call per message.
    virtual void input_batch(std::span<const InputMsg> messages) {
        for (const InputMsg& m : messages)
            input(m);
    }
    virtual void release_all() = 0;
    virtual void clipboard(std::span<const std::uint8_t> bytes) = 0;
    virtual void file(std::span<const std::uint8_t> chunk) = 0;
};

class MediaPort {
  public:
    virtual ~MediaPort() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<FrameStream>, PortError>
    start_capture() = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputSink>, PortError> open_input() = 0;
};

class JournalPort {
  public:
    virtual ~JournalPort() = default;
    virtual void record(JournalEvent event) = 0;
};

class EpochMarksPort {
  public:
    virtual ~EpochMarksPort() = default;
    virtual proto::EpochMarks load() = 0;
    [[nodiscard]] virtual std::expected<void, PortError> save(const proto::EpochMarks& marks) = 0;
};

class KeyListSource {
  public:
    virtual ~KeyListSource() = default;
    // One fetch from the key-list service: the signed bytes as served, or the
    // error.
    [[nodiscard]] virtual asio::awaitable<std::expected<ByteVec, PortError>> fetch() = 0;
};

class KeyListCachePort {
  public:
    virtual ~KeyListCachePort() = default;
    [[nodiscard]] virtual std::optional<ByteVec> load() = 0;
    virtual void store(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace zel::agent_core
