#pragma once
// Installing a verified package in place of the running executable, the
// health check of the new version and the rollback, safe across restarts:
// every step is recorded in the phase of "update-state.json", so the next
// start can tell what happened. The executable's path never goes missing:
// the old file keeps a second name (".prev", ".failed") before anything
// replaces it, and a replacement is one atomic rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <variant>

#include "zel/identity/update.hpp"
#include "zel/update/file_ops.hpp"
#include "zel/update/update_error.hpp"
#include "zel/update/update_state.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {

// The fourth start of a version that never confirmed its health rolls it back.
inline constexpr std::uint32_t kMaxUnconfirmedStarts = 3;
inline constexpr std::string_view kSwapInProgress = "já existe uma troca em andamento";

namespace reconcile {
// No health check is running.
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
// This start runs the new release `seq`, unconfirmed start number `attempts`.
struct PendingHealth {
    std::uint32_t attempts = 0;
    std::uint64_t seq = 0;
    friend bool operator==(const PendingHealth&, const PendingHealth&) = default;
};
// The previous executable is back; this process must end so that the
// service restarts into it.
struct RolledBack {
    friend bool operator==(const RolledBack&, const RolledBack&) = default;
};
}  // namespace reconcile

using ReconcileOutcome =
    std::variant<reconcile::Nothing, reconcile::PendingHealth, reconcile::RolledBack>;

// Verifies the package again, then Idle -> Swapping -> PendingHealth
// {attempts 0}: the executable gets its ".prev" name, the package takes the
// executable's place. State "já existe uma troca em andamento" unless Idle;
// Rollback {seq, build seq} unless seq is above the build seq.
[[nodiscard]] std::expected<void, UpdateError> apply_update(
    const Updater& updater, const std::filesystem::path& package,
    const identity::ManifestArtifact& artifact, std::uint64_t seq,
    FileOps& ops = system_file_ops());

// At every start, before anything that depends on the update: resolves an
// interrupted swap from the files present, counts an unconfirmed start, and
// rolls back a fourth start or a build other than the one installed.
[[nodiscard]] std::expected<ReconcileOutcome, UpdateError> reconcile_update_state(
    const Updater& updater, FileOps& ops = system_file_ops());

// PendingHealth of the running build -> Idle; ".prev" and the staging
// folder are then deleted (failures ignored). Anything else: no change.
[[nodiscard]] std::expected<void, UpdateError> confirm_health(const Updater& updater,
                                                              FileOps& ops = system_file_ops());

// The executable becomes ".failed" and ".prev" the executable (no file is
// touched without a ".prev"); seq joins `failed_seqs` once; Idle. An
// executable's path that already holds the recorded old build (a rollback
// killed after it put that build back) counts as put back.
[[nodiscard]] std::expected<reconcile::RolledBack, UpdateError> rollback_update(
    const Updater& updater, UpdateState state, std::uint64_t seq, FileOps& ops = system_file_ops());

// An explicit rollback of a pending health check; Nothing, unchanged, in
// any other phase.
[[nodiscard]] std::expected<ReconcileOutcome, UpdateError> rollback_pending(
    const Updater& updater, FileOps& ops = system_file_ops());

// The executable's folder must be a folder of the service's account or
// root that no one else may write (sticky or not): another account could
// otherwise plant or swap the files a swap writes and a rollback restores.
// Io naming the folder otherwise.
[[nodiscard]] std::expected<void, UpdateError> check_exe_folder(const Updater& updater);

// Removes what a killed swap, rollback or room check left under a scratch
// name beside the executable (".{exe}.new", ".{exe}.prev.tmp",
// ".{exe}.failed.tmp", ".{exe}.probe"), one INFO line for each. Run at every
// start and before every check.
[[nodiscard]] std::expected<void, UpdateError> remove_install_leftovers(
    const Updater& updater, FileOps& ops = system_file_ops());

// Whether the install will move a staged package into the executable's
// place with one rename, found by trying what it tries: an empty file is
// created beside the executable (".{exe}.probe") and removed, then one made in
// staging is renamed there and removed at once. False where the rename gives
// EXDEV (another file system, or the same one through another mount, as a
// bind mount): the install then copies. Io naming the executable's folder
// for any other refusal (a read-only mount, a folder this account may not
// write), which the install would meet too.
[[nodiscard]] std::expected<bool, UpdateError> install_renames_from_staging(const Updater& updater);

// rename(2), replacing `to`; Io with the system's error.
[[nodiscard]] std::expected<void, UpdateError> rename_path(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

}  // namespace zel::update
