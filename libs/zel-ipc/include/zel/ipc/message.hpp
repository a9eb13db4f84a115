#pragma once
// The messages that follow the handshake, one per frame: the type byte names
// the message, the payload carries its fields. The decoder does not look at
// direction; receivers ignore (and log) messages meant for the other side.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/ipc/consent_wire.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/ipc/ipc_error.hpp"
#include "zel/proto/input_msg.hpp"

namespace zel::ipc {

using Bytes = std::vector<std::uint8_t>;

// One encoded picture as the helper's capture gives it: the Annex B bytes,
// the 90 kHz presentation time and whether it is an IDR picture.
struct VideoUnit {
    Bytes data;
    std::uint64_t pts_90khz = 0;
    bool keyframe = false;
    friend bool operator==(const VideoUnit&, const VideoUnit&) = default;
};

// The host status for the helper's windows.
struct StatusWire {
    std::string device_name;
    std::optional<std::string> tenant;
    std::optional<std::string> device_id;
    bool online = false;
    // The granted permission names while a session is active.
    std::optional<std::vector<std::string>> session;
    friend bool operator==(const StatusWire&, const StatusWire&) = default;
};

namespace msg {
struct ConsentAsk {
    std::uint64_t id = 0;
    ConsentWire req;
    friend bool operator==(const ConsentAsk&, const ConsentAsk&) = default;
};
struct ConsentReply {
    std::uint64_t id = 0;
    std::optional<std::vector<std::string>> accept;  // nothing: refused
    friend bool operator==(const ConsentReply&, const ConsentReply&) = default;
};
struct CaptureStart {
    Bytes settings;  // the `Video` settings' JSON text, unchanged
    friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};
struct CaptureStop {
    friend bool operator==(const CaptureStop&, const CaptureStop&) = default;
};
struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct Frame {
    VideoUnit unit;
    friend bool operator==(const Frame&, const Frame&) = default;
};
struct CaptureFailed {
    std::string text;
    friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
};
struct InputOpen {
    friend bool operator==(const InputOpen&, const InputOpen&) = default;
};
struct Input {
    proto::InputMsg input;
    friend bool operator==(const Input&, const Input&) = default;
};
struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
struct Clipboard {
    Bytes bytes;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct FileChunk {
    Bytes bytes;
    friend bool operator==(const FileChunk&, const FileChunk&) = default;
};
struct InputFailed {
    std::string text;
    friend bool operator==(const InputFailed&, const InputFailed&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct EndSession {
    friend bool operator==(const EndSession&, const EndSession&) = default;
};
struct Status {
    StatusWire status;
    friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace msg

using IpcMessage =
    std::variant<msg::ConsentAsk, msg::ConsentReply, msg::CaptureStart, msg::CaptureStop,
                 msg::KeyframeRequest, msg::Frame, msg::CaptureFailed, msg::InputOpen, msg::Input,
                 msg::ReleaseAll, msg::Clipboard, msg::FileChunk, msg::InputFailed, msg::Shutdown,
                 msg::EndSession, msg::Status>;

// Type bytes.
namespace msg_type {
inline constexpr std::uint8_t kConsentAsk = 16;
inline constexpr std::uint8_t kConsentReply = 17;
inline constexpr std::uint8_t kCaptureStart = 32;
inline constexpr std::uint8_t kCaptureStop = 33;
inline constexpr std::uint8_t kKeyframeRequest = 34;
inline constexpr std::uint8_t kFrame = 35;
inline constexpr std::uint8_t kCaptureFailed = 36;
inline constexpr std::uint8_t kInputOpen = 48;
inline constexpr std::uint8_t kInput = 49;
inline constexpr std::uint8_t kReleaseAll = 50;
inline constexpr std::uint8_t kClipboard = 51;
inline constexpr std::uint8_t kFileChunk = 52;
inline constexpr std::uint8_t kInputFailed = 53;
inline constexpr std::uint8_t kShutdown = 64;
inline constexpr std::uint8_t kEndSession = 65;
inline constexpr std::uint8_t kStatus = 66;
}  // namespace msg_type

enum class IpcDirection { ServiceToHelper, HelperToService };

std::uint8_t ipc_type_of(const IpcMessage& message);
IpcDirection ipc_direction_of(const IpcMessage& message);
// "ConsentReply", "Frame", ...
std::string_view ipc_message_name(const IpcMessage& message);

// The log form: the variant's name and its fields; byte payloads show their
// length only, and an input only its kind.
std::string debug_form(const IpcMessage& message);

// The payload of a message. Cannot fail; the size limit is the writer's.
RawFrame ipc_encode_msg(const IpcMessage& message);
// Takes the payload over; BadFrame with the codec's fixed texts.
[[nodiscard]] std::expected<IpcMessage, IpcError> ipc_decode_msg(std::uint8_t type, Bytes payload);

// One message as one frame, then a flush.
[[nodiscard]] std::expected<void, IpcError> ipc_write_msg(platform::ByteStream& writer,
                                                          const IpcMessage& message);
// Several messages as their frames, in order, in one write-all and one flush:
// the same bytes as one ipc_write_msg each. A message above the size limit
// makes the whole batch write nothing.
[[nodiscard]] std::expected<void, IpcError> ipc_write_msgs(platform::ByteStream& writer,
                                                           std::span<const IpcMessage> messages);
// The same within a bound on a pipe's writer half: a peer that stopped
// reading gives an Io time-out instead of holding the caller.
[[nodiscard]] std::expected<void, IpcError> ipc_write_msg_within(const IpcWriter& writer,
                                                                 const IpcMessage& message,
                                                                 std::chrono::milliseconds bound);
[[nodiscard]] std::expected<IpcMessage, IpcError> ipc_read_msg(platform::ByteStream& reader);

// The JSON records on their own (compact writers, strict readers).
std::string ask_json(std::uint64_t id, const ConsentWire& req);
std::string reply_json(std::uint64_t id, const std::optional<std::vector<std::string>>& accept);
std::string status_json(const StatusWire& status);

}  // namespace zel::ipc
