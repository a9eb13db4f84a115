#include "zel/base/blocking_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <stdexcept>
#include <string>

#include "log_lines.hpp"

namespace zel::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A latch the blocking side waits on; a stop request also opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
    bool entered = false;
    bool left = false;

    bool pass(std::stop_token stop) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        const bool opened = cv.wait(lock, stop, [&] { return open; });
        left = true;
        return opened;
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
};

TEST(BlockingCallTest, TheResultComesBackOnTheExecutorAndKeepsTheContextBusyUntilThen) {
    asio::io_context io;
    Gate gate;
    std::thread::id done_on;
    BlockingCall<std::string> call(
        io.get_executor(),
        [&](std::stop_token stop) {
            gate.pass(stop);
            return std::string("sim");
        },
        [&] { done_on = std::this_thread::get_id(); });
    EXPECT_FALSE(call.try_take());
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
        gate.cv.notify_all();
    }
    // run() returns only once the call has posted: it counts as work.
    io.run();
    EXPECT_EQ(done_on, std::this_thread::get_id());
    auto taken = call.try_take();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, "sim");
}

TEST(BlockingCallTest, ACallThatThrowsGivesNoResultAndIsLogged) {
    test::LogLines log;
    asio::io_context io;
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await run_blocking(
                [](std::stop_token) -> int { throw std::runtime_error("falhou"); });
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(log.count({"ERROR", "chamada bloqueante terminou com exceção: falhou"}), 1u);
}

TEST(BlockingCallTest, DroppingTheOwnerStopsAndJoinsTheThreadAndNothingIsPosted) {
    asio::io_context io;
    Gate gate;
    bool woken = false;
    {
        BlockingCall<bool> call(
            io.get_executor(), [&](std::stop_token stop) { return gate.pass(stop); },
            [&] { woken = true; });
        gate.wait_entered();
    }
    EXPECT_TRUE(gate.left);  // joined: the thread is done before the owner is gone
    io.run();
    EXPECT_FALSE(woken);
}

TEST(BlockingCallTest, CancellingTheAwaitingTaskStopsTheCallAndWaitsForIt) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Gate gate;
    std::atomic<bool> left_before_resume{false};
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 10ms);
            auto raced =
                co_await (run_blocking([&](std::stop_token stop) { return gate.pass(stop); }) ||
                          timer.async_wait(asio::use_awaitable));
            winner = raced.index();
            std::lock_guard lock(gate.mutex);
            left_before_resume = gate.left;
        },
        asio::detached);
    io.run();
    ASSERT_EQ(winner, 1u);
    EXPECT_TRUE(left_before_resume);
}

}  // namespace
}  // namespace zel::base
