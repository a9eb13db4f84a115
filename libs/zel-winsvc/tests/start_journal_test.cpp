// The start journal on disk: the exact file, the marks, saturation and the
// crash delay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "zel/winsvc/win/start_journal.hpp"

namespace zel::winsvc {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class JournalDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ / "data";  // made by the first save
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(std::string_view text) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "service-state.json", std::ios::binary) << text;
    }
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
        EXPECT_EQ(journal_load(dir_), c.after) << c.before;
        EXPECT_EQ(file(), journal_json(c.after));
    }
}

TEST_F(JournalDir, UnreadableFilesCountAsTheDefault) {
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
        EXPECT_EQ(journal_load(dir_), Journal{}) << text;
        auto mark = journal_mark_start(dir_);
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(mark->journal, (Journal{true, 1, 0})) << text;
        EXPECT_EQ(mark->crash_delay, seconds(0));
    }
    std::string deep(200, '[');
    write(deep + std::string(200, ']'));
    EXPECT_EQ(journal_load(dir_), Journal{});
}

TEST_F(JournalDir, ACleanStopClearsRunningAndUncleanAndKeepsStarts) {
    write(R"({"running":true,"starts":41,"unclean":6})");
    ASSERT_TRUE(journal_mark_clean_stop(dir_).has_value());
    EXPECT_EQ(file(), R"({"running":false,"starts":41,"unclean":0})");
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
    EXPECT_EQ(file(), R"({"running":false,"starts":3,"unclean":0})");
    EXPECT_FALSE(journal_mark_clean_stop(dir_).has_value());
    // A data directory path that runs through a file.
    write("");
    EXPECT_FALSE(journal_save(dir_ / "service-state.json" / "x", Journal{}).has_value());
}

}  // namespace
}  // namespace zel::winsvc
