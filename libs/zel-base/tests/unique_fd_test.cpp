#include "zel/base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zel::base {
namespace {

// The far end of a pipe tells whether a write end is still open: a read
// sees end of file only once every write end is closed.
struct Pipe {
    int read_end = -1;
    UniqueFd write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = fds[0];
        write_end = UniqueFd(fds[1]);
    }
    ~Pipe() { ::close(read_end); }
    bool writer_closed() const {
        char c;
        const ssize_t n = ::read(read_end, &c, 1);
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        return n == 0;
    }
};

TEST(UniqueFd, ClosesWithItsLastOwnerOnly) {
    Pipe p;
    EXPECT_FALSE(p.writer_closed());
    {
        UniqueFd moved = std::move(p.write_end);
        EXPECT_FALSE(p.write_end.valid());
        EXPECT_EQ(p.write_end.get(), -1);
        EXPECT_FALSE(p.writer_closed());
    }
    EXPECT_TRUE(p.writer_closed());
}

TEST(UniqueFd, MoveAssignmentClosesTheOneItReplaces) {
    Pipe a;
    Pipe b;
    a.write_end = std::move(b.write_end);
    EXPECT_TRUE(a.writer_closed());
    EXPECT_FALSE(b.writer_closed());
    a.write_end.reset();
    EXPECT_TRUE(b.writer_closed());
}

TEST(UniqueFd, ReleaseKeepsItOpenAndCloseSaysWhatTheSystemSaid) {
    Pipe p;
    const int fd = p.write_end.release();
    EXPECT_FALSE(p.write_end.valid());
    EXPECT_FALSE(p.writer_closed());
    UniqueFd again(fd);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(again.valid());
    EXPECT_TRUE(p.writer_closed());
    EXPECT_EQ(again.close(), 0);  // nothing held: nothing to close

    // A descriptor closed already: close(2) refuses it.
    UniqueFd stale(fd);
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(UniqueFd(-1).close(), 0);
}

}  // namespace
}  // namespace zel::base
