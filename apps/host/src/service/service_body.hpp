#pragma once
// What the service does between its start and its stop: the configuration,
// a pending update, the start journal, the device identity, the bridge to
// the session helper and the agent-core task and the update task on the
// program's runtime; then the helper manager on the caller's thread until a
// stop; then the teardown, whose outcome depends on why the service stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "service/stop_signal.hpp"
#include "zel/agent_core/context.hpp"
#include "zel/proto/config.hpp"
#include "zel/update/release_keys.hpp"
#include "zel/update/updater.hpp"
#include "zel/hub/service_bridge.hpp"
#include "zel/winsvc/win/service.hpp"

namespace kesto::host {

inline constexpr std::string_view kRollbackApplied = "rollback aplicado; reinício";
// How long the service's tasks are given to end once cancelled.
inline constexpr std::chrono::seconds kTasksShutdownBound{5};

// The agent-core task's run: the service agent run in production.
using CoreRun = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    zel::proto::Config, std::shared_ptr<const zel::agent_core::DeviceIdentity>,
    zel::hub::ServiceBridge)>;

// The body of the agent-core task: the run to its end, then its reason and
// the flag. A cancelled run leaves no reason.
boost::asio::awaitable<void> service_core_task(CoreRun run, zel::proto::Config config,
                                               std::shared_ptr<const zel::agent_core::DeviceIdentity> device,
                                               zel::hub::ServiceBridge bridge,
                                               std::shared_ptr<StopSignal> stop);

// The capture settings every CaptureStart carries.
zel::ipc::Bytes capture_settings(const zel::proto::Video& video);

// What the start journal's start mark found.
struct StartMarkResult {
    std::uint32_t unclean = 0;
    std::chrono::nanoseconds crash_delay{0};
};

// What reconciling a pending update found.
struct Reconciled {
    enum class Kind { Nothing, PendingHealth, RolledBack };
    Kind kind = Kind::Nothing;
    std::uint64_t seq = 0;
    std::uint32_t attempt = 0;
};

// What the update task is given.
struct UpdateTaskInputs {
    zel::proto::Config config;
    std::shared_ptr<const zel::update::Updater> updater;
    std::shared_ptr<const zel::agent_core::DeviceIdentity> device;
    std::array<std::uint8_t, 32> device_kid{};
    std::shared_ptr<StopSignal> stop;
    bool health_pending = false;
};

// The seam to the swap, health check and rollback and to the update task.
// Empty members: nothing to reconcile and no update task.
struct UpdateHooks {
    std::function<std::expected<Reconciled, std::string>(const zel::update::Updater&)> reconcile;
    std::function<boost::asio::awaitable<void>(UpdateTaskInputs)> update_loop;
};

// The service entry's event queue as the body sees it.
enum class ControlWake { Stop, Other };

// Everything the body reaches outside itself. `service_body` fills them
// with the production pieces; tests hand in their own.
struct ServiceBodyParts {
    // Waits at most the given time on the entry's queue: Stop for a stop or
    // shutdown; Other for any other event, the queue's end or the time out.
    std::function<ControlWake(std::chrono::nanoseconds)> wait_control;
    // The helper manager until a stop, the queue's end or the flag; it
    // calls `before_helpers_go` once it leaves, before it ends the helper.
    std::function<void(zel::hub::ServiceBridge, const std::filesystem::path& exe,
                       std::shared_ptr<std::atomic<bool>> flag,
                       const std::function<void()>& before_helpers_go)>
        run_helpers;
    std::function<std::filesystem::path(const std::filesystem::path& data_dir)> journal_path;
    std::function<std::expected<StartMarkResult, std::string>(const std::filesystem::path&)> mark_start;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> mark_clean_stop;
    // Empty members below take the production ones.
    std::function<std::expected<std::shared_ptr<const zel::agent_core::DeviceIdentity>, std::string>(
        const std::filesystem::path& data_dir)>
        load_identity;
    std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
    std::function<std::vector<zel::update::ReleaseKey>()> release_keys;
    UpdateHooks update;
    CoreRun core_run;
    std::chrono::nanoseconds tasks_shutdown_bound = kTasksShutdownBound;
};

// The body over the given parts, its tasks on `executor`; success or the
// error text that makes the control manager restart the service. It blocks
// until the service stops: never call it on a thread of that executor.
[[nodiscard]] std::expected<void, std::string> run_service_body(
    boost::asio::any_io_executor executor, ServiceBodyParts parts,
    const std::filesystem::path& config_path);

// The service body as the service entry runs it: the entry's event queue,
// the start journal and the helper manager of the service itself.
[[nodiscard]] std::expected<void, std::string> service_body(
    boost::asio::any_io_executor executor, zel::winsvc::ServiceContext& ctx,
    const std::filesystem::path& config_path);

// `service run`: the service entry over the system's service manager with
// this body, its tasks on `executor`. Blocks until the service has ended.
[[nodiscard]] std::expected<void, std::string> run_service_command(
    boost::asio::any_io_executor executor, const std::filesystem::path& config_path);

}  // namespace kesto::host
