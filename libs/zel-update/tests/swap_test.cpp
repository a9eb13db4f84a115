#include "zel/update/swap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log_lines.hpp"
#include "scripted_file_ops.hpp"
#include "update_fixtures.hpp"
#include "zel/base/log.hpp"
#include "zel/update/package.hpp"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using testing::artifact_of;
using testing::bytes_of;
using testing::present_at;
using testing::program;
using testing::run;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_program;

// Build 1 at the executable's path and build 2 as a verified package; the
// old and the new version's updaters over the same folders.
class Swap : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(old_.exe_dir());
        write_program(exe(), "1");
    }
    fs::path exe() const { return old_.exe_path(); }
    fs::path prev() const { return old_.prev_exe_path(); }
    fs::path failed() const { return old_.failed_exe_path(); }
    fs::path stage() { return stage_package(old_, artifact_, v2_).value(); }
    UpdateState state() const { return updater_state(old_).value(); }
    void set_phase(Phase phase, std::vector<std::uint64_t> failed_seqs = {}) {
        UpdateState s;
        s.failed_seqs = std::move(failed_seqs);
        s.phase = phase;
        ASSERT_TRUE(save_update_state(s, old_.update_dir()));
    }
    // The version now at the path, starting: its own build seq.
    const Updater& at_path() const { return run(exe()) == "2" ? new_ : old_; }
    void applied() {
        const auto pkg = stage();
        ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2));
    }
    // The new version's unconfirmed starts up to `n`.
    void starts(std::uint32_t n) {
        for (std::uint32_t k = 1; k <= n; ++k)
            ASSERT_EQ(reconcile_update_state(new_).value(),
                      ReconcileOutcome(reconcile::PendingHealth{k, 2}));
    }
    // The old version runs again and release 2 is remembered as failed.
    void expect_rolled_back() {
        EXPECT_EQ(run(exe()), "1");
        EXPECT_EQ(run(failed()), "2");
        EXPECT_FALSE(present_at(prev()));
        EXPECT_EQ(state().phase, Phase(phase::Idle{}));
        EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
    }

    TempDir tmp_;
    Updater old_ = testing::make_updater(tmp_.path());
    Updater new_ = testing::make_updater_for_build(tmp_.path(), 2);
    std::vector<std::uint8_t> v2_ = program("2");
    identity::ManifestArtifact artifact_ = artifact_of(v2_);
};

TEST_F(Swap, ApplyLeavesTheNewProgramAndTheOldAsPrev) {
    applied();
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(run(prev()), "1");
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 0}));
    EXPECT_FALSE(present_at(package_file_names(old_, artifact_.sha256).pkg));
}

TEST_F(Swap, StepsAreDurableInOrder) {
    write_program(prev(), "0");  // stale, from an unconfirmed earlier release
    const auto pkg = stage();
    ScriptedFileOps ops;
    std::vector<std::size_t> phases;
    ops.before = [&](const testing::FileStep&, std::size_t) {
        phases.push_back(state().phase.index());
    };
    ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2, ops));
    // The stale ".prev" is gone for good before Swapping is saved, the old
    // executable's second name is durable before the package replaces it,
    // the verified bytes are synced beside the executable before they
    // replace it, and the replacement is durable before PendingHealth is saved.
    EXPECT_EQ(
        ops.names(),
        (std::vector<std::string>{
            "remove kesto-host.prev", "sync bin", "link kesto-host kesto-host.prev", "sync bin",
            "write .kesto-host.new", "rename .kesto-host.new kesto-host", "sync bin"}));
    EXPECT_EQ(phases, (std::vector<std::size_t>{0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(run(prev()), "1");
}

TEST_F(Swap, ApplyRefusalsTouchNothing) {
    struct Case {
        const char* name;
        std::optional<Phase> phase;
        std::uint64_t seq;
        bool damaged;
        std::string error;
    };
    const Case cases[] = {
        {"pending health", phase::PendingHealth{2, 1, 1}, 2, false,
         "estado: já existe uma troca em andamento"},
        {"swapping", phase::Swapping{2, 1}, 2, false, "estado: já existe uma troca em andamento"},
        {"not above the build", std::nullopt, 1, false,
         "rollback de manifesto recusado (seq 1 abaixo da marca 1)"},
        {"damaged package", std::nullopt, 2, true,
         "pacote recusado: SHA-256 diferente do manifesto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.phase)
            set_phase(*c.phase);
        const auto pkg = stage();
        if (c.damaged)
            testing::write_text(pkg, "#!/bin/sh\necho 3\n");
        const std::string before = testing::read_text(old_.state_path());
        auto applied = apply_update(old_, pkg, artifact_, c.seq);
        ASSERT_FALSE(applied);
        EXPECT_EQ(to_text(applied.error()), c.error);
        EXPECT_EQ(testing::read_text(old_.state_path()), before);
        EXPECT_EQ(run(exe()), "1");
        EXPECT_FALSE(present_at(prev()));
        fs::remove(old_.state_path());
    }
}

TEST_F(Swap, ThreeUnconfirmedStartsThenRollback) {
    applied();
    starts(3);
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 3}));
    zel::test::LogLines capture;
    auto fourth = reconcile_update_state(new_);
    const auto lines = capture.lines();
    ASSERT_EQ(fourth.value(), ReconcileOutcome(reconcile::RolledBack{}));
    expect_rolled_back();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN atualização desfeita (saúde não confirmada) seq=2"),
              std::string::npos)
        << lines[0];
    // The old version starts: nothing pending.
    EXPECT_EQ(reconcile_update_state(old_).value(), ReconcileOutcome(reconcile::Nothing{}));
    // A seq already listed is not listed twice.
    ASSERT_TRUE(rollback_update(old_, state(), 2));
    EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
}

