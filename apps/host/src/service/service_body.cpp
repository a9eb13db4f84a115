#include "service/service_body.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config_load.hpp"
#include "identity.hpp"
#include "service/owner_check.hpp"
#include "service/service_agent.hpp"
#include "service/service_tasks.hpp"
#include "service/update_hooks.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/exception_text.hpp"
#include "zel/base/log.hpp"
#include "zel/base/os_error.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/platform/module_path.hpp"
#include "zel/platform/private_dir.hpp"
#include "zel/winsvc/win/manager/helper_manager.hpp"
#include "zel/winsvc/win/start_journal.hpp"

namespace kesto::host {

namespace asio = boost::asio;
namespace core = zel::agent_core;

namespace {

constexpr std::string_view kTarget = "kesto_host::service::win";

// `text` with every mention of the held folder's name ("/proc/self/fd/N")
// in the words of the configuration, which tell a reader of the log where.
std::string as_configured(std::string text, const std::filesystem::path& held,
                          const std::filesystem::path& configured) {
    const std::string from = held.string();
    const std::string to = configured.string();
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Without a usable executable path or root key there is simply no updater;
// a refusal of the updater itself is worth one line. So is an executable's
// folder that another account owns or may write (sticky or not), judged as
// the data folder is: such an account could plant or swap the files a swap
// writes there and a rollback restores, so the service runs on without
// updates.
std::shared_ptr<const zel::update::Updater> build_updater(const ServiceBodyParts& parts,
                                                          const zel::proto::Config& config,
                                                          const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& configured_dir) {
    auto exe = parts.executable_path();
    if (!exe || !exe->has_parent_path() || !exe->has_filename()) return nullptr;
    auto root = parse_trust_root_key(config);
    if (!root) return nullptr;
    const std::array<zel::identity::Bytes32, 1> authz{root->bytes()};
    auto updater = zel::update::updater_new(parts.release_keys(), authz, zel::update::build_identity(),
                                            exe->parent_path(), exe->filename().string(),
                                            data_dir / "update");
    if (!updater) {
        zel::log::info(kTarget, fmt::format("atualizador desligado: {}", to_text(updater.error())));
        return nullptr;
    }
    // (A folder that is not there leaves every swap to fail on its own.)
    if (auto folder = open_trusted(exe->parent_path(), ::geteuid(), TrustedKind::Folder);
        !folder && !folder.error().missing) {
        zel::log::info(kTarget, fmt::format("atualizador desligado: {}", folder.error().text));
        return nullptr;
    }
    updater->show_update_dir_as(configured_dir / "update");
    return std::make_shared<const zel::update::Updater>(std::move(*updater));
}

// The data folder held open once checked. A missing one is made from the
// deepest folder above it that exists, checked and held as any step of the
// path: each missing step with mkdirat from the folder above, never by name,
// and a step that another account made first in a race is judged before
// anything is done in it. Tasks that may outlive the body keep the
// descriptor alive, so its number never names another file under them.
std::expected<std::shared_ptr<const zel::base::UniqueFd>, std::string> open_data_folder(
    const std::filesystem::path& dir, uid_t account) {
    auto opened = open_trusted(dir, account, TrustedKind::Folder);
    if (!opened && opened.error().missing) {
        std::error_code ec;
        std::filesystem::path top = dir.is_absolute() ? dir : std::filesystem::absolute(dir, ec);
        if (ec) return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(ec)));
        top = top.lexically_normal();
        if (!top.has_filename() && top.has_relative_path()) top = top.parent_path();
        std::vector<std::string> missing;
        auto parent = std::move(opened);
        while (!parent && parent.error().missing && top.has_relative_path()) {
            missing.push_back(top.filename().string());
            top = top.parent_path();
            parent = open_trusted(top, account, TrustedKind::Folder);
        }
        if (!parent) {
            // Below a root-owned sticky folder (as /tmp) another account could
            // take the name first: the service makes nothing there, and says
            // which folder the administrator is to create for it.
            struct stat st {};
            if (!missing.empty() && ::lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 &&
                parent.error().text.starts_with(top.string() + ": ")) {
                const std::filesystem::path first = top / missing.back();
                return std::unexpected(fmt::format(
                    "{}; o serviço não cria pastas nela: crie antes {} como pasta do serviço (da "
                    "conta do serviço, modo 0700){}",
                    parent.error().text, first.string(),
                    missing.size() == 1
                        ? std::string()
                        : fmt::format(" para o diretório de dados {}", dir.string())));
            }
            return std::unexpected(std::move(parent.error().text));
        }
        std::reverse(missing.begin(), missing.end());
        auto made = zel::platform::make_private_steps(parent->get(), missing);
        if (!made) {
            // Someone else's step: the walk names it and says why.
            if (auto judged = open_trusted(dir, account, TrustedKind::Folder);
                !judged && !judged.error().missing)
                return std::unexpected(std::move(judged.error().text));
            return std::unexpected(
                fmt::format("diretório de dados: {}", zel::base::os_error_text(made.error())));
        }
        return std::make_shared<const zel::base::UniqueFd>(std::move(*made));
    }
    if (!opened) return std::unexpected(std::move(opened.error().text));
    return std::make_shared<const zel::base::UniqueFd>(std::move(*opened));
}

void fill_production_parts(ServiceBodyParts& parts) {
    if (!parts.load_identity)
        parts.load_identity = [](const std::filesystem::path& data_dir) { return load_device_identity(data_dir); };
    if (!parts.executable_path) parts.executable_path = zel::platform::current_executable;
    if (!parts.release_keys) parts.release_keys = zel::update::pinned_release_keys;
    if (!parts.core_run) parts.core_run = [](zel::proto::Config config,
                                             std::shared_ptr<const core::DeviceIdentity> device,
                                             zel::hub::ServiceBridge bridge) {
        return service_agent_run(std::move(config), std::move(device), std::move(bridge));
    };
}

}  // namespace

