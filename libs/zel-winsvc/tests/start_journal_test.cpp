// The start journal on disk: the exact file, the marks, saturation and the
// crash delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>

#include "zel/winsvc/win/start_journal.hpp"

namespace zel::winsvc {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each test gets its own empty root, so no journal carries over from one to the next. SetUp leaves
// dir_ unmade, which lets a test show that a save creates it; tests that need something there
// first call write() or create the folder themselves.
class JournalDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "journal-XXXXXX").string();
        // mkdtemp puts the chosen name into the template's own bytes, so the string must be
        // writable and root_ is taken from it only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ / "data";  // made by the first save
    }
    void TearDown() override { fs::remove_all(root_); }
    // Replaces the whole journal with raw text. The stream is a temporary, so the bytes are
    // flushed and the file closed before the test's next statement reads it.
    void write(std::string_view text) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "service-state.json", std::ios::binary) << text;
    }
    // Reads the raw bytes, not a parsed journal, so member order and spacing count in a
    // comparison. A missing file gives an empty string, the same as an empty file.
    std::string file() {
        std::ifstream in(dir_ / "service-state.json", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
    fs::path dir_;
};

TEST(CrashDelay, DoublesFromTwoSecondsUpToOneMinute) {
    // The delay is 2 to the power of the count, in seconds, until the cap: 5 gives 32, while 6
    // would give 64 and is held at 60. The counts 64 and the 32-bit maximum are there because a
    // plain shift by so many bits would be undefined.
    const std::pair<std::uint32_t, seconds> table[] = {
        {0, seconds(0)},  {1, seconds(2)},  {2, seconds(4)},  {3, seconds(8)},
        {4, seconds(16)}, {5, seconds(32)}, {6, seconds(60)}, {7, seconds(60)},
        {64, seconds(60)}, {std::numeric_limits<std::uint32_t>::max(), seconds(60)},
    };
    for (const auto& [unclean, delay] : table) EXPECT_EQ(crash_delay(unclean), delay) << unclean;
}

TEST_F(JournalDir, AFirstStartWritesTheExactFileWithoutDelay) {
    auto mark = journal_mark_start(journal_path(dir_));
    ASSERT_TRUE(mark.has_value());
    // With no file the mark starts from the default journal: starts goes from 0 to 1, and since
    // running was false no unclean end is counted.
    EXPECT_EQ(mark->journal, (Journal{true, 1, 0}));
    EXPECT_EQ(mark->crash_delay, seconds(0));
    EXPECT_EQ(file(), R"({"running":true,"starts":1,"unclean":0})");
    EXPECT_FALSE(fs::exists(dir_ / ".service-state.json.tmp"));
}

struct StartCase {
    const char* before;
    Journal after;
    seconds delay;
};

TEST_F(JournalDir, StartMarksCountUncleanEndsAndSaturate) {
    // A file that still says running means the last run never marked a clean stop, so the mark
    // adds one to unclean: 4 becomes 5, and the delay is 32 seconds. With running false, unclean
    // stays as it was. Both counters stop at their maximum; a wrap of unclean to 0 would turn the
    // longest delay into none.
    const StartCase cases[] = {
        {R"({"running":true,"starts":5,"unclean":0})", {true, 6, 1}, seconds(2)},
        {R"({"running":true,"starts":5,"unclean":4})", {true, 6, 5}, seconds(32)},
        {R"({"running":true,"starts":5,"unclean":5})", {true, 6, 6}, seconds(60)},
        // A clean stop cannot leave this, but the file may say so.
        {R"({"running":false,"starts":9,"unclean":3})", {true, 10, 3}, seconds(8)},
        {R"({"running":false,"starts":18446744073709551615,"unclean":0})",
         {true, std::numeric_limits<std::uint64_t>::max(), 0}, seconds(0)},
        {R"({"running":true,"starts":1,"unclean":4294967295})",
         {true, 2, std::numeric_limits<std::uint32_t>::max()}, seconds(60)},
        // White space around the value is allowed, members in any order.
        {" \t\r\n{\"unclean\":1,\"running\":true,\"starts\":2}\n", {true, 3, 2}, seconds(4)},
    };
    for (const auto& c : cases) {
        write(c.before);
        auto mark = journal_mark_start(dir_);
        ASSERT_TRUE(mark.has_value()) << c.before;
        EXPECT_EQ(mark->journal, c.after) << c.before;
        EXPECT_EQ(mark->crash_delay, c.delay) << c.before;
        // The mark's return value and the file must agree, and the file must be in the one exact
        // form, even when the text before it had other spacing or member order.
        EXPECT_EQ(journal_load(dir_), c.after) << c.before;
        EXPECT_EQ(file(), journal_json(c.after));
    }
}

TEST_F(JournalDir, UnreadableFilesCountAsTheDefault) {
    // Each text breaks the format in its own way: a member too many, missing or repeated, a wrong
    // type, text after the value, or a number out of range, such as 4294967296, one past the
    // 32-bit maximum.
    const char* bad[] = {
        R"({"running":true,"starts":5,"unclean":2,"extra":1})",
        R"({"running":true,"starts":5})",
        R"({"running":true,"starts":-1,"unclean":2})",
        R"({"running":true,"starts":5,"unclean":2} x)",
        R"({"running":true,"starts":5,"unclean":2}{})",
        R"({"running":true,"running":true,"starts":5,"unclean":2})",
        R"({"running":true,"starts":5,"unclean":4294967296})",
        R"({"running":true,"starts":5.5,"unclean":2})",
        R"({"running":1,"starts":5,"unclean":2})",
        R"([true,5,2])",
        "",
        "\xff",
    };
    for (const char* text : bad) {
        write(text);
        // The load comes first because the mark replaces the bad file. Nothing is salvaged from
        // it: after a text with starts 5 and unclean 2, the mark gives starts 1 and no delay.
        EXPECT_EQ(journal_load(dir_), Journal{}) << text;
        auto mark = journal_mark_start(dir_);
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(mark->journal, (Journal{true, 1, 0})) << text;
        EXPECT_EQ(mark->crash_delay, seconds(0));
    }
    // The brackets balance, so this is well-formed JSON that is no journal; its depth must not
    // bring the load down.
    std::string deep(200, '[');
    write(deep + std::string(200, ']'));
    EXPECT_EQ(journal_load(dir_), Journal{});
}

TEST_F(JournalDir, ACleanStopClearsRunningAndUncleanAndKeepsStarts) {
    write(R"({"running":true,"starts":41,"unclean":6})");
    ASSERT_TRUE(journal_mark_clean_stop(dir_).has_value());
    EXPECT_EQ(file(), R"({"running":false,"starts":41,"unclean":0})");
    // The start after a clean stop counts on from 41 to 42 but finds running false, so the six
    // earlier crashes cost no delay.
    auto mark = journal_mark_start(dir_);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->journal, (Journal{true, 42, 0}));
    EXPECT_EQ(mark->crash_delay, seconds(0));
}

