#pragma once
// The far end of a bridge connection as a test drives it: what arrives is
// queued for waits with generous limits; what the test sends goes out as
// a helper or a service would send it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"
#include "zel/base/thread_queue.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/ipc/message.hpp"
#include "zel/platform/named_pipe.hpp"

namespace zel::ipc::testing {

inline constexpr std::chrono::seconds kPatience{30};

class FarEnd {
  public:
    FarEnd(IpcReader reader, IpcWriter writer) : writer_(std::move(writer)) {
        auto [sender, inbox] = base::ThreadQueue<IpcMessage>::make(1 << 16);
        inbox_.emplace(std::move(inbox));
        reader_ = std::jthread([reader = std::move(reader), sender = std::move(sender)]() mutable {
            while (auto message = ipc_read_msg(reader))
                if (sender.try_send(std::move(*message)) !=
                    base::ThreadQueue<IpcMessage>::Offer::Accepted)
                    break;
        });
    }

    ~FarEnd() { close_writer(); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // The next message; fails the test when none comes in time.
    IpcMessage next() {
        auto item = inbox_->receive_for(kPatience);
        if (!item || !*item) {
            ADD_FAILURE() << "no message from the other end";
            return msg::InputOpen{};
        }
        return std::move(**item);
    }
    template <class T>
    T next_as() {
        IpcMessage message = next();
        if (auto* typed = std::get_if<T>(&message))
            return std::move(*typed);
        ADD_FAILURE() << "unexpected message " << debug_form(message);
        return T{};
    }
    // True once the other end has closed (everything it sent was taken).
    bool closed_within(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto item = inbox_->receive_for(std::chrono::milliseconds(200));
            if (!item)
                return true;
        }
        return false;
    }
    void send(const IpcMessage& message) {
        ASSERT_TRUE(writer_ && ipc_write_msg(*writer_, message).has_value());
    }
    // Bytes in one write: several frames that arrive together, or a cut one.
    void send_bytes(std::span<const std::uint8_t> bytes) {
        ASSERT_TRUE(writer_ && platform::write_all(*writer_, bytes).has_value());
    }
    // Stops reading: what the other side writes piles up in the pipe.
    const platform::PipeHandle& pipe() const { return writer_->pipe(); }
    // This end goes away: both directions end, as when the process dies.
    void close_writer() {
        if (writer_)
            platform::pipe_shutdown(writer_->pipe());
        writer_.reset();
    }

  private:
    std::jthread reader_;
    std::optional<base::ThreadQueue<IpcMessage>::Receiver> inbox_;
    std::optional<IpcWriter> writer_;
};

// The frames of these messages, one after the other, as one buffer.
inline Bytes frames_of(std::initializer_list<IpcMessage> messages) {
    Bytes out;
    for (const auto& message : messages) {
        const auto raw = ipc_encode_msg(message);
        const auto frame = ipc_frame_bytes(raw.type, raw.payload);
        EXPECT_TRUE(frame.has_value());
        if (frame)
            out.insert(out.end(), frame->begin(), frame->end());
    }
    return out;
}

// The log lines written while it lives.
using zel::test::LogLines;

// One connection: the halves of this side and the driven far end.
struct Connected {
    IpcReader reader;
    IpcWriter writer;
    std::unique_ptr<FarEnd> far;
};
inline Connected connect_far_end() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto near = ipc_split(platform::pipe_adopt_socket(fds[0]));
    auto far = ipc_split(platform::pipe_adopt_socket(fds[1]));
    return Connected{std::move(near.reader), std::move(near.writer),
                     std::make_unique<FarEnd>(std::move(far.reader), std::move(far.writer))};
}

}  // namespace zel::ipc::testing
