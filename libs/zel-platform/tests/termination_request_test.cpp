// A request to end the process runs the callback once, on a thread of its
// own; the earlier actions are back once the handler goes, and a signal the
// process ignored stays ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "zel/platform/termination_request.hpp"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_earlier{0};
extern "C" void earlier_action(int) {
    g_earlier.fetch_add(1);
}

TEST(TerminationRequest, RunsTheCallbackOnceAndGivesTheEarlierActionsBack) {
    struct sigaction mine {};
    mine.sa_handler = earlier_action;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved_term {};
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);
    ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
    {
        std::atomic<int> calls{0};
        std::promise<void> called;
        auto handler = on_termination_request([&] {
            if (calls.fetch_add(1) == 0)
                called.set_value();
        });
        ASSERT_TRUE(handler) << to_text(handler.error());
        // One handler a process at a time.
        auto second = on_termination_request([] {});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text, kTerminationHandlerTaken);

        ASSERT_EQ(::raise(SIGHUP), 0);  // ignored from the start: stays ignored
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(called.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_EQ(::raise(SIGTERM), 0);
        handler->reset();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(g_earlier.load(), 0);
    }
    ASSERT_EQ(::raise(SIGTERM), 0);  // the earlier action again
    EXPECT_EQ(g_earlier.load(), 1);
    struct sigaction hup {};
    ::sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
    ::sigaction(SIGTERM, &saved_term, nullptr);
    ::signal(SIGHUP, SIG_DFL);
}

// Signals keep coming while handlers are made and dropped: a handler that
// read the pipe just before the end must not write after its close, when a
// new open may hold that number (the race checker sees the close race).
extern "C" void between_handlers(int) {}

TEST(TerminationRequest, ASignalDuringTheHandlersEndNeverOutlivesItsPipe) {
    struct sigaction mine {};
    mine.sa_handler = between_handlers;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved_term {};
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);
    std::atomic<bool> done{false};
    std::jthread storm([&] {
        while (!done.load())
            ::kill(::getpid(), SIGTERM);
    });
    for (int round = 0; round < 200; ++round) {
        auto handler = on_termination_request([] {});
        ASSERT_TRUE(handler) << to_text(handler.error());
    }
    done.store(true);
    storm.join();
    ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace zel::platform