TEST_F(Swap, OtherBuildStartingOnProbationRollsBackAtOnce) {
    applied();
    EXPECT_EQ(reconcile_update_state(old_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    expect_rolled_back();
}

TEST_F(Swap, RollbackWithoutPrevOnlyRecordsTheFailure) {
    write_program(exe(), "2");
    set_phase(phase::PendingHealth{2, 1, 3}, {5});
    EXPECT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_FALSE(present_at(failed()));
    EXPECT_EQ(state().failed_seqs, (std::vector<std::uint64_t>{5, 2}));
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
}

TEST_F(Swap, SwappingReconcilesFromTheFilesPresent) {
    enum class Files { NoPrev, PrevOnly, BothSwapped, PrevLinked, PrevCopied };
    struct Case {
        const char* name;
        Files files;
        ReconcileOutcome outcome;
        Phase phase;
        std::string at_path;
    };
    const Case cases[] = {
        {"nothing moved", Files::NoPrev, reconcile::Nothing{}, phase::Idle{}, "1"},
        {"executable missing", Files::PrevOnly, reconcile::RolledBack{}, phase::Idle{}, "1"},
        {"swap complete", Files::BothSwapped, reconcile::PendingHealth{1, 2},
         phase::PendingHealth{2, 1, 1}, "2"},
        {"second name only (link)", Files::PrevLinked, reconcile::RolledBack{}, phase::Idle{}, "1"},
        {"second name only (copy)", Files::PrevCopied, reconcile::RolledBack{}, phase::Idle{}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(prev());
        write_program(exe(), "1");
        switch (c.files) {
            case Files::NoPrev:
                break;
            case Files::PrevOnly:
                fs::rename(exe(), prev());
                break;
            case Files::BothSwapped:
                fs::rename(exe(), prev());
                write_program(exe(), "2");
                break;
            case Files::PrevLinked:
                fs::create_hard_link(exe(), prev());
                break;
            case Files::PrevCopied:
                fs::copy_file(exe(), prev());
                break;
        }
        set_phase(phase::Swapping{2, 1}, {5});
        // The program at the path is the one starting.
        EXPECT_EQ(reconcile_update_state(at_path()).value(), c.outcome);
        EXPECT_EQ(state().phase, c.phase);
        EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{5});
        EXPECT_EQ(run(exe()), c.at_path);
        EXPECT_EQ(present_at(prev()), c.files == Files::BothSwapped);
    }
}

TEST_F(Swap, ConfirmHealthOnlyForTheRunningBuild) {
    EXPECT_TRUE(confirm_health(new_));
    EXPECT_FALSE(present_at(old_.state_path()));  // nothing was written

    applied();
    starts(1);
    EXPECT_TRUE(confirm_health(old_));  // another build: no change
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 1}));

    ASSERT_TRUE(confirm_health(new_));
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_FALSE(present_at(prev()));
    EXPECT_FALSE(present_at(staging_dir(old_)));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::Nothing{}));
}

