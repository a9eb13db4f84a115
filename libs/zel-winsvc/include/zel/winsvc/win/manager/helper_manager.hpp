#pragma once
// Keeps one session helper alive in the active console session: starts it
// when the service starts, starts it again with growing delays when a launch
// fails or the helper goes, replaces it when the console session changes,
// ends it when the service stops, and sends the RUNNING and STOP_PENDING
// reports. Runs on the service's control thread; each launch runs on a
// thread of its own, which the manager joins once it has finished.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zel/base/owned_threads.hpp"
#include "zel/hub/service_bridge.hpp"
#include "zel/platform/named_pipe.hpp"
#include "zel/platform/process_launcher.hpp"
#include "zel/platform/session_info.hpp"
#include "zel/winsvc/win/manager/helper_slot.hpp"
#include "zel/winsvc/win/service.hpp"

namespace zel::winsvc {

inline constexpr std::string_view kHelperArgs = "service helper";
inline constexpr std::chrono::milliseconds kManagerTick{1000};
inline constexpr std::chrono::milliseconds kHelperConnectLimit{15000};
// How long a helper told to go (Shutdown, then SIGTERM) has to end by
// itself before it is killed: its loop's end lets go of the keys it holds
// and gives the user's autorepeat back, a few milliseconds of X round trips
// that a kill would cut. The same bound as the goodbye's write.
inline constexpr std::chrono::milliseconds kHelperEndGrace{500};

struct LaunchReport {
    enum class Kind { Up, Down };
    Kind kind = Kind::Down;
    std::uint64_t generation = 0;
    friend bool operator==(const LaunchReport&, const LaunchReport&) = default;
};

// Unbounded: a launch thread's report never waits.
class LaunchReports {
  public:
    void push(LaunchReport report);
    std::deque<LaunchReport> drain();

  private:
    std::mutex mutex_;
    std::deque<LaunchReport> reports_;
};

// A started helper; releasing it terminates the process.
using HelperProcess = std::unique_ptr<platform::ChildProcess>;

// Shared by the manager and its launch threads. Whatever it still holds
// when the last holder lets go is terminated.
struct ProcessSlot {
    std::mutex mutex;
    HelperProcess process;
};

// The system the manager runs on; tests pass their own session, launcher
// and clock.
struct ManagerPlatform {
    std::shared_ptr<platform::SessionInfo> sessions;
    std::shared_ptr<platform::ProcessLauncher> launcher;
    platform::PipeNamespace pipes;
    std::function<ManagerMs()> clock;  // empty: milliseconds since manager_new
    std::chrono::milliseconds tick = kManagerTick;
    std::chrono::milliseconds connect_limit = kHelperConnectLimit;
    std::chrono::milliseconds end_grace = kHelperEndGrace;
};

// The system's sessions (system_session_info) and the fork launcher.
ManagerPlatform system_manager_platform();

struct HelperManager {
    HelperManager(hub::ServiceBridge bridge, std::filesystem::path exe_path,
                  std::string helper_args, ManagerPlatform platform);

    std::shared_ptr<LaunchReports> reports;
    std::filesystem::path exe_path;
    std::string helper_args;
    HelperSlot slot;
    std::chrono::steady_clock::time_point origin;
    hub::ServiceBridge bridge;
    std::shared_ptr<ProcessSlot> processes;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    ManagerPlatform platform;
    base::OwnedThreads launches{"zel_winsvc::win::manager"};

    HelperManager(const HelperManager&) = delete;
    HelperManager& operator=(const HelperManager&) = delete;
    HelperManager(HelperManager&&) = default;
    // Ends whatever is left: a helper, launches still winding down.
    ~HelperManager();
};

// Reads the active console session once.
HelperManager manager_new(hub::ServiceBridge bridge, std::filesystem::path exe_path,
                          std::string helper_args,
                          ManagerPlatform platform = system_manager_platform());

// Until a Stop event, an event queue without senders, or the stop flag
// (read once per turn); always ends with the Stop step. `before_stop` runs
// between the loop and that step, while the helper is still there (the
// service ends its session in it, so that the keys go up through it).
void manager_run(HelperManager& manager, ServiceContext& ctx,
                 std::shared_ptr<std::atomic<bool>> stop,
                 const std::function<void()>& before_stop = {});

void manager_step(HelperManager& manager, const SlotEvent& event, ServiceContext& ctx);

// Voids every earlier launch, says goodbye to the current helper, asks its
// process to end and kills it once the end grace has passed, whether or not
// the goodbye could be written.
void kill_helper(HelperManager& manager);

ManagerMs manager_now(const HelperManager& manager);

}  // namespace zel::winsvc
