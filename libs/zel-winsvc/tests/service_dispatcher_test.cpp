// `service run`'s entry as systemd drives it: an entry over the systemd
// dispatcher, a notify socket standing in for systemd and a real SIGTERM.
// The process's one entry serves one case; the other case has an entry of its
// own, so the cases pass in one process as well as each in its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "zel/platform/fakes/notify_socket.hpp"
#include "zel/winsvc/win/service.hpp"

namespace zel::winsvc {
namespace {

using namespace std::chrono_literals;

// Reports running, waits for the stop, reports stopping, then fails or not.
ServiceBody stopping_body(bool fail) {
    return [fail](ServiceContext& ctx) -> std::expected<void, std::string> {
        report_running(ctx);
        for (;;) {
            auto event = ctx.events.receive_for(30s);
            if (!event || !*event) return std::unexpected(std::string("sem parada"));
            if (**event == ScmEvent::Stop) break;
        }
        report_stop_pending(ctx);
        if (fail) return std::unexpected(std::string("núcleo do agente encerrou"));
        return {};
    };
}

using Run = std::function<std::expected<void, std::string>(ServiceBody)>;

void run_case(bool fail, const Run& run) {
    platform::fakes::NotifySocket systemd;
    ASSERT_TRUE(systemd.ready());
    std::vector<std::string> seen;
    std::jthread supervisor([&] {
        for (int i = 0; i < 2; ++i)
            if (auto m = systemd.next()) seen.push_back(*m);
        if (seen.size() != 2) return;  // no service runs to stop
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 2; ++i)
            if (auto m = systemd.next()) seen.push_back(*m);
    });
    auto ran = run(stopping_body(fail));
    supervisor.join();
    const std::vector<std::string> expected = {
        "STATUS=StartPending\nEXTEND_TIMEOUT_USEC=30000000",
        "READY=1\nSTATUS=Running",
        "STOPPING=1\nSTATUS=StopPending\nEXTEND_TIMEOUT_USEC=20000000",
        fail ? "STATUS=Stopped (1066, 1)" : "STATUS=Stopped",
    };
    EXPECT_EQ(seen, expected);
    if (fail) {
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error(), "núcleo do agente encerrou");
    } else {
        EXPECT_TRUE(ran.has_value()) << ran.error();
    }
    // The entry is spent: a second run starts nothing.
    auto again = run(stopping_body(false));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "despachante já iniciado");
}

TEST(ServiceDispatcher, SigtermStopsTheServiceCleanly) { run_case(false, run_service_dispatcher); }

TEST(ServiceDispatcher, AFailedBodyEndsTheRunWithItsError) {
    ServiceEntry entry(platform::systemd_service_dispatcher());
    run_case(true, [&entry](ServiceBody body) { return entry.run_dispatcher(std::move(body)); });
}

}  // namespace
}  // namespace zel::winsvc
