// Setting up an association over the process-wide usrsctp stack.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usrsctp.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "../../src/sctp_checksum.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc {
namespace {

// A refused set-up returns its error and leaves the stack usable: the
// half-built association is torn down without the lock held (it used to
// deadlock here), and a size usrsctp cannot take is refused, not narrowed.
TEST(SctpAssociation, RefusedSetUpReturnsItsErrorAndLeavesTheStackUsable) {
    constexpr auto kAboveInt = static_cast<std::size_t>(INT_MAX) + 1;
    struct Case {
        const char* name;
        std::size_t send_buffer;
        std::size_t receive_buffer;
        const char* detail_start;
    };
    const Case cases[] = {
        {"send buffer above int", kAboveInt, 1048576, "buffers: tamanho acima de 2147483647"},
        {"receive buffer above int", 1048576, kAboveInt << 1, "buffers: tamanho acima de"},
        // Refused by usrsctp itself, after the socket was made.
        {"buffer the stack refuses", 0, 1048576, "buffers: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SctpConfig config;
        config.send_buffer = c.send_buffer;
        config.receive_buffer = c.receive_buffer;
        auto refused = SctpAssociation::create(config);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ErrorKind::Sctp);
        EXPECT_TRUE(refused.error().detail.starts_with(c.detail_start)) << refused.error().detail;

        auto fine = SctpAssociation::create(SctpConfig{});
        ASSERT_TRUE(fine.has_value()) << fine.error().detail;
        ASSERT_TRUE((*fine)->connect(Instant{}).has_value());
        EXPECT_TRUE((*fine)->poll_transmit().has_value());  // its INIT
    }
}

// Bit by bit, straight from the definition (reflected 0x1EDC6F41).
std::uint32_t crc32c_bitwise(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xffffffffU;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0x82f63b78U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// usrsctp leaves the checksum to us; a wrong one makes every peer that checks
// it (browsers do) drop every packet.
TEST(SctpChecksum, MatchesTheDefinitionAtEveryLengthAndFillsOutgoingPackets) {
    const std::vector<std::uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(detail::sctp_crc32c(check), 0xe3069283U);
    std::mt19937 rng(3);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1200u, 1201u}) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        EXPECT_EQ(detail::sctp_crc32c(data), crc32c_bitwise(data)) << n;
    }

    auto a = SctpAssociation::create(SctpConfig{});
    ASSERT_TRUE(a.has_value()) << a.error().detail;
    ASSERT_TRUE((*a)->connect(Instant{}).has_value());
    auto init = (*a)->poll_transmit();
    ASSERT_TRUE(init.has_value());
    ASSERT_GE(init->size(), 12u);
    std::uint32_t stored = 0;
    std::memcpy(&stored, init->data() + 8, 4);
    std::memset(init->data() + 8, 0, 4);
    EXPECT_EQ(stored, crc32c_bitwise(*init));
}

// One side of an association whose packets cross a datagram socket: sends
// what the association has for the peer, then takes in what arrived within
// the wait, and runs its timers.
class SocketSide {
  public:
    SocketSide(SctpAssociation& a, int fd) : a_(a), fd_(fd) {}

    // false once the peer closed its end.
    bool step(std::chrono::milliseconds wait) {
        while (auto p = a_.poll_transmit()) {
            (void)::send(fd_, p->data(), p->size(), MSG_NOSIGNAL);
            last_ = std::move(*p);
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0) {
                    return false;
                }
                if (n < 0) {
                    break;
                }
                (void)a_.handle_packet({buf.data(), static_cast<std::size_t>(n)},
                                       std::chrono::steady_clock::now());
            }
        }
        (void)a_.handle_timeout(std::chrono::steady_clock::now());
        return true;
    }

    // The last packet sent again with one bit of its checksum flipped.
    void send_spoilt() {
        ASSERT_GE(last_.size(), 12u);
        last_[8] ^= 1;
        (void)::send(fd_, last_.data(), last_.size(), MSG_NOSIGNAL);
    }

  private:
    SctpAssociation& a_;
    int fd_;
    std::vector<std::uint8_t> last_;
};

// The child's side: usrsctp with its own checksum check on input, which
// drops any packet whose checksum is wrong. Echoes every message it gets.
// Exit status 0: exactly one bad packet, the one spoilt on purpose last.
int run_checking_peer(int fd) {
    auto b = SctpAssociation::create(SctpConfig{});
    // After the stack was set up: setting it up turns the check off.
    usrsctp_disable_crc32c_offload();
    sctpstat before{};
    usrsctp_get_stat(&before);
    if (!b || !(*b)->connect(std::chrono::steady_clock::now())) {
        return 10;
    }
    SocketSide side(**b, fd);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && side.step(std::chrono::milliseconds(20))) {
        while (auto e = (*b)->poll_event()) {
            if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
                (void)(*b)->send(m->stream, m->ppid, m->data, {});
            }
        }
    }
    sctpstat after{};
    usrsctp_get_stat(&after);
    const auto bad = after.sctps_badsum - before.sctps_badsum;
    return bad == 1 ? 0 : bad == 0 ? 12 : 11;
}

// Our checksum is only ever written by us (usrsctp is told it is
// offloaded), so a peer that checks it, as browsers do, is the real test:
// usrsctp itself with its check on, in a child process so that the check
// stays off in ours. The association comes up and a message of many packets
// comes back whole; one packet spoilt on purpose shows that the check ran.
TEST(SctpChecksum, APeerThatChecksEveryPacketTakesOurs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(run_checking_peer(fds[1]));
    }
    ::close(fds[1]);

    auto a = SctpAssociation::create(SctpConfig{});
    ASSERT_TRUE(a.has_value()) << a.error().detail;
    ASSERT_TRUE((*a)->connect(std::chrono::steady_clock::now()).has_value());
    SocketSide side(**a, fds[0]);
    std::vector<std::uint8_t> message(16384 + 77);
    std::mt19937 rng(5);
    for (auto& byte : message) {
        byte = static_cast<std::uint8_t>(rng());
    }
    bool sent = false;
    std::optional<std::vector<std::uint8_t>> echoed;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!echoed && std::chrono::steady_clock::now() < end &&
           side.step(std::chrono::milliseconds(20))) {
        if ((*a)->is_up() && !sent) {
            auto r = (*a)->send(3, 53, message, {});
            sent = r && *r;
        }
        while (auto e = (*a)->poll_event()) {
            if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
                EXPECT_EQ(m->stream, 3);
                EXPECT_EQ(m->ppid, 53u);
                echoed = std::move(m->data);
            }
        }
    }
    side.send_spoilt();
    ::close(fds[0]);  // the child ends with its end closed
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(echoed.has_value()) << "no echo from the checking peer";
    EXPECT_EQ(*echoed, message);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: one of ours was bad, 12: nothing was checked";
}

}  // namespace
}  // namespace zel::rtc
