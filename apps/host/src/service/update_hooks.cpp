#include "service/update_hooks.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "pair.hpp"
#include "zel/update/swap.hpp"

namespace kesto::host {

namespace update = zel::update;

UpdateHooks production_update_hooks(update::UpdateTimings timings) {
    UpdateHooks hooks;
    hooks.reconcile = [](const update::Updater& updater) -> std::expected<Reconciled, std::string> {
        auto outcome = update::reconcile_update_state(updater);
        if (!outcome) return std::unexpected(update::to_text(outcome.error()));
        if (std::holds_alternative<update::reconcile::RolledBack>(*outcome))
            return Reconciled{Reconciled::Kind::RolledBack};
        if (const auto* pending = std::get_if<update::reconcile::PendingHealth>(&*outcome))
            return Reconciled{Reconciled::Kind::PendingHealth, pending->seq, pending->attempts};
        return Reconciled{};
    };
    hooks.update_loop = [timings](UpdateTaskInputs in) -> boost::asio::awaitable<void> {
        update::UpdateTask task;
        task.config = std::move(in.config);
        task.updater = std::move(in.updater);
        // The key lives as long as the identity that holds it.
        task.device_key = std::shared_ptr<const zel::crypto::Ed25519SigningKey>(in.device, &in.device->signing_key);
        task.device_kid = in.device_kid;
        // The update task stops the service only once a new version is in.
        task.stop = [stop = std::move(in.stop)](std::string) {
            stop->request(StopReason::update_applied());
        };
        task.health_pending = in.health_pending;
        task.timings = timings;
        task.build_f4 = [](const zel::proto::Config& config) -> std::expected<zel::agent_net::F4Client, std::string> {
            auto client = build_f4_client(config);
            if (!client) return std::unexpected(zel::agent_net::to_text(client.error()));
            return std::move(*client);
        };
        co_await update::update_loop(std::move(task));
    };
    return hooks;
}

}  // namespace kesto::host
