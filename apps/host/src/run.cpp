#include "run.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config_load.hpp"
#include "console/console_consent.hpp"
#include "console/interrupt.hpp"
#include "identity.hpp"
#include "pair.hpp"
#include "platform/local_desktop.hpp"
#include "runtime.hpp"
#include "zel/agent_core/agent.hpp"
#include "zel/base/log.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;

constexpr std::string_view kTarget = "kesto_host";

// The two sides started in an order drawn afresh, so neither is favoured.
asio::awaitable<bool> interrupted_first(asio::awaitable<std::expected<void, core::AgentError>> agent,
                                        asio::awaitable<void> interrupt) {
    using namespace asio::experimental::awaitable_operators;
    std::random_device device;
    if (device() & 1u) {
        auto won = co_await (std::move(interrupt) || std::move(agent));
        co_return won.index() == 0;
    }
    auto won = co_await (std::move(agent) || std::move(interrupt));
    co_return won.index() == 1;
}

}  // namespace

asio::awaitable<ModeResult> run_console_host(const CommandLine& cl, RunPorts ports) {
    if (!ports.media)
        ports.media = [](const zel::proto::Video& video) {
            return std::make_shared<LocalDesktop>(video);
        };
    if (!ports.consent) ports.consent = std::make_shared<ConsoleConsent>();
    const auto executor = co_await asio::this_coro::executor;
    if (!ports.interrupt) ports.interrupt = [executor] { return wait_for_interrupt(executor); };

    auto config = load_config(cl.config_path);
    if (!config) co_return std::unexpected(config.error());
    const std::filesystem::path data_dir = config_data_dir(*config);
    auto identity = load_device_identity(data_dir);
    if (!identity) co_return std::unexpected(identity.error());
    const std::shared_ptr<const core::DeviceIdentity> device = *identity;
    // The signalling driver and each session's transport take strands of
    // their own from the pool; the agent core takes one of this chain's.
    const auto pool = pool_of(executor);
    // From here on the signalling client connects in the background.
    auto signaling = start_signaling(pool, *config, device, ports.spawn_signaling);
    if (!signaling) co_return std::unexpected(signaling.error());
    // Everything the agent loop reads: policy, ports, journal, marks, trust.
    auto built = build_agent_context(pool, *config, data_dir, device,
                                     ModePorts{ports.consent, ports.media(config->video), {}});
    if (!built) co_return std::unexpected(built.error());
    auto context = std::move(*built);
    if (ports.on_context) ports.on_context(*context);
    // Ctrl+C is caught from the announcement on, so one pressed right
    // after it is never lost.
    auto interrupt = ports.interrupt();
    zel::log::info(kTarget, "Host em execução; Ctrl+C encerra");
    // The agent loop until the signalling ends or Ctrl+C, whichever first.
    const bool interrupted = co_await interrupted_first(
        core::agent_run(std::shared_ptr<const core::AgentContext>(context), signaling->port),
        std::move(interrupt));
    co_await signaling->shutdown();
    // Ctrl+C is the console host's one clean end.
    if (interrupted) co_return ModeResult{};
    co_return std::unexpected(std::string(core::to_text(core::AgentError::SignalingClosed)));
}

}  // namespace kesto::host
