#include "zel/update/swap.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log_lines.hpp"
#include "required_peers.hpp"
#include "scripted_file_ops.hpp"
#include "small_disk.hpp"
#include "update_fixtures.hpp"
#include "zel/base/log.hpp"
#include "zel/update/package.hpp"

namespace {

// Where a test kills the process at the state's save: once the new state is
// written beside the file, just before it takes the file's place, or just
// after. The hook below, this executable's own in front of the C library's
// rename, does it, and is idle otherwise.
enum class AtSave { No, BeforeRename, AfterRename };
std::atomic<AtSave> g_kill_at_save{AtSave::No};

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    using Fn = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    const AtSave at = g_kill_at_save.load();
    const bool the_state = at != AtSave::No && std::string_view(to).ends_with("/update-state.json");
    if (the_state && at == AtSave::BeforeRename)
        ::kill(::getpid(), SIGKILL);
    const int renamed = real(from, to);
    if (the_state)
        ::kill(::getpid(), SIGKILL);
    return renamed;
}

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using testing::artifact_of;
using testing::bytes_of;
using testing::present_at;
using testing::program;
using testing::read_until_closed;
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
    // The stale ".prev" is gone for good before Swapping is saved; the old
    // executable's second name is made under a scratch name, recorded with
    // Swapping, and durable at ".prev" before the package replaces it; on
    // one file system the verified staged file itself is renamed into place,
    // and the replacement is durable before PendingHealth is saved.
    EXPECT_EQ(ops.names(),
              (std::vector<std::string>{
                  "remove kesto-host.prev", "sync bin", "link kesto-host .kesto-host.prev.tmp",
                  "rename .kesto-host.prev.tmp kesto-host.prev", "sync bin",
                  "rename " + pkg.filename().string() + " kesto-host", "sync bin"}));
    EXPECT_EQ(phases, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(run(prev()), "1");
    // The old build recorded by its bytes, with its file.
    const auto recorded = state().prev_file.value();
    EXPECT_EQ(recorded.file, system_file_ops().identify(prev()).value());
    EXPECT_EQ(recorded.sha256, artifact_of(program("1")).sha256);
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

// Nothing to put back: the failure is recorded, the state says that release
// 2 stayed, and the log never calls it undone.
TEST_F(Swap, RollbackWithoutPrevOnlyRecordsTheFailure) {
    write_program(exe(), "2");
    set_phase(phase::PendingHealth{2, 1, 3}, {5});
    zel::test::LogLines log;
    EXPECT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_FALSE(present_at(failed()));
    EXPECT_EQ(state().failed_seqs, (std::vector<std::uint64_t>{5, 2}));
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_EQ(state().not_restored_seq, std::optional<std::uint64_t>(2));
    EXPECT_EQ(log.count({" WARN atualização não desfeita: versão anterior ausente", "seq=2"}), 1u)
        << log.all();
    EXPECT_EQ(log.count("atualização desfeita"), 0u);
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
// another file system is copied from its verified descriptor to a fresh file
// beside the executable before the rename.
TEST_F(Swap, CopiesWhereLinksOrRenamesCannotReach) {
    const auto pkg = stage();
    ScriptedFileOps ops;
    ops.no_links = true;
    ops.cross_device_from_staging = true;
    ASSERT_TRUE(apply_update(old_, pkg, artifact_, 2, ops));
    EXPECT_EQ(ops.names(),
              (std::vector<std::string>{
                  "link kesto-host .kesto-host.prev.tmp", "copy kesto-host .kesto-host.prev.tmp",
                  "rename .kesto-host.prev.tmp kesto-host.prev", "sync bin",
                  "rename " + pkg.filename().string() + " kesto-host", "write .kesto-host.new",
                  "rename .kesto-host.new kesto-host", "sync bin"}));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(run(prev()), "1");
    EXPECT_EQ(fs::status(exe()).permissions(), fs::perms(0755));
    EXPECT_FALSE(present_at(pkg));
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
        if (k == 5) {  // the package never replaced the executable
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
    ops.fail_at = 3;  // link, rename to ".failed", sync, rename .prev over the executable
    auto rolled = reconcile_update_state(new_, ops);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().kind, UpdateErrorKind::Io);
    EXPECT_EQ(ops.names()[3], "rename kesto-host.prev kesto-host");
    EXPECT_EQ(run(exe()), "2");
    EXPECT_EQ(run(prev()), "1");
    EXPECT_FALSE(present_at(failed()));
    EXPECT_EQ(state().phase, Phase(phase::PendingHealth{2, 1, 3}));
    EXPECT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    expect_rolled_back();
}

// The process killed before the first file step, right after step k-1 of a
// swap or a rollback, or at the state's save; `said` holds what it did and
// logged, one line each ("step rename kesto-host.prev kesto-host", log
// lines), up to the kill.
struct Kill {
    std::optional<std::size_t> after_steps;
    AtSave at_save = AtSave::No;
};
struct Killed {
    int signal = -1;
    std::string said;
    std::string last_step() const {
        const auto at = said.rfind("step ");
        return at == std::string::npos ? "" : said.substr(at + 5, said.find('\n', at) - at - 5);
    }
};

Killed killed_at(Kill kill, const std::function<void(FileOps&)>& work) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const int fd = out[1];
        const auto say = [fd](std::string_view line) {
            while (!line.empty()) {
                const ssize_t n = ::write(fd, line.data(), line.size());
                if (n <= 0)
                    return;
                line.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        log::set_sink_for_testing(say);
        g_kill_at_save = kill.at_save;
        ScriptedFileOps ops;
        const auto k = kill.after_steps;
        ops.before = [k](const testing::FileStep&, std::size_t index) {
            if (k == 0u && index == 0)
                ::kill(::getpid(), SIGKILL);
        };
        ops.after = [k, &ops, &say](const testing::FileStep&, std::size_t index) {
            say("step " + ops.names().back() + "\n");
            if (k && index + 1 == *k)
                ::kill(::getpid(), SIGKILL);
        };
        work(ops);
        ::_exit(0);
    }
    ::close(out[1]);
    Killed killed;
    killed.said = read_until_closed(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return killed;
}

TEST_F(Swap, KilledBetweenStepsOfApply) {
    for (std::size_t k = 0; k <= 5; ++k) {
        SCOPED_TRACE(k);
        fs::remove(prev());
        fs::remove(old_.state_path());
        write_program(exe(), "1");
        const auto pkg = stage();
        ASSERT_EQ(
            killed_at({k}, [&](FileOps& ops) { (void)apply_update(old_, pkg, artifact_, 2, ops); })
                .signal,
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

// The fourth start's rollback killed at each of its steps: whichever program
// the path then holds, its start ends with release 1 back and release 2
// failed, and what is said is the truth: the update undone, said by the
// killed process or by that start, never "not undone", and no release
// recorded as left in place.
TEST_F(Swap, KilledBetweenStepsOfRollback) {
    struct Point {
        const char* name;
        Kill kill;
        std::string last_step;  // the kill comes right after it
        ReconcileOutcome next;  // the next start's outcome
    };
    const Point points[] = {
        {"before the first step", {0}, "", reconcile::RolledBack{}},
        {"after the executable's second name",
         {1},
         "link kesto-host .kesto-host.failed.tmp",
         reconcile::RolledBack{}},
        {"after the rename to .failed",
         {2},
         "rename .kesto-host.failed.tmp kesto-host.failed",
         reconcile::RolledBack{}},
        {"after its sync", {3}, "sync bin", reconcile::RolledBack{}},
        {"after the rename back",
         {4},
         "rename kesto-host.prev kesto-host",
         reconcile::RolledBack{}},
        {"after its sync", {5}, "sync bin", reconcile::RolledBack{}},
        {"at the save, the new state written beside it",
         {std::nullopt, AtSave::BeforeRename},
         "sync bin",
         reconcile::RolledBack{}},
        {"at the save, just after it",
         {std::nullopt, AtSave::AfterRename},
         "sync bin",
         reconcile::Nothing{}},
    };
    constexpr std::string_view kUndone = " WARN atualização desfeita (saúde não confirmada) seq=2";
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        for (const auto& f : {prev(), failed(), old_.state_path()})
            fs::remove(f);
        write_program(exe(), "1");
        applied();
        starts(3);
        const Killed killed =
            killed_at(p.kill, [&](FileOps& ops) { (void)reconcile_update_state(new_, ops); });
        ASSERT_EQ(killed.signal, SIGKILL) << killed.said;
        EXPECT_EQ(killed.last_step(), p.last_step) << killed.said;
        ASSERT_TRUE(present_at(exe()));
        zel::test::LogLines log;
        auto next = reconcile_update_state(at_path());
        ASSERT_TRUE(next) << to_text(next.error());
        EXPECT_EQ(*next, p.next);
        expect_rolled_back();
        EXPECT_EQ(state().not_restored_seq, std::nullopt);
        // Said by the start when it had anything left to do, else by the
        // killed process; "não desfeita" by neither.
        const bool said_before = killed.said.find(kUndone) != std::string::npos;
        EXPECT_EQ(log.count(kUndone), p.next == ReconcileOutcome(reconcile::RolledBack{}) ? 1u : 0u)
            << log.all();
        EXPECT_TRUE(said_before || log.count(kUndone) == 1u) << killed.said << log.all();
        EXPECT_EQ(log.count("não desfeita"), 0u) << log.all();
        EXPECT_EQ(killed.said.find("não desfeita"), std::string::npos) << killed.said;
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

// An executable's folder that another account owns or may write into, sticky
// or not: the update is refused with a text that names the folder, and
// nothing is touched.
TEST_F(Swap, AnExecutableFolderOthersMayWriteIntoIsRefused) {
    for (const auto mode : {fs::perms(01777), fs::perms(0775), fs::perms(0757)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(old_.exe_dir(), mode);
        const auto pkg = stage();
        auto applied = apply_update(old_, pkg, artifact_, 2);
        fs::permissions(old_.exe_dir(), fs::perms(0755));
        ASSERT_FALSE(applied);
        EXPECT_EQ(to_text(applied.error()).find("E/S: " + old_.exe_dir().string() + ": "), 0u)
            << to_text(applied.error());
        EXPECT_EQ(run(exe()), "1");
        EXPECT_FALSE(present_at(prev()));
        EXPECT_FALSE(present_at(old_.state_path()));
        EXPECT_TRUE(present_at(pkg));
    }
}

// Another account's file under the name the install writes beside the
// executable (the package on another file system, so that a copy is written
// there): one that was there before the swap is removed, and said so; one
// that appears at the moment of the swap makes the swap refuse, state Idle.
// It is never written through, and what lands at the path is the verified
// release, this account's own, 0755.
TEST_F(Swap, AFileAtTheInstallsNameIsNeverWrittenThrough) {
    const fs::path planted = old_.exe_dir() / ".kesto-host.new";
    const fs::path theirs = tmp_.path() / "their-name";  // the planter's own name for it
    for (const bool at_the_swap : {false, true}) {
        SCOPED_TRACE(at_the_swap ? "at the swap" : "before the swap");
        for (const auto& p : {prev(), old_.state_path(), planted, theirs})
            fs::remove(p);
        write_program(exe(), "1");
        const auto pkg = stage();
        bool planted_once = false;
        const auto plant = [&] {
            if (std::exchange(planted_once, true))
                return;
            write_program(planted, "theirs");
            fs::permissions(planted, fs::perms(0777));
            fs::create_hard_link(planted, theirs);
        };
        ScriptedFileOps ops;
        ops.cross_device_from_staging = true;
        if (at_the_swap) {
            ops.before = [&](const testing::FileStep& step, std::size_t) {
                if (step.op == "write")
                    plant();
            };
        } else {
            plant();
        }
        zel::test::LogLines log;
        auto applied = apply_update(old_, pkg, artifact_, 2, ops);
        EXPECT_EQ(run(theirs), "theirs");
        struct stat st {
        }, their{};
        ASSERT_EQ(::lstat(exe().c_str(), &st), 0);
        ASSERT_EQ(::lstat(theirs.c_str(), &their), 0);
        EXPECT_NE(st.st_ino, their.st_ino);
        if (at_the_swap) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(run(exe()), "1");
            EXPECT_EQ(state().phase, Phase(phase::Idle{}));
            EXPECT_FALSE(present_at(prev()));
        } else {
            ASSERT_TRUE(applied) << to_text(applied.error());
            EXPECT_EQ(run(exe()), "2");
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(log.count({"INFO arquivo deixado na instalação removido",
                                 "arquivo=\".kesto-host.new\""}),
                      1u);
        }
    }
}

// Another account's script put at ".prev" at the moment of the swap (right
// after the stale one is removed, or over the swap's own), or while the new
// version is on probation: whichever program is at the path, its next starts
// never put that script in its place; the path holds release 1 or 2, and the
// script never runs.
TEST_F(Swap, APrevPutBackIsNeverRestored) {
    enum class When { AfterTheStaleOneGoes, OverTheSwapsOwn, OnProbation };
    const fs::path ran = tmp_.path() / "ran";
    for (const When when : {When::AfterTheStaleOneGoes, When::OverTheSwapsOwn, When::OnProbation}) {
        SCOPED_TRACE(static_cast<int>(when));
        for (const auto& p : {prev(), failed(), old_.state_path(), ran})
            fs::remove(p);
        write_program(exe(), "1");
        write_program(prev(), "0");  // stale: the swap removes it first
        const auto pkg = stage();
        bool planted = false;
        const auto plant = [&] {
            if (std::exchange(planted, true))
                return;
            fs::remove(prev());
            testing::write_text(prev(), "#!/bin/sh\ntouch '" + ran.string() + "'\necho theirs\n");
            fs::permissions(prev(), fs::perms(0755));
        };
        ScriptedFileOps ops;
        ops.after = [&](const testing::FileStep& step, std::size_t) {
            if (when == When::AfterTheStaleOneGoes && step.op == "remove" && step.from == prev())
                plant();
            if (when == When::OverTheSwapsOwn && step.to == prev())
                plant();
        };
        (void)apply_update(old_, pkg, artifact_, 2, ops);
        if (when == When::OnProbation)
            plant();
        ASSERT_TRUE(planted);
        // Four starts of whatever is at the path: three on probation, then
        // the one that rolls back.
        for (int k = 0; k < 4; ++k) {
            auto started = reconcile_update_state(at_path());
            ASSERT_TRUE(started) << to_text(started.error());
        }
        const std::string at = run(exe());
        EXPECT_TRUE(at == "1" || at == "2") << at;
        EXPECT_FALSE(present_at(ran));
        struct stat st {};
        ASSERT_EQ(::lstat(exe().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    }
}

// ext4 hands a freed inode's number out again at once. The old build's
// ".prev" removed while the new version is on probation, and files made
// beside it until one bears that same device and inode number, which is then
// named ".prev": the rollback reads its bytes, finds them other than the old
// build's, and leaves it there, unrun; release 2 stays, and the state and the
// log say so and what was found.
TEST_F(Swap, APrevWithTheOldBuildsInodeNumberIsNeverRestored) {
    applied();
    const PrevFile recorded = state().prev_file.value();
    const fs::path ran = tmp_.path() / "ran";
    const std::string script = "#!/bin/sh\ntouch '" + ran.string() + "'\necho theirs\n";
    fs::remove(prev());
    bool reused = false;
    for (int k = 0; k < 4096 && !reused; ++k) {
        const fs::path made = old_.exe_dir() / fmt::format("made-{}", k);
        testing::write_text(made, script);
        if (system_file_ops().identify(made).value() == recorded.file) {
            fs::permissions(made, fs::perms(0755));
            fs::rename(made, prev());
            reused = true;
        }
    }
    if (!zel::test::require_conditions(
            {reused ? std::nullopt
                    : std::optional<std::string>(
                          "a TMPDIR on a file system that hands a freed inode number out again "
                          "(ext4): " +
                          tmp_.path().string() + " is on " +
                          zel::test::file_system_of(tmp_.path().string()))}))
        return;
    starts(3);
    zel::test::LogLines log;
    ASSERT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
    EXPECT_EQ(run(exe()), "2");
    EXPECT_FALSE(present_at(ran));
    EXPECT_EQ(system_file_ops().identify(prev()).value(), recorded.file);  // left as it is
    EXPECT_FALSE(present_at(failed()));
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
    EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
    EXPECT_EQ(state().not_restored_seq, std::optional<std::uint64_t>(2));
    EXPECT_EQ(
        log.count({" WARN atualização não desfeita: a versão anterior não confere; nada reposto",
                   "seq=2", "arquivo=\"kesto-host.prev\"",
                   "encontrado=\"sha256 " + hex_lower_32(artifact_of(bytes_of(script)).sha256),
                   "esperado=\"sha256 " + hex_lower_32(artifact_of(program("1")).sha256)}),
        1u)
        << log.all();
    EXPECT_EQ(log.count("atualização desfeita"), 0u);
}

// A state that an older build wrote holds the old build's device and inode
// alone. Untouched, its rollback still puts release 1 back. With ".prev"
// removed on probation and a file made until one bears that freed inode's
// number, then moved to the executable's path: the rollback is not taken as
// already done. Nothing is put back, the file stays, and the state and the
// log say that nothing was undone.
TEST_F(Swap, AnOlderStatesRollbackIsNotJudgedDoneByInode) {
    struct Case {
        const char* name;
        bool planted;
    };
    const Case cases[] = {{"nothing planted", false},
                          {"a file at the freed inode's number at the path", true}};
    const std::string script = "#!/bin/sh\necho theirs\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : {exe(), prev(), failed(), old_.state_path()})
            fs::remove(f);
        write_program(exe(), "1");
        applied();
        starts(3);
        UpdateState older = state();
        older.prev_file.value().sha256.reset();
        ASSERT_TRUE(save_update_state(older, old_.update_dir()));
        if (c.planted) {
            fs::remove(prev());
            bool reused = false;
            for (int k = 0; k < 4096 && !reused; ++k) {
                const fs::path made = old_.exe_dir() / fmt::format("made-{}", k);
                testing::write_text(made, script);
                if (system_file_ops().identify(made).value() == older.prev_file->file) {
                    fs::permissions(made, fs::perms(0755));
                    fs::rename(made, exe());
                    reused = true;
                }
            }
            if (!zel::test::require_conditions(
                    {reused ? std::nullopt
                            : std::optional<std::string>(
                                  "a TMPDIR on a file system that hands a freed inode number out "
                                  "again (ext4): " +
                                  tmp_.path().string() + " is on " +
                                  zel::test::file_system_of(tmp_.path().string()))}))
                return;
        }
        zel::test::LogLines log;
        ASSERT_EQ(reconcile_update_state(new_).value(), ReconcileOutcome(reconcile::RolledBack{}));
        EXPECT_EQ(state().phase, Phase(phase::Idle{}));
        EXPECT_EQ(state().failed_seqs, std::vector<std::uint64_t>{2});
        if (!c.planted) {
            expect_rolled_back();
            EXPECT_EQ(state().not_restored_seq, std::nullopt);
            EXPECT_EQ(log.count(" WARN atualização desfeita (saúde não confirmada) seq=2"), 1u)
                << log.all();
            continue;
        }
        EXPECT_EQ(run(exe()), "theirs");
        EXPECT_FALSE(present_at(failed()));
        EXPECT_EQ(state().not_restored_seq, std::optional<std::uint64_t>(2));
        EXPECT_EQ(log.count({" WARN atualização não desfeita: versão anterior ausente", "seq=2"}),
                  1u)
            << log.all();
        EXPECT_EQ(log.count("atualização desfeita"), 0u) << log.all();
    }
}

// The executable's folder on an overlay (as a container's root) mounted
// again between the swap and the rollback, with a tmpfs mounted in between
// so that the overlay comes back under another device number: the rollback
// knows the old build by its bytes, and release 1 is back at the path and
// runs. A state that an older build wrote (the file's device and inode
// alone) keeps its own rule: nothing is put back, and the log says so rather
// than calling it undone.
TEST(SwapAcrossARemount, TheOldBuildIsKnownByItsBytes) {
    struct Case {
        const char* name;
        bool older_state;
        std::string report;
    };
    const Case cases[] = {
        {"digest recorded", false,
         "renumbered|rolled back|at path 1|failed 2|not restored -|desfeita 1|não desfeita 0"},
        {"older state: identity only", true,
         "renumbered|rolled back|at path 2|failed |not restored 2|desfeita 0|não desfeita 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        for (const char* d : {"lower", "upper", "work", "root", "other"})
            fs::create_directories(tmp.path() / d);
        const fs::path root = tmp.path() / "root";
        const std::string layers =
            fmt::format("lowerdir={},upperdir={},workdir={}", (tmp.path() / "lower").string(),
                        (tmp.path() / "upper").string(), (tmp.path() / "work").string());
        const auto mount_overlay = [&] {
            return ::mount("overlay", root.c_str(), "overlay", 0, layers.c_str()) == 0;
        };
        auto report = testing::in_own_mounts([&]() -> std::string {
            if (!mount_overlay())
                return fmt::format("no overlay: {}", std::strerror(errno));
            const Updater old_build = testing::make_updater(root);
            const Updater new_build = testing::make_updater_for_build(root, 2);
            fs::create_directories(old_build.exe_dir());
            write_program(old_build.exe_path(), "1");
            const auto v2 = program("2");
            const auto artifact = artifact_of(v2);
            auto pkg = stage_package(old_build, artifact, v2);
            if (!pkg || !apply_update(old_build, *pkg, artifact, 2))
                return "not applied";
            if (c.older_state) {
                auto s = updater_state(old_build).value();
                s.prev_file->sha256.reset();
                (void)save_update_state(s, old_build.update_dir());
            }
            for (int k = 0; k < 3; ++k)
                (void)reconcile_update_state(new_build);
            // Each tmpfs holds a device number, so the overlay comes back
            // under another one within a few rounds, whatever other mounts
            // on the machine come and go meanwhile.
            const auto before = system_file_ops().identify(old_build.prev_exe_path());
            auto after = before;
            for (int k = 0; k < 16 && after && before && after->device == before->device; ++k) {
                const fs::path holder = tmp.path() / "other" / std::to_string(k);
                fs::create_directories(holder);
                if (::umount(root.c_str()) != 0 ||
                    ::mount("tmpfs", holder.c_str(), "tmpfs", 0, "size=1m") != 0 ||
                    !mount_overlay())
                    return fmt::format("remount: {}", std::strerror(errno));
                after = system_file_ops().identify(old_build.prev_exe_path());
            }
            zel::test::LogLines log;
            auto rolled = reconcile_update_state(new_build);
            const auto s = updater_state(old_build).value();
            return fmt::format(
                "{}|{}|at path {}|failed {}|not restored {}|desfeita {}|não desfeita {}",
                before && after && before->device != after->device ? "renumbered" : "same device",
                rolled && *rolled == ReconcileOutcome(reconcile::RolledBack{}) ? "rolled back"
                                                                               : "not rolled back",
                run(old_build.exe_path()), run(old_build.failed_exe_path()),
                s.not_restored_seq ? std::to_string(*s.not_restored_seq) : "-",
                log.count(" WARN atualização desfeita (saúde não confirmada)"),
                log.count(" WARN atualização não desfeita: a versão anterior não confere"));
        });
        // The overlay leaves its own work folder mode 0: opened for removal.
        std::error_code ignored;
        fs::permissions(tmp.path() / "work" / "work", fs::perms::owner_all, ignored);
        if (!zel::test::require_conditions(
                {report
                     ? std::nullopt
                     : std::optional<std::string>("user and mount namespaces: " + report.error())}))
            return;
        if (report->starts_with("no overlay: ") &&
            !zel::test::require_conditions(
                {"overlay mounts in a user namespace (" + *report + ")"}))
            return;
        EXPECT_EQ(*report, c.report);
    }
}

// A process killed right after it wrote the copy beside the executable (the
// package on another file system) leaves a package-sized ".kesto-host.new";
// the next start removes it, and says so.
TEST_F(Swap, AnInstallFileLeftByAKillIsRemovedAtTheNextStart) {
    const fs::path left = old_.exe_dir() / ".kesto-host.new";
    const auto pkg = stage();
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedFileOps ops;
        ops.cross_device_from_staging = true;
        ops.after = [](const testing::FileStep& step, std::size_t) {
            if (step.op == "write")
                ::kill(::getpid(), SIGKILL);
        };
        (void)apply_update(old_, pkg, artifact_, 2, ops);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(present_at(left));
    zel::test::LogLines log;
    auto next = reconcile_update_state(at_path());
    ASSERT_TRUE(next) << to_text(next.error());
    EXPECT_FALSE(present_at(left));
    EXPECT_EQ(
        log.count({"INFO arquivo deixado na instalação removido", "arquivo=\".kesto-host.new\""}),
        1u)
        << log.all();
    EXPECT_EQ(run(exe()), "1");
    EXPECT_EQ(state().phase, Phase(phase::Idle{}));
}

}  // namespace
}  // namespace zel::update
