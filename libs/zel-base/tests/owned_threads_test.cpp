#include "zel/base/owned_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "zel/base/log.hpp"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

// A latch a body waits on; its own stop request does not open it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return open; });
    }
};

void wait_until_pruned_to(OwnedThreads& threads, std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (threads.size() != n && std::chrono::steady_clock::now() < limit) {
        threads.prune();
        std::this_thread::yield();
    }
}

TEST(OwnedThreads, PruneJoinsOnlyTheFinishedOnes) {
    OwnedThreads threads("teste");
    Gate first_done, second_may_end;
    ASSERT_TRUE(threads.start("primeira", [&] { first_done.release(); }));
    std::atomic<bool> second_ended{false};
    ASSERT_TRUE(threads.start("segunda", [&] {
        second_may_end.wait();
        second_ended = true;
    }));
    ASSERT_TRUE(first_done.wait());
    wait_until_pruned_to(threads, 1);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(second_ended.load());  // still running, still held

    second_may_end.release();
    wait_until_pruned_to(threads, 0);
    EXPECT_TRUE(threads.empty());
    EXPECT_TRUE(second_ended.load());
}

// Every thread hears the stop before any is joined: a body that waits for
// a later one to stop as well does not hold the owner up.
TEST(OwnedThreads, StopAsksEveryThreadBeforeJoiningAny) {
    Gate second_stopped;
    std::atomic<bool> first_saw_second{false};
    std::vector<int> ended;
    std::mutex ended_mutex;
    {
        OwnedThreads threads("teste");
        ASSERT_TRUE(threads.start("primeira", [&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            first_saw_second = second_stopped.wait(5s);
            std::lock_guard lock(ended_mutex);
            ended.push_back(1);
        }));
        ASSERT_TRUE(threads.start("segunda", [&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            second_stopped.release();
            std::lock_guard lock(ended_mutex);
            ended.push_back(2);
        }));
        threads.stop();
        EXPECT_TRUE(threads.empty());
        EXPECT_EQ(ended.size(), 2u);  // both joined before stop returned
    }
    EXPECT_TRUE(first_saw_second.load());
}

// The owner going away is a stop: nothing outlives it.
TEST(OwnedThreads, DestructorStopsAndJoins) {
    std::atomic<bool> ended{false};
    {
        OwnedThreads threads("teste");
        ASSERT_TRUE(threads.start("espera", [&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);  // a body slow to wind down is still waited for
            ended = true;
        }));
    }
    EXPECT_TRUE(ended.load());
}

struct ThrowCase {
    const char* name;
    void (*body)();
    const char* line_end;  // what the logged line ends with
};

const ThrowCase kThrowCases[] = {
    {"std_exception_escaped",
     [] { throw std::runtime_error("pipe: fechado\n2026-01-01T00:00:00Z ERROR forjado\x1b[2K"); },
     "ERROR thread de teste terminou com exceção: pipe: fechado\\n2026-01-01T00:00:00Z ERROR "
     "forjado\\u{1b}[2K\n"},
    {"not_a_std_exception", [] { throw 42; },
     "ERROR thread de teste terminou com exceção: exceção desconhecida\n"},
};

class OwnedThreadsThrow : public ::testing::TestWithParam<ThrowCase> {};

// What escapes a body is one error line; the thread ends as done, the
// owner and the process go on.
TEST_P(OwnedThreadsThrow, IsLoggedAndEndsOnlyThatThread) {
    test::LogLines log;
    OwnedThreads threads("teste");
    ASSERT_TRUE(threads.start("thread de teste", GetParam().body));
    wait_until_pruned_to(threads, 0);
    ASSERT_TRUE(threads.empty());

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string end = GetParam().line_end;
    ASSERT_GE(lines[0].size(), end.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];

    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.start("seguinte", [&] { ran = true; }));
    threads.stop();
    EXPECT_TRUE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Bodies, OwnedThreadsThrow, ::testing::ValuesIn(kThrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionText, NoExceptionReadsAsUnknown) {
    EXPECT_EQ(exception_text(nullptr), "exceção desconhecida");
}

}  // namespace
}  // namespace zel::base