asio::awaitable<void> service_core_task(CoreRun run, zel::proto::Config config,
                                        std::shared_ptr<const core::DeviceIdentity> device,
                                        zel::hub::ServiceBridge bridge, std::shared_ptr<StopSignal> stop) {
    std::expected<void, std::string> result;
    std::exception_ptr thrown;
    bool aborted = false;  // the run's own word that it was cancelled
    try {
        result = co_await run(std::move(config), std::move(device), std::move(bridge));
    } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
        thrown = std::current_exception();
    } catch (...) {
        thrown = std::current_exception();
    }
    // A run that ended because the service is going down gives no reason.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != asio::cancellation_type::none) {
        if (thrown) std::rethrow_exception(thrown);
        co_return;
    }
    // A run that threw still stops the service: the manager restarts it.
    if (thrown) result = std::unexpected(zel::base::exception_text(thrown));
    stop->request(result ? StopReason::agent_ended()
                         : StopReason::agent_failed(std::move(result.error())));
}

zel::ipc::Bytes capture_settings(const zel::proto::Video& video) {
    const std::string text = zel::proto::write_video_settings(video);
    return zel::ipc::Bytes(text.begin(), text.end());
}

std::expected<void, std::string> run_service_body(asio::any_io_executor executor,
                                                  ServiceBodyParts parts,
                                                  const std::filesystem::path& config_path) {
    fill_production_parts(parts);
    // The configuration and the data folder: nothing that another account
    // owns or may write, on the path to them included, is trusted, and what
    // was checked is what is used: the configuration is read from the
    // descriptor that passed, and the data folder is held open, its files
    // reached through that descriptor for the whole run.
    const uid_t account = ::geteuid();
    auto config_file = open_trusted(config_path, account, TrustedKind::File);
    if (!config_file) {
        return std::unexpected(config_file.error().missing ? config_missing(config_path)
                                                           : std::move(config_file.error().text));
    }
    auto config = load_config_from(config_path, config_file->get());
    if (!config) return std::unexpected(config.error());
    const std::filesystem::path configured_dir = config_data_dir(*config);
    auto held = open_data_folder(configured_dir, account);
    if (!held) return std::unexpected(held.error());
    const std::filesystem::path data_dir = held_folder_path((*held)->get());
    // Texts name the folder as the configuration does; the descriptor is
    // what is used.
    const auto named = [&](std::string text) {
        return as_configured(std::move(text), data_dir, configured_dir);
    };
    // The agent run works its folder out from the configuration.
    config->data_dir = data_dir.string();
    // A swap left pending by the last run is settled before anything else
    // runs: a rollback restarts at once into the restored version.
    auto updater = build_updater(parts, *config, data_dir, configured_dir);
    bool health_pending = false;
    if (updater && parts.update.reconcile) {
        auto reconciled = parts.update.reconcile(*updater);
        if (!reconciled) return std::unexpected(named(reconciled.error()));
        switch (reconciled->kind) {
            case Reconciled::Kind::RolledBack:
                return std::unexpected(std::string(kRollbackApplied));
            case Reconciled::Kind::PendingHealth:
                zel::log::info(kTarget, "versão nova em verificação de saúde",
                               {{"seq", reconciled->seq}, {"attempt", reconciled->attempt}});
                health_pending = true;
                break;
            case Reconciled::Kind::Nothing:
                break;
        }
    }
    // The start mark, which tells the next start whether this one ended
    // cleanly.
    const std::filesystem::path journal = parts.journal_path(data_dir);
    auto mark = parts.mark_start(journal);
    // A full or failing disk must not keep the service down in a restart
    // loop: the start goes on without the mark (and so without a delay).
    if (!mark)
        zel::log::warn(kTarget, "marca de partida não gravada; a partida continua",
                       {{"erro", named(mark.error())}});
    // After unclean ends the start waits, longer each time, so that a
    // service that keeps failing does not spin; a stop cuts the wait short.
    if (mark && mark->crash_delay != std::chrono::nanoseconds::zero()) {
        const std::string delay = zel::base::debug_duration(mark->crash_delay);
        zel::log::warn(kTarget, "partida após queda; aguardando",
                       {{"unclean", mark->unclean}, {"delay", zel::log::Display{delay}}});
        if (parts.wait_control(mark->crash_delay) == ControlWake::Stop) {
            (void)parts.mark_clean_stop(journal);
            return {};
        }
    }
    // Without a paired identity there is nothing to serve.
    auto device = parts.load_identity(data_dir);
    if (!device) return std::unexpected(named(device.error()));
    // The hub to the session helper, with the capture settings every
    // capture start carries.
    zel::hub::ServiceBridge bridge(capture_settings(config->video));
    // The long tasks run on the program's runtime, as a group that the stop
    // cancels; either of them ends the service through the stop signal.
    ServiceTasks tasks(executor);
    auto stop = std::make_shared<StopSignal>();
    tasks.spawn([run = parts.core_run, config = *config, device = *device, bridge, stop, folder = *held] {
        return service_core_task(run, config, device, bridge, stop);
    });
    if (updater && parts.update.update_loop) {
        UpdateTaskInputs inputs{*config, updater, *device,
                                zel::identity::kid_of_public_key((*device)->signing_key.public_key()),
                                stop, health_pending};
        tasks.spawn([loop = parts.update.update_loop, inputs = std::move(inputs), folder = *held] {
            return loop(inputs);
        });
    }
    // The helper is this same executable.
    auto exe = parts.executable_path();
    if (!exe) {
        tasks.shutdown(parts.tasks_shutdown_bound);
        return std::unexpected(exe.error());
    }
    // The service's life: the helper manager on this thread until the
    // control manager or a task stops it. On the way out the tasks are
    // cancelled first: the session ends while its helper is still there to
    // let go of the keys it holds. Then the helper goes, and what still
    // waits on it ends with the bridge.
    parts.run_helpers(bridge, *exe, stop->flag(),
                      [&tasks, bound = parts.tasks_shutdown_bound] { tasks.shutdown(bound); });
    bridge.shutdown();
    tasks.shutdown(parts.tasks_shutdown_bound);
    // No reason: the control manager stopped the service, a clean stop. An
    // applied update ends in an error, so that the control manager restarts
    // into the new version, but marked clean, so that the restart takes no
    // crash delay. Any other reason is a failure the next start counts.
    auto reason = stop->take_reason();
    if (!reason) {
        (void)parts.mark_clean_stop(journal);
        return {};
    }
    if (reason->cause == StopCause::UpdateApplied)
        (void)parts.mark_clean_stop(journal);
    return std::unexpected(to_text(*reason));
}

