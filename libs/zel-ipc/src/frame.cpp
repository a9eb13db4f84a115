/*
 * Builds, writes and reads the channel's length-prefixed frames, and splits one pipe handle into a
 * reading and a writing half. Writing assembles the whole frame in memory first, so an oversized
 * payload is refused before the stream is touched. Reading takes the four length bytes, checks
 * them, then reads the type and payload together. The waiting test applies the same length check
 * to peeked bytes, so the two must agree on what is refused.
 */
#include "zel/ipc/frame.hpp"

#include <cerrno>
#include <cstring>

#include "zel/base/byte_order.hpp"

namespace zel::ipc {

namespace {

IpcError io_error(const platform::IoError& e) {
    return IpcError::from_io(e);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IpcError> ipc_frame_bytes(
    std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxFramePayload)
        return std::unexpected(IpcError::bad_frame(ipc_text::kFrameTooLarge));
    // Five extra bytes: four for the length and one for the type. A payload of 3 bytes gives an
    // 8-byte buffer whose length field says 4, since the length counts the type but not itself.
    std::vector<std::uint8_t> buf(payload.size() + 5);
    const auto len = static_cast<std::uint32_t>(payload.size() + 1);
    base::store_le32(buf, 0, len);
    buf[4] = type;
    if (!payload.empty())
        std::memcpy(buf.data() + 5, payload.data(), payload.size());
    return buf;
}

std::expected<void, IpcError> ipc_write_frame(platform::ByteStream& stream, std::uint8_t type,
                                              std::span<const std::uint8_t> payload) {
    auto buf = ipc_frame_bytes(type, payload);
    if (!buf)
        return std::unexpected(buf.error());
    if (auto w = platform::write_all(stream, *buf); !w)
        return std::unexpected(io_error(w.error()));
    return {};
}

std::expected<RawFrame, IpcError> ipc_read_frame(platform::ByteStream& stream) {
    std::uint8_t head[4];
    if (auto r = platform::read_exact(stream, head); !r) {
        if (r.error().kind == platform::IoError::Kind::UnexpectedEof)
            return std::unexpected(IpcError::closed());
        return std::unexpected(io_error(r.error()));
    }
    const std::uint32_t len = base::load_le32(head);
    // Checked before the resize, so a peer's number cannot ask for more than kMaxFrameLength
    // bytes. Refusing 0 also guarantees that payload[0] exists below.
    if (len == 0 || len > kMaxFrameLength)
        return std::unexpected(IpcError::bad_frame(ipc_text::kBadFrameLength));
    RawFrame frame;
    frame.payload.resize(len);
    if (auto r = platform::read_exact(stream, frame.payload); !r)
        return std::unexpected(io_error(r.error()));
    // Take the type before the erase moves everything down by one: a length of 4 leaves a type and
    // 3 payload bytes.
    frame.type = frame.payload[0];
    // The payload stays in the buffer it was read into.
    frame.payload.erase(frame.payload.begin());
    return frame;
}

bool ipc_frame_waiting(const IpcReader& reader) {
    std::uint8_t head[4];
    auto peek = platform::pipe_peek(reader.pipe(), head);
    // With fewer than four bytes peeked the length is not known yet, so the answer is no.
    if (!peek || peek->copied < sizeof head)
        return false;
    const std::uint32_t len = base::load_le32(head);
    // A refused length fails the read before it waits for anything more.
    if (len == 0 || len > kMaxFrameLength)
        return true;
    // Counts the length field too: a length of 4 needs 8 bytes available.
    return peek->available >= sizeof head + len;
}

// The override is private, yet a call through a ByteStream reference still reaches it; it then
// fails with EBADF and leaves the pipe alone. IpcWriter::read_some mirrors it.
std::expected<std::size_t, platform::IoError> IpcReader::write_some(std::span<const std::uint8_t>) {
    return std::unexpected(platform::IoError::os(EBADF));
}

std::expected<std::size_t, platform::IoError> IpcWriter::read_some(std::span<std::uint8_t>) {
    return std::unexpected(platform::IoError::os(EBADF));
}

// Each half holds its own copy of the handle.
IpcHalves ipc_split(const platform::PipeHandle& pipe) {
    return IpcHalves{IpcReader(pipe), IpcWriter(pipe)};
}

}  // namespace zel::ipc