// Without hard links the second names are synced copies; a package on
// another file system changes nothing: its verified bytes are written
// beside the executable before the rename.
TEST_F(Swap, CopiesWhereLinksOrRenamesCannotReach) {
    const auto pkg = stage();
    ScriptedFileOps ops;
    ops.no_links = true;
    ops.cross_device_from_staging = true;
    ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2, ops));
    EXPECT_EQ(ops.names(),
              (std::vector<std::string>{
                  "link kesto-host kesto-host.prev", "copy kesto-host .kesto-host.prev.tmp",
                  "rename .kesto-host.prev.tmp kesto-host.prev", "sync bin",
                  "write .kesto-host.new", "rename .kesto-host.new kesto-host", "sync bin"}));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(run(prev()), "1");
    EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
    starts(3);
    ASSERT_EQ(reconcile_update_state(new_, ops).value(), ReconcileOutcome(reconcile::RolledBack{}));
    expect_rolled_back();
}

// The package's name pointed elsewhere once it has been verified (another
// file renamed over it, or a link): what lands at the executable's path is
// still the verified release, owned by this account, never the stand-in.
TEST_F(Swap, APackageSwappedAfterItsCheckIsNotWhatGetsInstalled) {
    enum class Swapped { OtherFile, Link };
    for (const Swapped how : {Swapped::OtherFile, Swapped::Link}) {
        SCOPED_TRACE(how == Swapped::Link ? "link" : "other file");
        for (const auto& p : {prev(), old_.state_path()})
            fs::remove(p);
        write_program(exe(), "1");
        const auto pkg = stage();
        const fs::path stand_in = tmp_.path() / "stand-in";
        write_program(stand_in, "9");
        ScriptedFileOps ops;
        ops.before = [&](const testing::FileStep&, std::size_t index) {
            if (index != 0)
                return;
            fs::remove(pkg);
            if (how == Swapped::Link)
                fs::create_symlink(stand_in, pkg);
            else
                fs::copy_file(stand_in, pkg);
        };
        ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2, ops));
        EXPECT_EQ(run(exe()), "2");
        EXPECT_EQ(run(stand_in), "9");
        struct stat st {};
        ASSERT_EQ(::lstat(exe().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// A failure at any step of a swap leaves an executable at the path and a
// state that the next start of whatever is there resolves.
TEST_F(Swap, FailureAtEachStepOfApply) {
    for (std::size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        fs::remove(prev());
        fs::remove(old_.state_path());
        write_program(exe(), "1");
        write_program(prev(), "0");  // stale: the first two steps remove it
        const auto pkg = stage();
        ScriptedFileOps ops;
        ops.fail_at = k;
        auto applied = apply_update(old_, pkg, artifact_, 2, ops);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().kind, UpdateErrorKind::Io);
        ASSERT_TRUE(present_at(exe()));
        if (k == 4 || k == 5) {  // the package never replaced the executable
            EXPECT_EQ(state().phase, Phase(phase::Idle{}));
            EXPECT_FALSE(present_at(prev()));
        }
        const Updater& starting = at_path();
        auto next = reconcile_update_state(starting);
        ASSERT_TRUE(next) << to_text(next.error());
        if (&starting == &new_) {
            EXPECT_EQ(*next, ReconcileOutcome(reconcile::PendingHealth{1, 2}));
            EXPECT_EQ(run(prev()), "1");
        } else {
            EXPECT_EQ(run(exe()), "1");
            EXPECT_EQ(state().phase, Phase(phase::Idle{}));
            EXPECT_TRUE(state().failed_seqs.empty());
            if (k >= 2) {
                EXPECT_FALSE(present_at(prev()));
            }
        }
    }
}

// A rollback whose last rename fails keeps the new executable at its path
// and takes the ".failed" name away again; the next start rolls back.
TEST_F(Swap, RollbackWhoseLastStepFails) {
    applied();
    starts(3);
    ScriptedFileOps ops;
    ops.fail_at = 2;  // link, sync, rename .prev over the executable
    auto rolled = reconcile_update_state(new_, ops);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().kind, UpdateErrorKind::Io);
    EXPECT_EQ(ops.names()[2], "rename kesto-host.prev kesto-host");
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(run(prev()), "1");
    EXPECT_FALSE(present_at(failed()));
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 3}));
    EXPECT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    expect_rolled_back();
}

