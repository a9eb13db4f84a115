#include "zel/update/update_task.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zel/agent_net/device_auth.hpp"
#include "zel/base/log.hpp"
#include "zel/base/unix_time.hpp"
#include "zel/proto/text.hpp"
#include "zel/update/http.hpp"
#include "zel/update/manifest_eval.hpp"
#include "zel/update/swap.hpp"

namespace zel::update {
namespace {

namespace asio = boost::asio;
using Check = std::expected<bool, std::string>;

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::expected<agent_net::F4Client, std::string> default_f4_client(const proto::Config& config) {
    auto client =
        agent_net::F4Client::create(agent_net::HttpClientConfig::for_f4(config.servers.agent_api));
    if (!client)
        return std::unexpected(agent_net::to_text(client.error()));
    return std::move(*client);
}

asio::awaitable<Check> update_check_once(const proto::Config& config, const Updater& updater,
                                         const crypto::Ed25519SigningKey& device_key,
                                         const identity::Bytes32& device_kid,
                                         const UpdateCheckNet& net) {
    // A fresh device-API client and device token for every check.
    auto f4 = net.build_f4 ? net.build_f4(config) : default_f4_client(config);
    if (!f4)
        co_return std::unexpected(std::move(f4.error()));
    auto token = co_await agent_net::f4_obtain_device_token(*f4, device_key);
    if (!token)
        co_return std::unexpected(agent_net::to_text(token.error()));
    // A pairing that still awaits local acceptance may not ask.
    if (token->restricted)
        co_return std::unexpected(agent_net::to_text(agent_net::NetError::wrong_token_scope()));
    // The manifest offered to the version that runs now.
    auto version = proto::AgentVersion::from(kRunningVersion);
    if (!version)
        co_return std::unexpected(proto::to_text(version.error()));
    auto answer =
        co_await agent_net::f4_update_manifest(*f4, token->access_token.expose(), version->view());
    if (!answer)
        co_return std::unexpected(agent_net::to_text(answer.error()));
    // Only the signed manifest decides whether this build is withdrawn.
    if (answer->current_version_revoked)
        log::warn(kServiceLogTarget, "versão em execução revogada pelo servidor");
    // Signature, anti-rollback and rollout decide whether there is an update.
    auto evaluated = evaluate_manifest(updater, answer->manifest, device_kid, base::unix_now());
    if (!evaluated)
        co_return std::unexpected(updater.shown_text(to_text(evaluated.error())));
    const auto* update = std::get_if<outcome::Update>(&evaluated->decision);
    if (!update)
        co_return false;
    // The download client is built even when a staged package is reused.
    auto client = http::build_update_client(net.download_tls, net.download_timeout);
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    // Downloaded (or the staged copy reused) and checked against the artifact;
    // the download, which may take long, is said when it starts, and only
    // when something is fetched.
    auto package = co_await http::prepare_package(updater, update->artifact, *client, [&] {
        log::info(kServiceLogTarget, "baixando atualização",
                  {{"seq", update->seq}, {"version", update->version}, {"mandatory", update->revoked}});
    });
    if (!package)
        co_return std::unexpected(updater.shown_text(to_text(package.error())));
    // The swap: the package takes the executable's place, and the caller
    // stops the service so that it restarts into it.
    if (auto applied = apply_update(updater, *package, update->artifact, update->seq); !applied)
        co_return std::unexpected(updater.shown_text(to_text(applied.error())));
    co_return true;
}

asio::awaitable<void> update_loop(UpdateTask task) {
    if (task.health_pending) {
        co_await sleep_for(task.timings.health_wait);
        if (auto confirmed = confirm_health(*task.updater); confirmed)
            log::info(kServiceLogTarget, "atualização confirmada saudável");
        else
            log::warn(kServiceLogTarget,
                      fmt::format("confirmação de saúde: {}",
                                  task.updater->shown_text(to_text(confirmed.error()))));
    }
    co_await sleep_for(task.timings.first_check);
    const UpdateCheckNet net{task.build_f4, task.download_tls, task.timings.download};
    for (;;) {
        auto checked = co_await update_check_once(task.config, *task.updater, *task.device_key,
                                                  task.device_kid, net);
        if (checked && *checked) {
            if (task.stop)
                task.stop(std::string(kUpdateAppliedReason));
            co_return;
        }
        if (!checked)
            log::info(kServiceLogTarget, fmt::format("verificação de atualização: {}", checked.error()));
        co_await sleep_for(task.timings.period);
    }
}

}  // namespace zel::update
