#pragma once
// Temporary in-memory stand-in for the channel's messages and halves, so the
// bridge can be built and tested before the real codec lands.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel/agent_core/input_msg.hpp"

namespace zel::winsvc {

using ByteVec = std::vector<std::uint8_t>;

struct IpcError {
    enum class Kind { Io, BadFrame, Handshake, Closed };
    Kind kind = Kind::Closed;
    std::string text;
};
std::string to_text(const IpcError& error);

struct ConsentWire {
    std::array<std::uint8_t, 16> session_id{};
    std::string name;
    std::string email;
    std::string company;
    std::vector<std::string> permissions;
    bool unattended_requested = false;
    friend bool operator==(const ConsentWire&, const ConsentWire&) = default;
};

struct StatusWire {
    std::string device_name;
    std::optional<std::string> tenant;
    std::optional<std::string> device_id;
    bool online = false;
    std::optional<std::vector<std::string>> session;
    friend bool operator==(const StatusWire&, const StatusWire&) = default;
};

namespace msg {
struct ConsentAsk {
    std::uint64_t id = 0;
    ConsentWire req;
};
struct ConsentReply {
    std::uint64_t id = 0;
    std::optional<std::vector<std::string>> accept;
};
struct CaptureStart {
    ByteVec settings;
};
struct CaptureStop {};
struct KeyframeRequest {};
struct Frame {
    std::uint64_t pts_90khz = 0;
    bool keyframe = false;
    ByteVec data;
};
struct CaptureFailed {
    std::string text;
};
struct InputOpen {};
struct Input {
    agent_core::InputMsg input;
};
struct ReleaseAll {};
struct Clipboard {
    ByteVec bytes;
};
struct FileChunk {
    ByteVec bytes;
};
struct InputFailed {
    std::string text;
};
struct Shutdown {};
struct EndSession {};
struct Status {
    StatusWire status;
};
}  // namespace msg

using IpcMessage =
    std::variant<msg::ConsentAsk, msg::ConsentReply, msg::CaptureStart, msg::CaptureStop,
                 msg::KeyframeRequest, msg::Frame, msg::CaptureFailed, msg::InputOpen, msg::Input,
                 msg::ReleaseAll, msg::Clipboard, msg::FileChunk, msg::InputFailed, msg::Shutdown,
                 msg::EndSession, msg::Status>;

std::string debug_text(const IpcMessage& message);

struct MemoryLine {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<IpcMessage> items;
    bool writer_gone = false;
    bool reader_gone = false;
};

class IpcReader {
  public:
    explicit IpcReader(std::shared_ptr<MemoryLine> in, std::shared_ptr<MemoryLine> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    IpcReader(IpcReader&&) = default;
    ~IpcReader();
    std::shared_ptr<MemoryLine> in_;
    std::shared_ptr<MemoryLine> out_;
};

class IpcWriter {
  public:
    explicit IpcWriter(std::shared_ptr<MemoryLine> out) : out_(std::move(out)) {}
    IpcWriter(IpcWriter&&) = default;
    ~IpcWriter();
    std::shared_ptr<MemoryLine> out_;
};

struct MemoryEnd {
    IpcReader reader;
    IpcWriter writer;
};
std::pair<MemoryEnd, MemoryEnd> memory_connection();

[[nodiscard]] std::expected<IpcMessage, IpcError> ipc_read_msg(IpcReader& reader);
[[nodiscard]] std::expected<void, IpcError> ipc_write_msg(IpcWriter& writer,
                                                          const IpcMessage& message);
// A write that gives up after `bound` instead of waiting for a reader.
[[nodiscard]] std::expected<void, IpcError> ipc_write_msg_within(IpcWriter& writer,
                                                                 const IpcMessage& message,
                                                                 std::chrono::milliseconds bound);

}  // namespace zel::winsvc
