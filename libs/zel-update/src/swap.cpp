#include "zel/update/swap.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "zel/base/log.hpp"
#include "zel/base/try.hpp"
#include "zel/update/package.hpp"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, UpdateError>;

constexpr std::string_view kTarget = "zel_update";

Result io(const FileOps::Result& r) {
    if (!r)
        return std::unexpected(UpdateError::io_error(r.error()));
    return {};
}

Result save(const Updater& updater, const UpdateState& state) {
    return save_update_state(state, updater.update_dir(), updater.account());
}

std::expected<UpdateState, UpdateError> load(const Updater& updater) {
    return updater_state(updater);
}

// "." + name + suffix beside `path`: a scratch name that never bears the
// real one until it is complete.
fs::path scratch_beside(const fs::path& path, std::string_view suffix) {
    return path.parent_path() / ("." + path.filename().string() + std::string(suffix));
}

bool no_links_here(const std::error_code& ec) {
    return ec == std::errc::operation_not_permitted || ec == std::errc::cross_device_link ||
           ec == std::errc::operation_not_supported || ec == std::errc::too_many_links;
}

// A second name `to` for the file at `from`, which keeps its own name
// throughout: a hard link, or where the file system has none a synced copy
// under a scratch name, renamed into place once complete.
FileOps::Result keep_second_name(FileOps& ops, const fs::path& from, const fs::path& to) {
    auto linked = ops.link(from, to);
    if (linked || !no_links_here(linked.error()))
        return linked;
    const fs::path scratch = scratch_beside(to, ".tmp");
    if (auto copied = ops.copy_synced(from, scratch); !copied) {
        (void)ops.remove(scratch);
        return copied;
    }
    if (auto renamed = ops.rename(scratch, to); !renamed) {
        (void)ops.remove(scratch);
        return renamed;
    }
    return {};
}

// `to` replaced by the verified bytes in one atomic rename: written, synced,
// under a scratch name beside it first. The bytes, not a name in staging, are
// what gets installed: no name resolved after the check can change them.
FileOps::Result install_bytes(FileOps& ops, std::span<const std::uint8_t> bytes,
                              const fs::path& to) {
    const fs::path scratch = scratch_beside(to, ".new");
    // Runnable by the session helper's user, writable by the service alone.
    if (auto written = ops.write_synced(bytes, scratch, 0755); !written) {
        (void)ops.remove(scratch);
        return written;
    }
    if (auto moved = ops.rename(scratch, to); !moved) {
        (void)ops.remove(scratch);
        return moved;
    }
    return {};
}

bool present(FileOps& ops, const fs::path& path) {
    return ops.identify(path).has_value();
}

// Whether two present names are one executable: the same file, or a copy
// with the same bytes. A comparison that fails counts as different.
bool same_executable(FileOps& ops, const fs::path& a, const fs::path& b) {
    auto ia = ops.identify(a);
    auto ib = ops.identify(b);
    if (ia && ib && *ia == *ib)
        return true;
    auto same = ops.same_content(a, b);
    return same && *same;
}

}  // namespace

std::expected<void, UpdateError> rename_path(const fs::path& from, const fs::path& to) {
    return io(system_file_ops().rename(from, to));
}

std::expected<void, UpdateError> apply_update(const Updater& updater, const fs::path& package,
                                              const identity::ManifestArtifact& artifact,
                                              std::uint64_t seq, FileOps& ops) {
    std::vector<std::uint8_t> verified;
    ZEL_TRY(verified, read_verified_package(package, artifact));
    UpdateState state;
    ZEL_TRY(state, load(updater));
    if (!std::holds_alternative<phase::Idle>(state.phase))
        return std::unexpected(UpdateError::state(kSwapInProgress));
    if (seq <= updater.build_seq())
        return std::unexpected(UpdateError::rollback(seq, updater.build_seq()));

    const fs::path exe = updater.exe_path();
    const fs::path prev = updater.prev_exe_path();
    const fs::path dir = updater.exe_dir();
    // A stale ".prev" must be gone for good before Swapping is saved: the
    // next start reads a ".prev" as made by this swap.
    if (present(ops, prev)) {
        ZEL_TRY_VOID(io(ops.remove(prev)));
        ZEL_TRY_VOID(io(ops.sync_dir(dir)));
    }
    state.phase = phase::Swapping{seq, updater.build_seq()};
    ZEL_TRY_VOID(save(updater, state));

    // The old executable gets its second name, durably, before the package
    // replaces it; a failure leaves Swapping for the next start.
    ZEL_TRY_VOID(io(keep_second_name(ops, exe, prev)));
    ZEL_TRY_VOID(io(ops.sync_dir(dir)));

    if (auto replaced = install_bytes(ops, verified, exe); !replaced) {
        // The executable never moved: dropping the second name is what
        // putting it back means here.
        (void)ops.remove(prev);
        (void)ops.sync_dir(dir);
        state.phase = phase::Idle{};
        ZEL_TRY_VOID(save(updater, state));
        return std::unexpected(UpdateError::io_error(replaced.error()));
    }
    ZEL_TRY_VOID(io(ops.sync_dir(dir)));
    // Installed: the staged copy only takes room now (best effort; the
    // confirmed health check empties staging anyway).
    (void)::unlink(package.c_str());

    state.phase = phase::PendingHealth{seq, updater.build_seq(), 0};
    return save(updater, state);
}

