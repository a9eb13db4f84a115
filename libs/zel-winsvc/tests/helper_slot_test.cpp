// The helper slot's state machine, event by event, and its back-off.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zel/winsvc/win/manager/helper_slot.hpp"

namespace zel::winsvc {
namespace {

namespace ev = slot_event;
namespace act = slot_action;
namespace st = slot_state;

// Steps the helper slot with made-up clock values and checks the outcome as plain data. slot_step
// returns the actions for its caller and changes the slot in place, and the table checks both for
// one event at a time. The last test chains events on a single slot, to see that the failure count
// carries over from launch to launch. Slots are built with the Running phase and no failures
// unless a row says otherwise.
HelperSlot slot_with(std::optional<std::uint32_t> target, SlotState state,
                     std::uint32_t failures = 0, ServicePhase phase = ServicePhase::Running) {
    return HelperSlot{target, state, failures, phase};
}

// The delay is 1000 ms doubled n times, up to a cap: n = 5 gives 32000, while n = 6 would give
// 64000 and is held at 60000. The rows for 16, 17 and UINT32_MAX keep very large counts at the
// cap, where a plain shift by n would overflow.
TEST(Backoff, DoublesFromOneSecondAndStopsAtAMinute) {
    const std::pair<std::uint32_t, ManagerMs> cases[] = {
        {0, 1000},  {1, 2000},  {2, 4000},  {3, 8000},  {4, 16000},
        {5, 32000}, {6, 60000}, {16, 60000}, {17, 60000}, {UINT32_MAX, 60000},
    };
    for (auto [n, ms] : cases)
        EXPECT_EQ(backoff_ms(n), ms) << n;
}

// One row: `before` is stepped with `event` at time `now`, which must return `actions` and leave
// the slot equal to `after`. `name` becomes part of the GoogleTest name, so it must be unique and
// made of letters, digits or underscores.
struct StepCase {
    const char* name;
    HelperSlot before;
    SlotEvent event;
    ManagerMs now;
    SlotActions actions;
    HelperSlot after;
};

class SlotStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(SlotStep, GivesTheActionsAndTheNewSlot) {
    const auto& c = GetParam();
    // slot_step writes to the slot it is given and the parameter is const, so the step works on a
    // copy.
    HelperSlot slot = c.before;
    EXPECT_EQ(slot_step(slot, c.event, c.now), c.actions);
    // Comparing the whole slot also catches a changed target, phase or failure count in the rows
    // whose event must be ignored.
    EXPECT_EQ(slot, c.after);
}

// Short names for the table; Running is the default of slot_with and needs none.
const ServicePhase NotStarted = ServicePhase::NotStarted;
const ServicePhase Stopped = ServicePhase::Stopped;
const ServicePhase Stopping = ServicePhase::Stopping;

// A launch begun at 0 is still allowed at 19999 and fails at 20000, which sets the retry at 20000
// + 1000 = 21000. The delay comes from the count before the new failure is added: three failures
// and a run of 59999 ms give 59999 + 8000 = 67999 and a count of 4, while a run of 60000 ms drops
// the old count and gives 61000 and 1. A new session clears the count and skips the wait, but
// HelperUp leaves the count alone. A clock that went backwards must not time out a launch.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotStep,
    ::testing::Values(
        StepCase{"StartWithASession", slot_with(1, st::Idle{}, 0, NotStarted), ev::Start{}, 5,
                 {act::ReportRunning{}, act::Launch{1}}, slot_with(1, st::Launching{1, 5})},
        StepCase{"StartWithoutASession", slot_with(std::nullopt, st::Idle{}, 0, NotStarted),
                 ev::Start{}, 5, {act::ReportRunning{}}, slot_with(std::nullopt, st::Idle{})},
        StepCase{"TickWithoutASessionDoesNothing", slot_with(std::nullopt, st::Idle{}),
                 ev::Tick{}, 99000, {}, slot_with(std::nullopt, st::Idle{})},
        StepCase{"TickIdleWithATargetLaunches", slot_with(4, st::Idle{}), ev::Tick{}, 7,
                 {act::Launch{4}}, slot_with(4, st::Launching{4, 7})},
        StepCase{"SecondStartIgnored", slot_with(1, st::Running{0}), ev::Start{}, 9, {},
                 slot_with(1, st::Running{0})},
        StepCase{"StopBeforeStart", slot_with(1, st::Idle{}, 0, NotStarted), ev::Stop{}, 0,
                 {act::ReportStopPending{}, act::Stopped{}}, slot_with(1, st::Idle{}, 0, Stopped)},
        StepCase{"StartAfterStopIgnored", slot_with(1, st::Idle{}, 0, Stopped), ev::Start{}, 0,
                 {}, slot_with(1, st::Idle{}, 0, Stopped)},
        StepCase{"SecondStopIgnored", slot_with(1, st::Idle{}, 0, Stopped), ev::Stop{}, 0, {},
                 slot_with(1, st::Idle{}, 0, Stopped)},
        StepCase{"StoppingIgnoresEverything", slot_with(1, st::Running{0}, 0, Stopping),
                 ev::HelperDown{}, 10, {}, slot_with(1, st::Running{0}, 0, Stopping)},
        StepCase{"EventsBeforeStartIgnored", slot_with(1, st::Idle{}, 0, NotStarted),
                 ev::Session{2}, 0, {}, slot_with(1, st::Idle{}, 0, NotStarted)},
        StepCase{"TickBeforeStartIgnored", slot_with(1, st::Idle{}, 0, NotStarted), ev::Tick{},
                 0, {}, slot_with(1, st::Idle{}, 0, NotStarted)},
        StepCase{"StopWhileRunningKills", slot_with(1, st::Running{0}, 2), ev::Stop{}, 3,
                 {act::ReportStopPending{}, act::Kill{}, act::Stopped{}},
                 slot_with(1, st::Idle{}, 2, Stopped)},
        StepCase{"StopWhileLaunchingKills", slot_with(1, st::Launching{1, 0}), ev::Stop{}, 3,
                 {act::ReportStopPending{}, act::Kill{}, act::Stopped{}},
                 slot_with(1, st::Idle{}, 0, Stopped)},
        StepCase{"StopInBackoffHasNoKill", slot_with(1, st::Backoff{900}), ev::Stop{}, 3,
                 {act::ReportStopPending{}, act::Stopped{}}, slot_with(1, st::Idle{}, 0, Stopped)},
        StepCase{"LaunchingJustUnderTheLimit", slot_with(1, st::Launching{1, 0}), ev::Tick{},
                 19999, {}, slot_with(1, st::Launching{1, 0})},
        StepCase{"LaunchingAtTheLimitFails", slot_with(1, st::Launching{1, 0}), ev::Tick{}, 20000,
                 {act::Kill{}}, slot_with(1, st::Backoff{21000}, 1)},
        StepCase{"RanAMinuteRestartsAfterOneSecond", slot_with(1, st::Running{0}, 3),
                 ev::HelperDown{}, 60000, {act::Kill{}}, slot_with(1, st::Backoff{61000}, 1)},
        StepCase{"RanUnderAMinuteKeepsCounting", slot_with(1, st::Running{0}, 3),
                 ev::HelperDown{}, 59999, {act::Kill{}}, slot_with(1, st::Backoff{67999}, 4)},
        StepCase{"FailuresSaturate", slot_with(1, st::Launching{1, 0}, UINT32_MAX),
                 ev::HelperDown{}, 10, {act::Kill{}}, slot_with(1, st::Backoff{60010}, UINT32_MAX)},
        StepCase{"SameSessionNoAction", slot_with(1, st::Running{0}), ev::Session{1}, 5, {},
                 slot_with(1, st::Running{0})},
        StepCase{"NoneAndNoneNoAction", slot_with(std::nullopt, st::Idle{}),
                 ev::Session{std::nullopt}, 5, {}, slot_with(std::nullopt, st::Idle{})},
        StepCase{"NewSessionInBackoffLaunchesAtOnce", slot_with(1, st::Backoff{90000}, 5),
                 ev::Session{2}, 100, {act::Launch{2}}, slot_with(2, st::Launching{2, 100}, 0)},
        StepCase{"NewSessionWhileRunningKillsThenLaunches", slot_with(1, st::Running{0}, 2),
                 ev::Session{3}, 100, {act::Kill{}, act::Launch{3}},
                 slot_with(3, st::Launching{3, 100}, 0)},
        StepCase{"SessionGoneWhileRunning", slot_with(1, st::Running{0}),
                 ev::Session{std::nullopt}, 100, {act::Kill{}},
                 slot_with(std::nullopt, st::Idle{})},
        StepCase{"UpWhileLaunching", slot_with(1, st::Launching{1, 0}, 2), ev::HelperUp{}, 400,
                 {}, slot_with(1, st::Running{400}, 2)},
        StepCase{"UpInBackoffIgnored", slot_with(1, st::Backoff{9}), ev::HelperUp{}, 4, {},
                 slot_with(1, st::Backoff{9})},
        StepCase{"UpIdleIgnored", slot_with(1, st::Idle{}), ev::HelperUp{}, 4, {},
                 slot_with(1, st::Idle{})},
        StepCase{"DownInBackoffIgnored", slot_with(1, st::Backoff{9}, 2), ev::HelperDown{}, 4,
                 {}, slot_with(1, st::Backoff{9}, 2)},
        StepCase{"BackoffTickEarly", slot_with(1, st::Backoff{5000}, 1), ev::Tick{}, 4999, {},
                 slot_with(1, st::Backoff{5000}, 1)},
        StepCase{"BackoffTickDue", slot_with(1, st::Backoff{5000}, 1), ev::Tick{}, 5000,
                 {act::Launch{1}}, slot_with(1, st::Launching{1, 5000}, 1)},
        StepCase{"BackoffDueWithoutTargetGoesIdle", slot_with(std::nullopt, st::Backoff{5}),
                 ev::Tick{}, 6, {}, slot_with(std::nullopt, st::Idle{})},
        StepCase{"ClockBackwardsCountsAsNoTime", slot_with(1, st::Launching{1, 50000}),
                 ev::Tick{}, 10, {}, slot_with(1, st::Launching{1, 50000})}),
    [](const auto& info) { return std::string(info.param.name); });

// Each helper goes down at the very time of its launch, so no run is long enough to reset the
// count. Counts 0 to 5 give 1000 to 32000 ms, and count 6 reaches the cap.
TEST(SlotStep, SevenFailedLaunchesWaitLongerEachTimeUpToAMinute) {
    HelperSlot slot = slot_with(1, st::Idle{}, 0, NotStarted);
    ManagerMs now = 0;
    slot_step(slot, ev::Start{}, now);
    std::vector<ManagerMs> delays;
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(std::holds_alternative<st::Launching>(slot.state));
        EXPECT_EQ(slot_step(slot, ev::HelperDown{}, now), SlotActions{act::Kill{}});
        // std::get throws if the failure did not put the slot into Backoff.
        const auto until = std::get<st::Backoff>(slot.state).until;
        delays.push_back(until - now);
        // Jumping exactly to `until` shows that a tick at the due time, not one later, launches
        // again.
        now = until;
        EXPECT_EQ(slot_step(slot, ev::Tick{}, now), SlotActions{act::Launch{1}});
    }
    EXPECT_EQ(delays, (std::vector<ManagerMs>{1000, 2000, 4000, 8000, 16000, 32000, 60000}));
    // Launching again does not clear the count, so it ends at one for each pass of the loop.
    EXPECT_EQ(slot.failures, 7u);
}

}  // namespace
}  // namespace zel::winsvc