// The process killed before the first step, or right after step k-1 of a
// swap or a rollback (the last one before its final save included): the next
// starts of whatever program is at the path end in a consistent installation.
pid_t killed_at(std::size_t k, const std::function<void(FileOps&)>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedFileOps ops;
        ops.before = [k](const testing::FileStep&, std::size_t index) {
            if (k == 0 && index == 0)
                ::kill(::getpid(), SIGKILL);
        };
        ops.after = [k](const testing::FileStep&, std::size_t index) {
            if (index + 1 == k)
                ::kill(::getpid(), SIGKILL);
        };
        work(ops);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(Swap, KilledBetweenStepsOfApply) {
    for (std::size_t k = 0; k <= 5; ++k) {
        SCOPED_TRACE(k);
        fs::remove(prev());
        fs::remove(old_.state_path());
        write_program(exe(), "1");
        const auto pkg = stage();
        ASSERT_EQ(
            killed_at(k, [&](FileOps& ops) { (void)apply_update(old_, pkg, artifact_, 2, ops); }),
            SIGKILL);
        ASSERT_TRUE(present_at(exe()));
        const Updater& starting = at_path();
        auto next = reconcile_update_state(starting);
        ASSERT_TRUE(next) << to_text(next.error());
        if (&starting == &new_) {
            EXPECT_EQ(*next, ReconcileOutcome(reconcile::PendingHealth{1, 2}));
            EXPECT_EQ(run(prev()), "1");
        } else {
            EXPECT_EQ(state().phase, Phase(phase::Idle{}));
            EXPECT_FALSE(present_at(prev()));
            EXPECT_TRUE(state().failed_seqs.empty());
        }
    }
}

TEST_F(Swap, KilledBetweenStepsOfRollback) {
    for (std::size_t k = 0; k <= 4; ++k) {
        SCOPED_TRACE(k);
        for (const auto& p : {prev(), failed(), old_.state_path()})
            fs::remove(p);
        write_program(exe(), "1");
        applied();
        starts(3);
        ASSERT_EQ(killed_at(k, [&](FileOps& ops) { (void)reconcile_update_state(new_, ops); }),
                  SIGKILL);
        ASSERT_TRUE(present_at(exe()));
        auto next = reconcile_update_state(at_path());
        ASSERT_TRUE(next) << to_text(next.error());
        EXPECT_EQ(*next, ReconcileOutcome(reconcile::RolledBack{}));
        expect_rolled_back();
    }
}

// A watcher looks at the executable's path continuously and once more after
// every step of a swap and of the rollback that follows.
TEST_F(Swap, ExecutablePathNeverMissing) {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t asked = 0, looked = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::atomic<std::uint64_t> checks{0};
    std::jthread watcher([&] {
        while (!stop) {
            std::uint64_t want;
            {
                std::lock_guard lock(m);
                want = asked;
            }
            if (::access(exe().c_str(), X_OK) != 0)
                ++missing;
            ++checks;
            {
                std::lock_guard lock(m);
                looked = want;
            }
            cv.notify_all();
        }
    });
    ScriptedFileOps ops;
    ops.after = [&](const testing::FileStep&, std::size_t) {
        std::unique_lock lock(m);
        const std::uint64_t mine = ++asked;
        // A check that began after this step.
        cv.wait(lock, [&] { return looked >= mine || stop; });
    };
    const auto pkg = stage();
    ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2, ops));
    for (std::uint32_t k = 1; k <= 3; ++k)
        ASSERT_TRUE(reconcile_update_state(new_, ops));
    ASSERT_EQ(reconcile_update_state(new_, ops).value(), ReconcileOutcome(reconcile::RolledBack{}));
    stop = true;
    cv.notify_all();
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GE(ops.steps.size(), 8u);
    EXPECT_GT(checks.load(), ops.steps.size());
    expect_rolled_back();
}

}  // namespace
}  // namespace zel::update