TEST_F(JournalDir, ASaveThatCannotWriteGivesTheIoErrorAndLeavesTheOldFile) {
    write(R"({"running":false,"starts":3,"unclean":0})");
    // The temporary's name taken by a folder: the write cannot even start.
    fs::create_directories(dir_ / ".service-state.json.tmp");
    auto mark = journal_mark_start(dir_);
    ASSERT_FALSE(mark.has_value());
    EXPECT_EQ(platform::to_text(mark.error()), "Is a directory (os error 21)");
    // The old journal survives because the new text goes to the temporary name first, and that
    // step failed.
    EXPECT_EQ(file(), R"({"running":false,"starts":3,"unclean":0})");
    EXPECT_FALSE(journal_mark_clean_stop(dir_).has_value());
    // A data directory path that runs through a file.
    write("");
    // A regular file stands where the path needs a folder, so the data directory cannot be made.
    EXPECT_FALSE(journal_save(dir_ / "service-state.json" / "x", Journal{}).has_value());
}

// What another account, a bad disk or a stray tool may leave in the
// journal's place. Each is read as the default at once, with no exception,
// and the start mark that follows still writes a regular file.
TEST_F(JournalDir, HostileThingsAtTheJournalsNameGiveTheDefaultAtOnce) {
    const std::string valid = R"({"running":true,"starts":5,"unclean":2})";
    struct Case {
        const char* what;
        std::function<void(const fs::path& at)> plant;
    };
    const Case cases[] = {
        // Reading it fails with EISDIR: the read error of a broken file.
        {"a directory", [](const fs::path& at) { fs::create_directories(at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to a journal elsewhere",
         [&](const fs::path& at) {
             // The target is a valid journal with starts 5, so a load that followed the link would
             // not give the default.
             std::ofstream(root_ / "elsewhere.json", std::ios::binary) << valid;
             fs::create_symlink(root_ / "elsewhere.json", at);
         }},
        // Valid text, then white space far past any real journal.
        {"an oversized file",
         [&](const fs::path& at) { std::ofstream(at, std::ios::binary) << valid << std::string(1 << 20, ' '); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path at = dir_ / "service-state.json";
        c.plant(at);
        // The load runs on its own thread so that one that blocks becomes a failure instead of a
        // hung test. Exceptions turn into an empty optional, which keeps them apart from a default
        // journal.
        auto loaded = std::async(std::launch::async, [&] {
            try {
                return std::optional<Journal>(journal_load(dir_));
            } catch (...) {
                return std::optional<Journal>();
            }
        });
        if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits on what stands at the name";
            // Let a reader stuck in the open of a FIFO go.
            const int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        const auto journal = loaded.get();
        if (!journal) {
            ADD_FAILURE() << "the load threw";
            continue;
        }
        EXPECT_EQ(*journal, Journal{});
    }
    // Anything but a directory is replaced by the start mark's file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(::mkfifo((dir_ / "service-state.json").c_str(), 0600), 0);
    auto mark = journal_mark_start(dir_);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->journal, (Journal{true, 1, 0}));
    // symlink_status does not follow links, so a link to a regular file would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "service-state.json")));
}

TEST_F(JournalDir, ASaveNeverWritesThroughALinkAtTheTemporaryName) {
    fs::create_directories(dir_);
    const fs::path victim = root_ / "victim";
    std::ofstream(victim, std::ios::binary) << "not yours";
    fs::create_symlink(victim, dir_ / ".service-state.json.tmp");
    ASSERT_TRUE(journal_mark_start(dir_).has_value());
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not yours");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "service-state.json")));
    EXPECT_EQ(file(), R"({"running":true,"starts":1,"unclean":0})");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "service-state.json").c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zel::winsvc
