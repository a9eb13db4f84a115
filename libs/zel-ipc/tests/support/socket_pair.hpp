#pragma once
// Two connected ends for the channel's tests: `end` is a pipe handle, `raw`
// the other side's bare socket, for writing exactly the bytes a case needs.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "zel/platform/named_pipe.hpp"

namespace zel::ipc::test {

struct RawPair {
    platform::PipeHandle end;
    int raw = -1;

    RawPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        end = platform::pipe_adopt_socket(fds[0]);
        raw = fds[1];
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;
    ~RawPair() { close_raw(); }

    void send(std::span<const std::uint8_t> bytes) const {
        ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // No more bytes from the raw side: the handle's reads meet the end.
    void end_writes() const { ::shutdown(raw, SHUT_WR); }
    void close_raw() {
        if (raw >= 0)
            ::close(raw);
        raw = -1;
    }
    // What reached the raw side so far, without waiting.
    std::vector<std::uint8_t> drain() const {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[65536];
        for (;;) {
            const auto n = ::recv(raw, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// Two pipe handles joined to each other.
struct HandlePair {
    platform::PipeHandle a;
    platform::PipeHandle b;
    HandlePair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = platform::pipe_adopt_socket(fds[0]);
        b = platform::pipe_adopt_socket(fds[1]);
    }
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace zel::ipc::test
