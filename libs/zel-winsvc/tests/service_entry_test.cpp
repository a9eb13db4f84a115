// The service entry over a control manager in the test's hands: the control
// table, the reports around the body and the exit code that a failure gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "zel/platform/fakes/fake_service_dispatcher.hpp"
#include "zel/winsvc/win/service.hpp"

namespace zel::winsvc {
namespace {

using namespace ipc;

using namespace std::chrono_literals;
using platform::ServiceStatus;
namespace control = platform::service_control;

using ipc::testing::LogLines;

// Checks the service entry from the control codes that come in to the status reports that go out,
// with a fake dispatcher in place of the real manager. The first tests call the control handler
// and the status rows directly. The later ones run a body through run_dispatcher, then read back
// the reports that the fake recorded and the log lines that LogLines captured. The entry reports
// the start and the end itself, while running and stop pending are up to the body. Log lines are
// counted by their newlines.
std::size_t line_count(LogLines& log) {
    const std::string all = log.all();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
}

// One row of the control table; an empty `event` means that the control must leave the queue
// empty.
struct ControlCase {
    std::uint32_t code;
    std::uint32_t event_type;
    std::uint32_t reply;
    std::optional<ScmEvent> event;
};

// The reply and the event are separate results: interrogate is answered with 0 yet queues nothing,
// while a refused control gets 120 and queues nothing. For session changes the rows take types 1,
// 7 and 11 and refuse 0 and 12, the neighbours of that range.
TEST(ServiceControlHandler, RepliesAndEventsFollowTheControlTable) {
    const ControlCase cases[] = {
        {control::stop, 0, 0, ScmEvent::Stop},
        {control::shutdown, 0, 0, ScmEvent::Stop},
        {control::interrogate, 0, 0, std::nullopt},
        {control::pause, 0, 120, std::nullopt},
        {control::continue_, 0, 120, std::nullopt},
        {control::session_change, 1, 0, ScmEvent::SessionChange},
        {control::session_change, 7, 0, ScmEvent::SessionChange},
        {control::session_change, 11, 0, ScmEvent::SessionChange},
        {control::session_change, 0, 120, std::nullopt},
        {control::session_change, 12, 120, std::nullopt},
        {control::session_change, 0xFFFFFFFF, 120, std::nullopt},
        {15, 0, 120, std::nullopt},   // preshutdown, not accepted
        {128, 0, 120, std::nullopt},  // a user-defined control
    };
    for (const auto& c : cases) {
        // A new queue for each row, so that an event left over from one cannot satisfy the next.
        auto [sender, receiver] = make_scm_event_queue();
        EXPECT_EQ(service_control_handler(c.code, c.event_type, sender), c.reply)
            << c.code << "/" << c.event_type;
        // With no wait, an empty queue comes back as a value holding no event, which is why the
        // outer and the inner result are checked apart.
        auto got = receiver.receive_for(0ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.event) << c.code << "/" << c.event_type;
        // A control must not queue a second event behind the expected one.
        EXPECT_EQ(receiver.size(), 0u);
    }
}

// A stop can arrive when the body no longer listens; the lost event must not change the reply.
TEST(ServiceControlHandler, ASendWithoutReceiverStillRepliesNoError) {
    auto [sender, receiver] = make_scm_event_queue();
    receiver.close();
    EXPECT_EQ(service_control_handler(control::stop, 0, sender), 0u);
}

TEST(ServiceStatusRows, CarryTheirStatesHintsAndControls) {
    // Fills in the two fields that are the same in all rows, 0x10 first and 0 before the hint, so
    // each line below shows only what differs.
    const auto row = [](std::uint32_t state, std::uint32_t accepted, std::uint32_t code,
                        std::uint32_t specific, std::uint32_t hint) {
        return ServiceStatus{0x10, state, accepted, code, specific, 0, hint};
    };
    EXPECT_EQ(starting_status(), row(2, 0, 0, 0, 30000));
    // 0x85 is 0x80 + 0x04 + 0x01, the Win32 accept bits for session change, shutdown and stop. The
    // other rows accept no controls.
    EXPECT_EQ(running_status(), row(4, 0x85, 0, 0, 0));
    EXPECT_EQ(stop_pending_status(), row(3, 0, 0, 0, 20000));
    EXPECT_EQ(stopped_status(false), row(1, 0, 0, 0, 0));
    // A failure sets both codes: 1066 tells the manager to look at the service's own code, here 1.
    EXPECT_EQ(stopped_status(true), row(1, 0, 1066, 1, 0));
}

// The hint is in milliseconds and systemd wants microseconds, so 30000 becomes 30000000. A hint of
// 0 leaves the EXTEND_TIMEOUT_USEC line out, and the exit codes show only after a failure.
TEST(ServiceStatusRows, NotifyTextsForSystemd) {
    EXPECT_EQ(platform::notify_text(starting_status()), "STATUS=StartPending\nEXTEND_TIMEOUT_USEC=30000000");
    EXPECT_EQ(platform::notify_text(running_status()), "READY=1\nSTATUS=Running");
    EXPECT_EQ(platform::notify_text(stop_pending_status()),
              "STOPPING=1\nSTATUS=StopPending\nEXTEND_TIMEOUT_USEC=20000000");
    EXPECT_EQ(platform::notify_text(stopped_status(false)), "STATUS=Stopped");
    EXPECT_EQ(platform::notify_text(stopped_status(true)), "STATUS=Stopped (1066, 1)");
    EXPECT_EQ(platform::service_state_name(7), "Paused");
    EXPECT_EQ(platform::service_state_name(9), "Unknown(9)");
}

// The test and the entry share one fake, so its records can be read after the run. `scm` must stay
// above `entry`, because members are initialised in the order of declaration.
struct Entry {
    std::shared_ptr<platform::fakes::FakeServiceDispatcher> scm =
        std::make_shared<platform::fakes::FakeServiceDispatcher>();
    ServiceEntry entry{scm};
};

std::vector<std::uint32_t> states(const std::vector<ServiceStatus>& reports) {
    std::vector<std::uint32_t> out;
    for (const auto& r : reports) out.push_back(r.current_state);
    return out;
}

TEST(ServiceEntry, ABodyThatSucceedsEndsStoppedWithExitCodeZero) {
    Entry e;
    LogLines log;
    auto ran = e.entry.run_dispatcher([](ServiceContext& ctx) -> std::expected<void, std::string> {
        report_running(ctx);
        report_stop_pending(ctx);
        return {};
    });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(e.scm->run_name(), "KestoHost");
    EXPECT_EQ(e.scm->registered_name(), "KestoHost");
    const auto reports = e.scm->status->reports();
    // The 2 and the 1 come from the entry, the 4 and the 3 from the body's two calls.
    EXPECT_EQ(states(reports), (std::vector<std::uint32_t>{2, 4, 3, 1}));
    EXPECT_EQ(reports.back(), stopped_status(false));
    EXPECT_EQ(line_count(log), 0u);
}

TEST(ServiceEntry, ABodyErrorEndsWithTheServiceSpecificCodeAfterItsErrorLine) {
    Entry e;
    LogLines log;
    auto ran = e.entry.run_dispatcher(
        [](ServiceContext&) -> std::expected<void, std::string> { return std::unexpected(std::string("sinalização encerrada")); });
    // The process must end non-zero for systemd's restart on failure.
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "sinalização encerrada");
    const auto reports = e.scm->status->reports();
    // This body never reports running, so the entry goes straight from start pending to stopped.
    EXPECT_EQ(states(reports), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(reports.back(), stopped_status(true));
    EXPECT_EQ(line_count(log), 1u);
    EXPECT_TRUE(log.contains("ERROR serviço encerrado com erro: sinalização encerrada")) << log.all();
}

TEST(ServiceEntry, ControlsReachTheBodyAsEventsUntilStop) {
    Entry e;
    std::vector<ScmEvent> seen;
    std::jthread controller([&] {
        EXPECT_EQ(e.scm->send_control(control::interrogate), 0u);
        EXPECT_EQ(e.scm->send_control(control::session_change, 5), 0u);
        EXPECT_EQ(e.scm->send_control(control::pause), 120u);
        EXPECT_EQ(e.scm->send_control(control::stop), 0u);
    });
    auto ran = e.entry.run_dispatcher([&](ServiceContext& ctx) -> std::expected<void, std::string> {
        for (;;) {
            auto event = ctx.events.receive_for(30s);
            // The limit of 30 seconds turns a lost stop into an error instead of a test that
            // hangs.
            if (!event || !*event) return std::unexpected(std::string("no stop"));
            seen.push_back(**event);
            if (**event == ScmEvent::Stop) return {};
        }
    });
    controller.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    // Interrogate and pause were answered by the handler alone, so only two of the four controls
    // reach the body.
    EXPECT_EQ(seen, (std::vector<ScmEvent>{ScmEvent::SessionChange, ScmEvent::Stop}));
}

TEST(ServiceEntry, ASecondDispatcherRunStartsNothing) {
    Entry e;
    std::atomic<int> bodies = 0;
    const auto body = [&](ServiceContext&) -> std::expected<void, std::string> {
        ++bodies;
        return {};
    };
    ASSERT_TRUE(e.entry.run_dispatcher(body).has_value());
    auto second = e.entry.run_dispatcher(body);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "despachante já iniciado");
    EXPECT_EQ(bodies, 1);
    // Both reports, start pending and stopped, belong to the first run; the refused one adds none.
    EXPECT_EQ(e.scm->status->reports().size(), 2u);
}

// The manager's bare error gets a prefix that tells the user to run this only through the manager.
TEST(ServiceEntry, ADispatcherThatCannotStartNamesTheManager) {
    Entry e;
    e.scm->refuse_run = std::string(platform::kScmIoError);
    auto ran = e.entry.run_dispatcher([](ServiceContext&) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "despachante do SCM (rodar só pelo SCM): IO error in winapi call");
}

// Without a handler there is nowhere to report to, so the body is skipped and the log holds the
// only trace. The run itself still returns success, unlike the failed dispatcher above.
TEST(ServiceEntry, ARegistrationFailureLogsOnceAndReportsNothing) {
    Entry e;
    LogLines log;
    e.scm->refuse_registration = std::string(platform::kScmIoError);
    bool body_ran = false;
    auto ran = e.entry.run_dispatcher([&](ServiceContext&) -> std::expected<void, std::string> {
        body_ran = true;
        return {};
    });
    EXPECT_TRUE(ran.has_value());
    EXPECT_FALSE(body_ran);
    EXPECT_TRUE(e.scm->status->reports().empty());
    EXPECT_EQ(line_count(log), 1u);
    EXPECT_TRUE(log.contains("ERROR registro do tratador do SCM falhou: IO error in winapi call")) << log.all();
}

// A report that fails must not end the service, and an exception must not escape the entry: it
// ends in the same stopped row as a returned error.
TEST(ServiceEntry, FailedReportsAreIgnoredAndAThrowingBodyIsAFailure) {
    Entry e;
    LogLines log;
    e.scm->status->fail = true;
    auto ran = e.entry.run_dispatcher([](ServiceContext& ctx) -> std::expected<void, std::string> {
        report_running(ctx);
        throw std::runtime_error("falhou");
    });
    ASSERT_FALSE(ran.has_value());
    // The fake records the reports even while it fails them, so the whole sequence can still be
    // checked.
    EXPECT_EQ(states(e.scm->status->reports()), (std::vector<std::uint32_t>{2, 4, 1}));
    EXPECT_EQ(e.scm->status->reports().back(), stopped_status(true));
}

}  // namespace
}  // namespace zel::winsvc
