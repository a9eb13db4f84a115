// Frames over a connected socket: the limits, the Closed / Io split, and
// lengths refused before any allocation.

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "socket_pair.hpp"
#include "zel/ipc/frame.hpp"

namespace zel::ipc {
namespace {

using test::RawPair;

// Low byte first, the order of a frame's length: 5 becomes 5, 0, 0, 0.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

TEST(Frame, LargestPayloadRoundTripsAndOneMoreByteWritesNothing) {
    test::HandlePair pair;
    platform::PipeStream writer(pair.a);
    platform::PipeStream reader(pair.b);
    std::vector<std::uint8_t> payload(kMaxFramePayload);
    // Values that change from byte to byte, wrapping at 256, let a lost or shifted piece show up
    // in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);

    auto bytes = ipc_frame_bytes(9, payload);
    ASSERT_TRUE(bytes);
    // The length counts the type byte, so the largest payload of 16777215 bytes gives 16777216, or
    // 0x01000000, sent low byte first.
    EXPECT_EQ(std::vector(bytes->begin(), bytes->begin() + 5),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x01, 9}));

    std::expected<void, IpcError> written;
    // The write needs its own thread: a frame this large can exceed what the socket holds, and the
    // write would then wait for a reader that never starts.
    std::jthread send([&] { written = ipc_write_frame(writer, 9, payload); });
    auto frame = ipc_read_frame(reader);
    // Joined before written is looked at, since the other thread sets it.
    send.join();
    ASSERT_TRUE(written);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 9);
    EXPECT_TRUE(frame->payload == payload);

    // One byte over the limit. The refusal has to come before the head is written, so the raw end
    // must find nothing at all.
    payload.push_back(0);
    RawPair raw;
    platform::PipeStream out(raw.end);
    auto refused = ipc_write_frame(out, 9, payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IpcError::bad_frame("quadro grande demais"));
    EXPECT_EQ(to_text(refused.error()), "quadro inválido: quadro grande demais");
    EXPECT_TRUE(raw.drain().empty());
}

TEST(Frame, EmptyPayloadIsLengthOne) {
    RawPair raw;
    platform::PipeStream s(raw.end);
    ASSERT_TRUE(ipc_write_frame(s, 33, {}));
    // Length 1 stands for the type byte alone, with no payload behind it.
    EXPECT_EQ(raw.drain(), (std::vector<std::uint8_t>{1, 0, 0, 0, 33}));
    raw.send(std::vector<std::uint8_t>{1, 0, 0, 0, 64});
    auto frame = ipc_read_frame(s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 64);
    EXPECT_TRUE(frame->payload.empty());
}

// One input for ipc_frame_waiting. Where waiting is true but frame is empty, the read that follows
// must fail with the bad-length error instead of giving a frame.
struct WaitingCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool waiting;
    std::optional<RawFrame> frame;  // what the read then gives at once
};

