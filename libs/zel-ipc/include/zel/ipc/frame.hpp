#pragma once
// Frames of the service-helper channel: a 32-bit little-endian length (the
// payload's length + 1), one type byte, the payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/ipc/ipc_error.hpp"
#include "zel/platform/named_pipe.hpp"

namespace zel::ipc {

inline constexpr std::size_t kMaxFramePayload = 0xFFFFFF;
inline constexpr std::uint32_t kMaxFrameLength = 0x1000000;

struct RawFrame {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const RawFrame&, const RawFrame&) = default;
};

// The whole frame in one buffer; a payload above the limit is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IpcError> ipc_frame_bytes(
    std::uint8_t type, std::span<const std::uint8_t> payload);

// One frame in one write-all call; a payload above the limit writes nothing.
[[nodiscard]] std::expected<void, IpcError> ipc_write_frame(platform::ByteStream& stream,
                                                            std::uint8_t type,
                                                            std::span<const std::uint8_t> payload);

// The end of the stream inside the length is Closed; a length of 0 or above
// the limit is refused before anything more is read; the rest of the frame
// must follow (its end there is Io). Allocates exactly the frame's length.
[[nodiscard]] std::expected<RawFrame, IpcError> ipc_read_frame(platform::ByteStream& stream);

// The halves of an authenticated connection. The reader half belongs to one
// reading thread; writers of the writer half hold one lock around each
// message they write, so frames never interleave.
class IpcReader final : public platform::ByteStream {
  public:
    explicit IpcReader(platform::PipeHandle pipe) : stream_(std::move(pipe)) {}
    [[nodiscard]] std::expected<std::size_t, platform::IoError> read_some(
        std::span<std::uint8_t> buf) override {
        return stream_.read_some(buf);
    }
    const platform::PipeHandle& pipe() const { return stream_.pipe(); }

  private:
    [[nodiscard]] std::expected<std::size_t, platform::IoError> write_some(
        std::span<const std::uint8_t>) override;
    platform::PipeStream stream_;
};

class IpcWriter final : public platform::ByteStream {
  public:
    explicit IpcWriter(platform::PipeHandle pipe) : stream_(std::move(pipe)) {}
    [[nodiscard]] std::expected<std::size_t, platform::IoError> write_some(
        std::span<const std::uint8_t> bytes) override {
        return stream_.write_some(bytes);
    }
    [[nodiscard]] std::expected<void, platform::IoError> flush() override {
        return stream_.flush();
    }
    const platform::PipeHandle& pipe() const { return stream_.pipe(); }

  private:
    [[nodiscard]] std::expected<std::size_t, platform::IoError> read_some(
        std::span<std::uint8_t>) override;
    platform::PipeStream stream_;
};

struct IpcHalves {
    IpcReader reader;
    IpcWriter writer;
};

IpcHalves ipc_split(const platform::PipeHandle& pipe);

// Whether ipc_read_frame on the reader would return at once: a whole frame
// waits, or a length it refuses. Takes nothing from the pipe and never
// blocks; false when in doubt, and the blocking read then tells.
[[nodiscard]] bool ipc_frame_waiting(const IpcReader& reader);

}  // namespace zel::ipc