namespace {

ServiceBodyParts production_body_parts(zel::winsvc::ServiceContext& ctx) {
    ServiceBodyParts parts;
    parts.wait_control = [&ctx](std::chrono::nanoseconds limit) {
        auto event = ctx.events.receive_for(limit);
        return event && *event && **event == zel::winsvc::ScmEvent::Stop ? ControlWake::Stop : ControlWake::Other;
    };
    parts.run_helpers = [&ctx](zel::hub::ServiceBridge bridge, const std::filesystem::path& exe,
                               std::shared_ptr<std::atomic<bool>> flag,
                               const std::function<void()>& before_helpers_go) {
        auto manager = zel::winsvc::manager_new(std::move(bridge), exe, std::string(zel::winsvc::kHelperArgs));
        zel::winsvc::manager_run(manager, ctx, std::move(flag), before_helpers_go);
    };
    parts.journal_path = zel::winsvc::journal_path;
    parts.mark_start = [](const std::filesystem::path& journal) -> std::expected<StartMarkResult, std::string> {
        auto mark = zel::winsvc::journal_mark_start(journal);
        if (!mark) return std::unexpected(zel::platform::to_text(mark.error()));
        return StartMarkResult{mark->journal.unclean, mark->crash_delay};
    };
    parts.mark_clean_stop = [](const std::filesystem::path& journal) -> std::expected<void, std::string> {
        auto done = zel::winsvc::journal_mark_clean_stop(journal);
        if (!done) return std::unexpected(zel::platform::to_text(done.error()));
        return {};
    };
    // The reconciliation of a pending swap and the update task, with the
    // timings of the build this executable links.
    parts.update = production_update_hooks(zel::update::build_update_timings());
    return parts;
}

}  // namespace

std::expected<void, std::string> service_body(asio::any_io_executor executor,
                                              zel::winsvc::ServiceContext& ctx,
                                              const std::filesystem::path& config_path) {
    return run_service_body(std::move(executor), production_body_parts(ctx), config_path);
}

std::expected<void, std::string> run_service_command(asio::any_io_executor executor,
                                                     const std::filesystem::path& config_path) {
    return zel::winsvc::run_service_dispatcher(
        [executor, config_path](zel::winsvc::ServiceContext& ctx) {
            return service_body(executor, ctx, config_path);
        });
}

}  // namespace kesto::host
