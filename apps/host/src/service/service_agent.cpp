#include "service/service_agent.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "config_load.hpp"
#include "platform/service_journal.hpp"
#include "runtime.hpp"
#include "service/live_port.hpp"
#include "store/records.hpp"
#include "zel/agent_core/agent.hpp"
#include "zel/base/log.hpp"
#include "zel/base/utf8.hpp"

namespace kesto::host {

namespace asio = boost::asio;
namespace core = zel::agent_core;

namespace {
constexpr std::string_view kTarget = "kesto_host::service::win";

// COMPUTERNAME where it is set (Windows sets it for every process); the
// host name elsewhere, so that the helper's "Computador" row names this computer.
std::string computer_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name && zel::base::is_valid_utf8(name))
        return name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && zel::base::is_valid_utf8(host)) return host;
    return {};
}
}  // namespace

StatusRecord status_record(const std::optional<zel::proto::DeviceRecord>& record) {
    StatusRecord status;
    status.device_name = computer_name();
    if (record) {
        status.tenant = record->tenant_display;
        status.device_id = record->device_id;
    }
    return status;
}

LiveStatus::Listener status_listener(StatusRecord record, zel::hub::ServiceBridge bridge) {
    return [record = std::move(record), bridge = std::move(bridge)](const LiveSnapshot& live) mutable {
        bridge.set_status(zel::ipc::StatusWire{record.device_name, record.tenant, record.device_id,
                                                  live.online, live.permissions});
    };
}

asio::awaitable<std::expected<void, std::string>> service_agent_run(
    zel::proto::Config config, std::shared_ptr<const core::DeviceIdentity> device,
    zel::hub::ServiceBridge bridge, ServiceAgentPorts ports) {
    const auto executor = co_await asio::this_coro::executor;
    const std::filesystem::path data_dir = config_data_dir(config);
    // The signalling driver and each session's transport take strands of
    // their own from the pool; the agent core takes one of this task's.
    const auto pool = pool_of(executor);
    // The signalling client connects in the background from here on.
    auto signaling = start_signaling(pool, config, device, ports.spawn_signaling);
    if (!signaling) co_return std::unexpected(signaling.error());
    // The helper's end request reaches the running session through the port.
    auto live = std::make_shared<LiveStatus>();
    auto end_requests = std::make_shared<EndRequests>();
    bridge.set_end_session_handler(end_request_handler(end_requests));
    // Installing the listener publishes the first status, offline and
    // without a session, which the bridge keeps for a helper that comes later.
    auto record = load_device_record(data_dir);
    live->set_listener(status_listener(status_record(record ? *record : std::nullopt), bridge));
    // The console's preparation, with consent and media through the helper
    // and the journal also feeding the helper's status.
    auto built = build_agent_context(
        pool, config, data_dir, device,
        ModePorts{
            bridge.consent_port(), bridge.media_port(),
            [live](std::shared_ptr<core::JournalPort> audit) -> std::shared_ptr<core::JournalPort> {
                return std::make_shared<ServiceJournalSink>(std::move(audit), live);
            }});
    if (!built) {
        co_await signaling->shutdown();
        co_return std::unexpected(built.error());
    }
    auto context = std::move(*built);
    if (ports.on_context) ports.on_context(*context);
    zel::log::info(kTarget, "Host (serviço) em execução");
    auto port = std::make_shared<LivePort>(signaling->port, live, end_requests);
    std::exception_ptr failed;
    try {
        (void)co_await core::agent_run(std::shared_ptr<const core::AgentContext>(context), port);
    } catch (...) {
        failed = std::current_exception();
    }
    // A run cancelled by the service's stop still stops the client in order
    // (its task would otherwise go on serving a service that has stopped),
    // then leaves as cancelled.
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    co_await signaling->shutdown();
    if (failed) std::rethrow_exception(failed);
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::unexpected(std::string(core::to_text(core::AgentError::SignalingClosed)));
}

}  // namespace kesto::host
