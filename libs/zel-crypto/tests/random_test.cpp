#include "zel/crypto/random.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zel::crypto {
namespace {

TEST(Random, FillsFromTheSystem) {
    const auto a = random_array<32>();
    const auto b = random_array<32>();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, (std::array<std::uint8_t, 32>{}));
}

// Scripted answers of the system call, one per call.
struct Script {
    static inline std::vector<ssize_t> answers;
    static inline std::vector<int> errnos;
    static inline std::size_t calls = 0;
    static ssize_t call(void* buf, std::size_t len, unsigned int) {
        const std::size_t i = calls++;
        if (i >= answers.size())
            return 0;
        if (answers[i] < 0) {
            errno = errnos[i];
            return -1;
        }
        const auto n = std::min(static_cast<std::size_t>(answers[i]), len);
        std::memset(buf, 0xab, n);
        return static_cast<ssize_t>(n);
    }
};

TEST(Random, RetriesInterruptsAndShortReadsAndReportsFailure) {
    struct Case {
        std::vector<ssize_t> answers;
        std::vector<int> errnos;
        bool ok;
    };
    const Case cases[] = {
        {{-1, 16}, {EINTR, 0}, true},  // interrupted, then whole
        {{5, 5, 6}, {0, 0, 0}, true},  // three short reads
        {{-1}, {ENOSYS}, false},       // no system call
        {{8, -1}, {0, EIO}, false},    // failure after some bytes
        {{0}, {0}, false},             // no progress
    };
    for (const auto& c : cases) {
        Script::answers = c.answers;
        Script::errnos = c.errnos;
        Script::calls = 0;
        std::array<std::uint8_t, 16> buf{};
        const auto r = fill_random_with(&Script::call, buf);
        EXPECT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            std::array<std::uint8_t, 16> filled;
            filled.fill(0xab);
            EXPECT_EQ(buf, filled);
        } else {
            EXPECT_EQ(r.error(), RandomError::Unavailable);
        }
    }
    EXPECT_EQ(to_text(RandomError::Unavailable), "falha do gerador aleatório do sistema");
}

}  // namespace
}  // namespace zel::crypto
