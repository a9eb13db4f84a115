#include "zel/winsvc/win/manager/helper_manager.hpp"

#include <cstdio>
#include <cstdlib>

#include "zel/winsvc/win/manager/helper_launch.hpp"

namespace zel::winsvc {

namespace {

// The launch thread's body on a thread of its own. A thread that cannot be
// made ends the service as a fatal error.
void start_launch(HelperManager& m, std::uint32_t session) {
    LaunchParams params{
        m.reports,           m.exe_path,          m.helper_args,        m.bridge,
        m.processes,         m.generation,        m.generation->load(), session,
        m.platform.sessions, m.platform.launcher, m.platform.pipes,     m.platform.connect_limit};
    // A launch that throws reports nothing more; the 20 s limit catches it.
    auto started = m.launches.start(
        "thread de lançamento do auxiliar",
        [params = std::move(params)]() mutable { helper_launch_and_connect(std::move(params)); });
    if (!started) {
        std::fprintf(stderr, "thread de lançamento do auxiliar: %s\n",
                     to_text(started.error()).c_str());
        std::abort();
    }
}

enum class ScmWait { None, Stop, SessionChange, NoSender };

ScmWait wait_scm_event(ServiceContext& ctx, std::chrono::milliseconds wait) {
    auto event = ctx.events.receive_for(wait);
    if (!event)
        return ScmWait::NoSender;
    if (!*event)
        return ScmWait::None;
    return **event == ScmEvent::Stop ? ScmWait::Stop : ScmWait::SessionChange;
}

}  // namespace

void LaunchReports::push(LaunchReport report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
}

std::deque<LaunchReport> LaunchReports::drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
}

ManagerPlatform system_manager_platform() {
    return ManagerPlatform{platform::system_session_info(),
                           platform::system_process_launcher(),
                           {},
                           {},
                           kManagerTick,
                           kHelperConnectLimit,
                           kHelperEndGrace};
}

HelperManager::HelperManager(hub::ServiceBridge bridge_, std::filesystem::path exe_path_,
                             std::string helper_args_, ManagerPlatform platform_)
    : reports(std::make_shared<LaunchReports>()),
      exe_path(std::move(exe_path_)),
      helper_args(std::move(helper_args_)),
      origin(std::chrono::steady_clock::now()),
      bridge(std::move(bridge_)),
      processes(std::make_shared<ProcessSlot>()),
      generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      platform(std::move(platform_)) {}

HelperManager::~HelperManager() {
    if (!processes)
        return;  // moved from
    if (!launches.empty() || processes->process)
        kill_helper(*this);
    launches.stop();
}

HelperManager manager_new(hub::ServiceBridge bridge, std::filesystem::path exe_path,
                          std::string helper_args, ManagerPlatform platform) {
    HelperManager m(std::move(bridge), std::move(exe_path), std::move(helper_args),
                    std::move(platform));
    m.slot.target = m.platform.sessions->active_console_session();
    return m;
}

ManagerMs manager_now(const HelperManager& m) {
    if (m.platform.clock)
        return m.platform.clock();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - m.origin)
                        .count();
    return ns > 0 ? static_cast<ManagerMs>(ns) / 1'000'000 : 0;
}

void kill_helper(HelperManager& m) {
    m.generation->fetch_add(1);
    // The goodbye is bounded and its failure changes nothing: the process
    // is ended below whatever became of it.
    m.bridge.shutdown();
    HelperProcess process;
    {
        std::lock_guard lock(m.processes->mutex);
        process = std::move(m.processes->process);
    }
    if (process) {
        // Its own end releases what it holds at the desktop; a kill, which
        // nothing catches, would leave the keys down. Waited for outside
        // the slot's lock.
        (void)process->end_within(m.platform.end_grace);
        process.reset();  // killed again and reaped
    }
}

void manager_step(HelperManager& m, const SlotEvent& event, ServiceContext& ctx) {
    const ManagerMs now = manager_now(m);
    for (const auto& action : slot_step(m.slot, event, now)) {
        if (std::holds_alternative<slot_action::ReportRunning>(action)) {
            report_running(ctx);
        } else if (std::holds_alternative<slot_action::ReportStopPending>(action)) {
            report_stop_pending(ctx);
        } else if (const auto* launch = std::get_if<slot_action::Launch>(&action)) {
            kill_helper(m);
            start_launch(m, launch->session);
        } else if (std::holds_alternative<slot_action::Kill>(action)) {
            kill_helper(m);
        }
    }
}

void manager_run(HelperManager& m, ServiceContext& ctx, std::shared_ptr<std::atomic<bool>> stop,
                 const std::function<void()>& before_stop) {
    manager_step(m, slot_event::Start{}, ctx);
    for (;;) {
        if (stop && stop->load())
            break;
        // Launch threads that have finished are joined (at once: they have ended).
        m.launches.prune();
        for (const auto& report : m.reports->drain()) {
            if (report.generation != m.generation->load())
                continue;
            if (report.kind == LaunchReport::Kind::Up)
                manager_step(m, slot_event::HelperUp{}, ctx);
            else
                manager_step(m, slot_event::HelperDown{}, ctx);
        }
        const auto event = wait_scm_event(ctx, m.platform.tick);
        if (event == ScmWait::None) {
            manager_step(m, slot_event::Tick{}, ctx);
        } else if (event == ScmWait::SessionChange) {
            manager_step(m, slot_event::Session{m.platform.sessions->active_console_session()},
                         ctx);
        } else {
            break;
        }
    }
    if (before_stop)
        before_stop();
    manager_step(m, slot_event::Stop{}, ctx);
    // Every launch is void now and its helper gone; they end promptly.
    m.launches.stop();
    std::lock_guard lock(m.processes->mutex);
    m.processes->process.reset();
}

}  // namespace zel::winsvc