// Waiting means that a read would not block, not that the frame is good. A length of 0 or above
// the limit therefore counts as waiting: its four bytes are enough for the read to refuse it. A
// valid length counts only once all the bytes it promises are there.
TEST(Frame, WaitingOnlyWhenAReadWouldReturnAtOnceAndLookingTakesNothing) {
    const WaitingCase cases[] = {
        {"nothing", {}, false, std::nullopt},
        {"part of the length", {3, 0, 0}, false, std::nullopt},
        {"the length and part of the rest", {3, 0, 0, 0, 9, 1}, false, std::nullopt},
        {"a whole frame", {3, 0, 0, 0, 9, 1, 2}, true, RawFrame{9, {1, 2}}},
        {"a whole frame and part of the next", {1, 0, 0, 0, 33, 2, 0}, true, RawFrame{33, {}}},
        {"a length of 0", {0, 0, 0, 0}, true, std::nullopt},
        {"a length above the limit", le32(kMaxFrameLength + 1), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawPair raw;
        if (!c.bytes.empty())
            raw.send(c.bytes);
        IpcReader reader(raw.end);
        EXPECT_EQ(ipc_frame_waiting(reader), c.waiting);
        EXPECT_EQ(ipc_frame_waiting(reader), c.waiting);  // looked at twice, still there
        if (c.waiting) {
            auto frame = ipc_read_frame(reader);
            if (c.frame) {
                ASSERT_TRUE(frame);
                EXPECT_EQ(*frame, *c.frame);
            } else {
                EXPECT_EQ(frame.error(), IpcError::bad_frame("comprimento de quadro inválido"));
            }
        }
    }
    // A closed pipe with nothing left is no frame: the read tells it is closed.
    RawPair raw;
    raw.close_raw();
    IpcReader reader(raw.end);
    EXPECT_FALSE(ipc_frame_waiting(reader));
    EXPECT_EQ(ipc_read_frame(reader).error(), IpcError::closed());
}

TEST(Frame, RefusedLengthLeavesTheRestUnread) {
    // 0 is too small because the type byte is always counted; the others are the first length over
    // the limit and the largest 32-bit value.
    for (std::uint32_t len : {0u, kMaxFrameLength + 1, 0xFFFFFFFFu}) {
        RawPair raw;
        platform::PipeStream s(raw.end);
        auto bytes = le32(len);
        bytes.insert(bytes.end(), {7, 8, 9});
        raw.send(bytes);
        auto frame = ipc_read_frame(s);
        ASSERT_FALSE(frame) << len;
        EXPECT_EQ(to_text(frame.error()), "quadro inválido: comprimento de quadro inválido");
        // What followed the length is still in the stream.
        std::uint8_t rest[3];
        ASSERT_TRUE(platform::read_exact(s, rest));
        // 9 is the last of the three extra bytes, so finding it third shows that the refused read
        // took just the four bytes of the length.
        EXPECT_EQ(rest[2], 9);
    }
}

// A length of 5 promises a type byte and four payload bytes. A stream that ends before the length
// is complete counts as closed, even after one to three of its bytes; once the length is known,
// the same end is an Io error.
TEST(Frame, EndInsideTheLengthIsClosedAndInsideTheBodyIsIo) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool closed;
    };
    const Case cases[] = {
        {{}, true},
        {{5}, true},
        {{5, 0}, true},
        {{5, 0, 0}, true},
        {{5, 0, 0, 0}, false},            // inside the type byte
        {{5, 0, 0, 0, 16, 1, 2}, false},  // inside the payload
    };
    for (const auto& c : cases) {
        RawPair raw;
        platform::PipeStream s(raw.end);
        if (!c.bytes.empty())
            raw.send(c.bytes);
        // Ends the stream, so the read meets its end instead of waiting for more bytes.
        raw.end_writes();
        auto frame = ipc_read_frame(s);
        ASSERT_FALSE(frame);
        if (c.closed) {
            EXPECT_EQ(frame.error(), IpcError::closed()) << c.bytes.size();
            EXPECT_EQ(to_text(frame.error()), "conexão encerrada");
        } else {
            EXPECT_EQ(frame.error().kind, IpcError::Kind::Io) << c.bytes.size();
            EXPECT_EQ(frame.error().io.kind, platform::IoError::Kind::UnexpectedEof);
            EXPECT_EQ(to_text(frame.error()), "E/S: fim inesperado do fluxo");
        }
    }
}

TEST(Frame, WriteToAGonePeerIsAnOsErrorWithoutASignal) {
    RawPair raw;
    raw.close_raw();
    platform::PipeStream s(raw.end);
    auto w = ipc_write_frame(s, 64, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IpcError::Kind::Io);
    // 32 is EPIPE on Linux. An unhandled SIGPIPE would have ended the test process before this
    // line.
    EXPECT_EQ(to_text(w.error()), "E/S: Broken pipe (os error 32)");
    // A read there is the end of the stream.
    auto r = ipc_read_frame(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IpcError::closed());
}

TEST(Frame, HalvesShareOneHandleAndOfferOneDirectionEach) {
    test::HandlePair pair;
    auto halves = ipc_split(pair.a);
    // Drops the test's own handle, so what follows works only if the halves hold the connection
    // themselves.
    pair.a = {};  // the halves keep the connection open
    platform::PipeStream peer(pair.b);
    ASSERT_TRUE(ipc_write_frame(halves.writer, 50, {}));
    auto got = ipc_read_frame(peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, 50);
    ASSERT_TRUE(ipc_write_frame(peer, 65, {}));
    got = ipc_read_frame(halves.reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, 65);
    // The reader half cannot write, nor the writer half read.
    EXPECT_FALSE(ipc_write_frame(halves.reader, 1, {}));
    // The peer has sent nothing more, so this has to fail by itself; a read that was really
    // attempted would wait.
    EXPECT_FALSE(ipc_read_frame(halves.writer));
}

}  // namespace
}  // namespace zel::ipc
