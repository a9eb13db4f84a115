#include "zel/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zel::base {
namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zel-atomic-XXXXXX").string();
        EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct UmaskScope {
    mode_t old;
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
};

TEST(AtomicFile, ModeIsExactlyTheOneAskedForWhateverTheUmask) {
    struct Case {
        unsigned mode;
        mode_t umask;
    };
    for (const Case c : {Case{0600, 0}, Case{0600, 0077}, Case{0644, 0077}, Case{0644, 0}}) {
        TempDir d;
        UmaskScope mask(c.umask);
        ASSERT_TRUE(replace_file(d.path, "f.json", bytes_of("{}"), c.mode));
        EXPECT_EQ(mode_of(d.path / "f.json"), c.mode) << c.umask;
        ASSERT_TRUE(write_fresh_file(d.path / "g", bytes_of("x"), c.mode));
        EXPECT_EQ(mode_of(d.path / "g"), c.mode) << c.umask;
    }
}

// The temporary's name, and what a failure at it leaves: the old file whole.
TEST(AtomicFile, TemporaryBesideTheFileAndTheOldFileKeptOnAFailedWrite) {
    struct Case {
        ReplaceOptions options;
        const char* tmp;
    };
    for (const Case c : {Case{{}, ".state.json.tmp"},
                         Case{{.tmp_prefix = "", .sync_folder = false}, "state.json.tmp"}}) {
        SCOPED_TRACE(c.tmp);
        TempDir d;
        ASSERT_TRUE(
            replace_file(d.path, "state.json", bytes_of("old, and longer"), 0600, c.options));
        ASSERT_TRUE(replace_file(d.path, "state.json", bytes_of("new"), 0600, c.options));
        EXPECT_EQ(read_text(d.path / "state.json"), "new");
        EXPECT_FALSE(fs::exists(d.path / c.tmp));
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);

        // A temporary left over is replaced; a folder in its place fails the write.
        std::ofstream(d.path / c.tmp) << "left over";
        ASSERT_TRUE(replace_file(d.path, "state.json", bytes_of("again"), 0600, c.options));
        fs::create_directory(d.path / c.tmp);
        const auto failed = replace_file(d.path, "state.json", bytes_of("lost"), 0600, c.options);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), (FileWriteError{Step::Write, EISDIR}));
        EXPECT_EQ(read_text(d.path / "state.json"), "again");
    }
}

TEST(AtomicFile, NoLinkIsFollowedAndNoFifoWaitedOn) {
    TempDir d;
    const auto outside = d.path / "outside";
    std::ofstream(outside) << "outside";
    fs::create_directory(d.path / "dir");
    // A link planted at the temporary's name and one at the file's own.
    fs::create_symlink(outside, d.path / "dir" / ".a.tmp");
    fs::create_symlink(outside, d.path / "dir" / "b");
    ASSERT_EQ(::mkfifo((d.path / "dir" / ".c.tmp").c_str(), 0600), 0);
    ASSERT_TRUE(replace_file(d.path / "dir", "a", bytes_of("a")));
    ASSERT_TRUE(replace_file(d.path / "dir", "b", bytes_of("b")));
    ASSERT_TRUE(replace_file(d.path / "dir", "c", bytes_of("c")));
    EXPECT_EQ(read_text(outside), "outside");
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_FALSE(fs::is_symlink(d.path / "dir" / name)) << name;
        EXPECT_EQ(read_text(d.path / "dir" / name), name);
    }
    fs::create_symlink(outside, d.path / "fresh");
    ASSERT_TRUE(write_fresh_file(d.path / "fresh", bytes_of("fresh")));
    EXPECT_FALSE(fs::is_symlink(d.path / "fresh"));
    EXPECT_EQ(read_text(outside), "outside");
}

TEST(AtomicFile, EachFailureNamesItsStep) {
    TempDir d;
    const auto missing = replace_file(d.path / "missing", "f", bytes_of("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (FileWriteError{Step::Write, ENOENT}));

    // A folder standing at the file's name: written, then not renamed over.
    fs::create_directories(d.path / "f" / "inside");
    const auto rename = replace_file(d.path, "f", bytes_of("x"));
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().step, Step::Rename);
    EXPECT_TRUE(rename.error().code == EISDIR || rename.error().code == ENOTEMPTY)
        << rename.error().code;
    EXPECT_TRUE(fs::is_directory(d.path / "f" / "inside"));
    EXPECT_FALSE(fs::exists(d.path / ".f.tmp"));
}

// A file size limit makes the write itself fail, after the file was made.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int);
    explicit FileSizeLimit(rlim_t bytes) : old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

TEST(AtomicFile, AFailedWriteLeavesNoPartOfTheFileBehind) {
    TempDir d;
    ASSERT_TRUE(replace_file(d.path, "state.json", bytes_of("old")));
    const std::string big(4096, 'x');
    {
        FileSizeLimit limit(16);
        const auto fresh = write_fresh_file(d.path / "secret", bytes_of(big));
        ASSERT_FALSE(fresh);
        EXPECT_EQ(fresh.error().step, Step::Write);
        const auto replaced = replace_file(d.path, "state.json", bytes_of(big));
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().step, Step::Write);
    }
    EXPECT_FALSE(fs::exists(d.path / "secret"));
    EXPECT_FALSE(fs::exists(d.path / ".state.json.tmp"));
    EXPECT_EQ(read_text(d.path / "state.json"), "old");
}

}  // namespace
}  // namespace zel::base
