#include "zel/update/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "file_io.hpp"
#include "zel/base/hex.hpp"
#include "zel/base/log.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/try.hpp"
#include "zel/crypto/secure_bytes.hpp"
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

// The scratch names a swap or a rollback writes beside the executable.
fs::path new_scratch(const Updater& u) {
    return scratch_beside(u.exe_path(), ".new");
}
fs::path prev_scratch(const Updater& u) {
    return scratch_beside(u.prev_exe_path(), ".tmp");
}
fs::path failed_scratch(const Updater& u) {
    return scratch_beside(u.failed_exe_path(), ".tmp");
}
// Where the room check tries the install's rename.
fs::path probe_scratch(const Updater& u) {
    return scratch_beside(u.exe_path(), ".probe");
}

// A second name for the file at `from` under the scratch name `scratch`,
// made here and now: a hard link, or where the file system has none a
// synced copy created fresh. Either fails when anything bears the name.
FileOps::Result make_second_name(FileOps& ops, const fs::path& from, const fs::path& scratch) {
    auto linked = ops.link(from, scratch);
    if (linked || !no_links_here(linked.error()))
        return linked;
    if (auto copied = ops.copy_synced(from, scratch); !copied) {
        if (copied.error() != std::errc::file_exists)
            (void)ops.remove(scratch);
        return copied;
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

// What ".prev" was found to be, judged against the swap's record: `ours`
// when it is the build the swap renamed there; `found` and `expected` say
// what was there and what was looked for.
struct PrevJudged {
    bool present = false;
    bool ours = false;
    std::string found;
    std::string expected;
};

std::string sha_text(const identity::Bytes32& sha) {
    return "sha256 " + base::hex_text(sha);
}

std::string identity_text(const FileIdentity& f) {
    return fmt::format("arquivo {}:{}", static_cast<std::uint64_t>(f.device),
                       static_cast<std::uint64_t>(f.inode));
}

// With the digest (what this build records), the bytes of the regular file
// at the name decide, whatever its device and inode numbers: a remount gives
// the device a new number and a freed inode's number is handed out again, so
// a match of the two proves nothing and a mismatch rules nothing out (they
// stay the fast path only where two names are compared at once, in
// same_executable). Hashing costs about a second for the largest package. The file read must still
// bear the name afterwards (the folder is this account's or root's alone). A state with the
// identity only, from an older build, keeps that identity; one without the record takes a regular
// file of the service's own that no one else may write.
PrevJudged judge_prev(FileOps& ops, const Updater& updater, const UpdateState& state) {
    const fs::path prev = updater.prev_exe_path();
    PrevJudged j;
    auto at_name = ops.identify(prev);
    if (!at_name) {
        j.found = base::os_error_text(at_name.error());
        return j;
    }
    j.present = true;
    if (state.prev_file && state.prev_file->sha256) {
        j.expected = sha_text(*state.prev_file->sha256);
        auto read = ops.digest(prev);
        if (!read) {
            j.found = read.error() == std::errc::invalid_argument
                          ? "não é um arquivo comum"
                          : base::os_error_text(read.error());
            return j;
        }
        j.found = sha_text(read->sha256);
        auto after = ops.identify(prev);
        if (!after || *after != read->file) {
            j.found += " (trocado durante a leitura)";
            return j;
        }
        j.ours = crypto::constant_time_equal(read->sha256, *state.prev_file->sha256);
        return j;
    }
    if (state.prev_file) {
        j.expected = identity_text(state.prev_file->file);
        j.found = identity_text(*at_name);
        j.ours = *at_name == state.prev_file->file;
        return j;
    }
    j.expected = "arquivo comum da conta do serviço, gravável só por ela";
    struct stat st {};
    if (::lstat(prev.c_str(), &st) != 0) {
        j.found = base::os_error_text(last_error());
        return j;
    }
    j.ours = S_ISREG(st.st_mode) && st.st_uid == updater.account() &&
             (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    j.found = fmt::format("{} da conta {}, modo {:04o}",
                          S_ISREG(st.st_mode) ? "arquivo comum" : "não é um arquivo comum",
                          st.st_uid, st.st_mode & 07777);
    return j;
}

// Whether the executable's path holds the build the swap recorded as
// ".prev", by its bytes. A record without the digest, from an older build,
// tells nothing here: another file may bear the freed inode's number at the
// path, so the rollback is done again.
bool old_build_at_path(FileOps& ops, const Updater& updater, const UpdateState& state) {
    if (!state.prev_file || !state.prev_file->sha256)
        return false;
    auto read = ops.digest(updater.exe_path());
    return read && crypto::constant_time_equal(read->sha256, *state.prev_file->sha256);
}

void log_not_ours(std::string_view message, std::uint64_t seq, const Updater& updater,
                  const PrevJudged& j) {
    log::warn(kTarget, message,
              {{"seq", seq},
               {"arquivo", updater.prev_exe_path().filename().string()},
               {"encontrado", j.found},
               {"esperado", j.expected}});
}

// The verified package into the executable's place. On the same file
// system the staged file itself is renamed there, no second copy (staging
// is the service's alone; the name must still bear the file verified).
// Elsewhere the verified descriptor is copied to a fresh scratch file
// beside the executable, checked again from the disk and renamed.
FileOps::Result install_package(FileOps& ops, const Updater& updater, const OpenedPackage& pkg,
                                const fs::path& package,
                                const identity::ManifestArtifact& artifact) {
    const fs::path exe = updater.exe_path();
    // Runnable by the session helper's user, writable by the service alone.
    if (::fchmod(pkg.fd.get(), 0755) != 0)
        return std::unexpected(last_error());
    if (auto at_name = ops.identify(package); at_name && *at_name == pkg.identity) {
        auto moved = ops.rename(package, exe);
        if (moved || moved.error() != std::errc::cross_device_link)
            return moved;
    }
    const fs::path fresh = new_scratch(updater);
    if (auto copied = ops.copy_fd_synced(pkg.fd.get(), fresh, 0755); !copied) {
        // EEXIST: another's file, left as it is; the install is refused.
        if (copied.error() != std::errc::file_exists)
            (void)ops.remove(fresh);
        return copied;
    }
    if (auto checked = open_verified_package(fresh, artifact, updater.account()); !checked) {
        (void)ops.remove(fresh);
        return std::unexpected(checked.error().io ? checked.error().io
                                                  : std::make_error_code(std::errc::io_error));
    }
    if (auto moved = ops.rename(fresh, exe); !moved) {
        (void)ops.remove(fresh);
        return moved;
    }
    // Installed: the staged copy only takes room now (best effort; the
    // confirmed health check empties staging anyway).
    (void)::unlink(package.c_str());
    return {};
}

}  // namespace

std::expected<void, UpdateError> check_exe_folder(const Updater& updater) {
    const fs::path dir = updater.exe_dir();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(UpdateError::io_error(dir.string(), last_error()));
    if (!S_ISDIR(st.st_mode) || (st.st_uid != updater.account() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        UpdateError e =
            UpdateError::io_error(std::make_error_code(std::errc::operation_not_permitted));
        e.text = fmt::format(
            "{}: pasta do executável de outra conta ou gravável por outras (modo {:04o}); "
            "atualizações recusadas",
            dir.string(), st.st_mode & 07777);
        return std::unexpected(std::move(e));
    }
    return {};
}

std::expected<void, UpdateError> remove_install_leftovers(const Updater& updater, FileOps& ops) {
    bool removed = false;
    for (const fs::path& left : {new_scratch(updater), prev_scratch(updater),
                                 failed_scratch(updater), probe_scratch(updater)}) {
        if (!present(ops, left))
            continue;
        if (auto gone = ops.remove(left); !gone)
            return std::unexpected(UpdateError::io_error(left.string(), gone.error()));
        log::info(kTarget, "arquivo deixado na instalação removido",
                  {{"arquivo", left.filename().string()}});
        removed = true;
    }
    if (removed)
        ZEL_TRY_VOID(io(ops.sync_dir(updater.exe_dir())));
    return {};
}

std::expected<bool, UpdateError> install_renames_from_staging(const Updater& updater) {
    const fs::path from = staging_dir(updater) / ".probe";
    const fs::path to = probe_scratch(updater);
    const std::string folder = updater.exe_dir().string();
    // First what every install does there: a file created in the folder and
    // removed. The rename below cannot tell: between two mounts it gives
    // EXDEV before the kernel looks at a read-only mount or the folder's
    // rights. (A ".probe" left by a kill goes with the install's leftovers.)
    base::UniqueFd made_here(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made_here.valid())
        return std::unexpected(UpdateError::io_error(folder, last_error()));
    made_here.close();
    if (::unlink(to.c_str()) != 0)
        return std::unexpected(UpdateError::io_error(folder, last_error()));
    // Staging is the service's alone: whatever bears the name is a leftover.
    if (::unlink(from.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(
            UpdateError::io_error(updater.shown_text(from.parent_path().string()), last_error()));
    base::UniqueFd made(
        ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.valid())
        return std::unexpected(
            UpdateError::io_error(updater.shown_text(from.parent_path().string()), last_error()));
    made.close();
    if (::rename(from.c_str(), to.c_str()) == 0) {
        if (::unlink(to.c_str()) != 0)
            return std::unexpected(UpdateError::io_error(folder, last_error()));
        return true;
    }
    const std::error_code ec = last_error();
    // A probe that stays in staging holds no room and goes at the next check.
    if (::unlink(from.c_str()) != 0)
        log::warn(kTarget, "arquivo de teste da preparação não removido",
                  {{"arquivo", updater.shown_text(from.string())},
                   {"erro", base::os_error_text(last_error())}});
    if (ec.value() == EXDEV)
        return false;
    // The install's own rename would fail the same way: refused now.
    return std::unexpected(UpdateError::io_error(folder, ec));
}

std::expected<void, UpdateError> rename_path(const fs::path& from, const fs::path& to) {
    return io(system_file_ops().rename(from, to));
}

std::expected<void, UpdateError> apply_update(const Updater& updater, const fs::path& package,
                                              const identity::ManifestArtifact& artifact,
                                              std::uint64_t seq, FileOps& ops) {
    ZEL_TRY_VOID(check_exe_folder(updater));
    OpenedPackage pkg;
    ZEL_TRY(pkg, open_verified_package(package, artifact, updater.account()));
    UpdateState state;
    ZEL_TRY(state, load(updater));
    if (!std::holds_alternative<phase::Idle>(state.phase))
        return std::unexpected(UpdateError::state(kSwapInProgress));
    if (seq <= updater.build_seq())
        return std::unexpected(UpdateError::rollback(seq, updater.build_seq()));

    const fs::path exe = updater.exe_path();
    const fs::path prev = updater.prev_exe_path();
    const fs::path dir = updater.exe_dir();
    // Whatever bears a scratch name now was not made by this swap.
    ZEL_TRY_VOID(remove_install_leftovers(updater, ops));
    // A stale ".prev" must be gone for good before Swapping is saved.
    if (present(ops, prev)) {
        ZEL_TRY_VOID(io(ops.remove(prev)));
        ZEL_TRY_VOID(io(ops.sync_dir(dir)));
    }
    // The old executable's second name, made under a scratch name so that
    // the file it names is this swap's own (a file that appears there
    // meanwhile makes it fail, state Idle); recorded with Swapping, so that
    // only that file is ever put back.
    const fs::path scratch = prev_scratch(updater);
    ZEL_TRY_VOID(io(make_second_name(ops, exe, scratch)));
    // The old build known by its bytes, read from the very file that is
    // renamed to ".prev" next.
    auto made = ops.digest(scratch);
    if (!made) {
        (void)ops.remove(scratch);
        return std::unexpected(UpdateError::io_error(made.error()));
    }
    state.phase = phase::Swapping{seq, updater.build_seq()};
    state.prev_file = PrevFile{made->file, made->sha256};
    state.not_restored_seq.reset();
    ZEL_TRY_VOID(save(updater, state));

    // Durable before the package replaces the executable; a failure leaves
    // Swapping for the next start.
    ZEL_TRY_VOID(io(ops.rename(scratch, prev)));
    ZEL_TRY_VOID(io(ops.sync_dir(dir)));

    if (auto replaced = install_package(ops, updater, pkg, package, artifact); !replaced) {
        // The executable never moved: dropping the second name is what
        // putting it back means here.
        (void)ops.remove(prev);
        (void)ops.sync_dir(dir);
        state.phase = phase::Idle{};
        state.prev_file.reset();
        ZEL_TRY_VOID(save(updater, state));
        return std::unexpected(UpdateError::io_error(replaced.error()));
    }
    ZEL_TRY_VOID(io(ops.sync_dir(dir)));

    state.phase = phase::PendingHealth{seq, updater.build_seq(), 0};
    return save(updater, state);
}

std::expected<ReconcileOutcome, UpdateError> reconcile_update_state(const Updater& updater,
                                                                    FileOps& ops) {
    const fs::path exe = updater.exe_path();
    const fs::path prev = updater.prev_exe_path();
    // What a killed swap or rollback left under a scratch name goes at
    // every start; a failure to remove it does not keep the service down.
    if (auto cleared = remove_install_leftovers(updater, ops); !cleared)
        log::warn(kTarget,
                  fmt::format("arquivo deixado na instalação: {}", to_text(cleared.error())));
    for (;;) {
        UpdateState state;
        ZEL_TRY(state, load(updater));
        if (std::holds_alternative<phase::Idle>(state.phase))
            return reconcile::Nothing{};

        if (const auto* swapping = std::get_if<phase::Swapping>(&state.phase)) {
            const bool has_exe = present(ops, exe);
            // A ".prev" that is not the swap's own counts as missing: it is
            // never put back, and is left as it is.
            const PrevJudged judged = judge_prev(ops, updater, state);
            if (!judged.ours) {
                // The old executable never got its second name, or another
                // file bears it.
                if (judged.present) {
                    log_not_ours("troca interrompida: a versão anterior não confere; nada reposto",
                                 swapping->seq, updater, judged);
                    state.not_restored_seq = swapping->seq;
                }
                state.phase = phase::Idle{};
                state.prev_file.reset();
                ZEL_TRY_VOID(save(updater, state));
                return reconcile::Nothing{};
            }
            if (!has_exe) {
                ZEL_TRY_VOID(io(ops.rename(prev, exe)));
                ZEL_TRY_VOID(io(ops.sync_dir(updater.exe_dir())));
                state.phase = phase::Idle{};
                state.prev_file.reset();
                ZEL_TRY_VOID(save(updater, state));
                return reconcile::RolledBack{};
            }
            if (same_executable(ops, exe, prev)) {
                // The package never replaced the executable: the old one is
                // still in place, and only its second name goes.
                ZEL_TRY_VOID(io(ops.remove(prev)));
                ZEL_TRY_VOID(io(ops.sync_dir(updater.exe_dir())));
                state.phase = phase::Idle{};
                state.prev_file.reset();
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
    // What is at the executable's path decides first: a rollback killed once
    // it had put the old build back left it there, whichever step came next.
    bool restored = old_build_at_path(ops, updater, state);
    PrevJudged judged;
    if (!restored) {
        // Only the build the swap renamed to ".prev" is put back; any other
        // file under its name is left where it is, and the executable stays.
        // The record stays in the state until the last save: the build put
        // back is the one that wrote it, and the next start needs it if this
        // one is killed in between.
        judged = judge_prev(ops, updater, state);
        if (judged.ours) {
            const fs::path scratch = failed_scratch(updater);
            if (present(ops, scratch))
                ZEL_TRY_VOID(io(ops.remove(scratch)));
            ZEL_TRY_VOID(io(make_second_name(ops, exe, scratch)));
            // Replaces an older ".failed" in one step.
            if (auto named = ops.rename(scratch, failed); !named) {
                (void)ops.remove(scratch);
                return std::unexpected(UpdateError::io_error(named.error()));
            }
            ZEL_TRY_VOID(io(ops.sync_dir(dir)));
            if (auto put_back = ops.rename(prev, exe); !put_back) {
                // The executable is still the new one at its path; the
                // ".failed" name made for it goes, so the next start finds
                // what this one found.
                (void)ops.remove(failed);
                (void)ops.sync_dir(dir);
                return std::unexpected(UpdateError::io_error(put_back.error()));
            }
            ZEL_TRY_VOID(io(ops.sync_dir(dir)));
            restored = true;
        }
    }
    if (std::find(state.failed_seqs.begin(), state.failed_seqs.end(), seq) ==
        state.failed_seqs.end())
        state.failed_seqs.push_back(seq);
    state.phase = phase::Idle{};
    state.prev_file.reset();
    // Nothing put back: the state says so until the next swap.
    if (restored)
        state.not_restored_seq.reset();
    else
        state.not_restored_seq = seq;
    // Said before the save, as the files now are: a start after a kill in
    // between finds the same build at the path and says it again.
    if (restored)
        log::warn(kTarget, "atualização desfeita (saúde não confirmada)", {{"seq", seq}});
    else if (!judged.present)
        log::warn(kTarget,
                  "atualização não desfeita: versão anterior ausente; a nova fica no lugar",
                  {{"seq", seq}});
    else
        log_not_ours("atualização não desfeita: a versão anterior não confere; nada reposto", seq,
                     updater, judged);
    ZEL_TRY_VOID(save(updater, state));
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
    state.prev_file.reset();
    ZEL_TRY_VOID(save(updater, state));
    (void)ops.remove(updater.prev_exe_path());
    (void)ops.sync_dir(updater.exe_dir());
    (void)ops.remove_all(staging_dir(updater));
    return {};
}

}  // namespace zel::update