std::expected<ReconcileOutcome, UpdateError> reconcile_update_state(const Updater& updater,
                                                                    FileOps& ops) {
    const fs::path exe = updater.exe_path();
    const fs::path prev = updater.prev_exe_path();
    for (;;) {
        UpdateState state;
        ZEL_TRY(state, load(updater));
        if (std::holds_alternative<phase::Idle>(state.phase))
            return reconcile::Nothing{};

        if (const auto* swapping = std::get_if<phase::Swapping>(&state.phase)) {
            const bool has_exe = present(ops, exe);
            const bool has_prev = present(ops, prev);
            if (!has_prev) {
                // The old executable never got its second name.
                state.phase = phase::Idle{};
                ZEL_TRY_VOID(save(updater, state));
                return reconcile::Nothing{};
            }
            if (!has_exe) {
                ZEL_TRY_VOID(io(ops.rename(prev, exe)));
                ZEL_TRY_VOID(io(ops.sync_dir(updater.exe_dir())));
                state.phase = phase::Idle{};
                ZEL_TRY_VOID(save(updater, state));
                return reconcile::RolledBack{};
            }
            if (same_executable(ops, exe, prev)) {
                // The package never replaced the executable: the old one is
                // still in place, and only its second name goes.
                ZEL_TRY_VOID(io(ops.remove(prev)));
                ZEL_TRY_VOID(io(ops.sync_dir(updater.exe_dir())));
                state.phase = phase::Idle{};
                ZEL_TRY_VOID(save(updater, state));
                return reconcile::RolledBack{};
            }
            state.phase = phase::PendingHealth{swapping->seq, swapping->prev_seq, 0};
            ZEL_TRY_VOID(save(updater, state));
            continue;
        }

        const auto pending = std::get<phase::PendingHealth>(state.phase);
        const std::uint64_t attempt = std::uint64_t{pending.attempts} + 1;
        if (updater.build_seq() != pending.seq || attempt > kMaxUnconfirmedStarts) {
            auto rolled = rollback_update(updater, std::move(state), pending.seq, ops);
            if (!rolled)
                return std::unexpected(rolled.error());
            return *rolled;
        }
        state.phase = phase::PendingHealth{pending.seq, pending.prev_seq,
                                           static_cast<std::uint32_t>(attempt)};
        ZEL_TRY_VOID(save(updater, state));
        return reconcile::PendingHealth{static_cast<std::uint32_t>(attempt), pending.seq};
    }
}

std::expected<reconcile::RolledBack, UpdateError> rollback_update(const Updater& updater,
                                                                  UpdateState state,
                                                                  std::uint64_t seq, FileOps& ops) {
    const fs::path exe = updater.exe_path();
    const fs::path prev = updater.prev_exe_path();
    const fs::path failed = updater.failed_exe_path();
    const fs::path dir = updater.exe_dir();
    if (present(ops, prev)) {
        if (present(ops, failed))
            ZEL_TRY_VOID(io(ops.remove(failed)));
        ZEL_TRY_VOID(io(keep_second_name(ops, exe, failed)));
        ZEL_TRY_VOID(io(ops.sync_dir(dir)));
        if (auto restored = ops.rename(prev, exe); !restored) {
            // The executable is still the new one at its path; the ".failed"
            // name made for it goes, so the next start finds what this one
            // found.
            (void)ops.remove(failed);
            (void)ops.sync_dir(dir);
            return std::unexpected(UpdateError::io_error(restored.error()));
        }
        ZEL_TRY_VOID(io(ops.sync_dir(dir)));
    }
    if (std::find(state.failed_seqs.begin(), state.failed_seqs.end(), seq) ==
        state.failed_seqs.end())
        state.failed_seqs.push_back(seq);
    state.phase = phase::Idle{};
    ZEL_TRY_VOID(save(updater, state));
    log::warn(kTarget, "atualização desfeita (saúde não confirmada)", {{"seq", seq}});
    return reconcile::RolledBack{};
}

std::expected<ReconcileOutcome, UpdateError> rollback_pending(const Updater& updater,
                                                              FileOps& ops) {
    UpdateState state;
    ZEL_TRY(state, load(updater));
    const auto* pending = std::get_if<phase::PendingHealth>(&state.phase);
    if (!pending)
        return reconcile::Nothing{};
    const std::uint64_t seq = pending->seq;
    auto rolled = rollback_update(updater, std::move(state), seq, ops);
    if (!rolled)
        return std::unexpected(rolled.error());
    return *rolled;
}

std::expected<void, UpdateError> confirm_health(const Updater& updater, FileOps& ops) {
    UpdateState state;
    ZEL_TRY(state, load(updater));
    const auto* pending = std::get_if<phase::PendingHealth>(&state.phase);
    if (!pending || pending->seq != updater.build_seq())
        return {};
    state.phase = phase::Idle{};
    ZEL_TRY_VOID(save(updater, state));
    (void)ops.remove(updater.prev_exe_path());
    (void)ops.sync_dir(updater.exe_dir());
    (void)ops.remove_all(staging_dir(updater));
    return {};
}

}  // namespace zel::update
