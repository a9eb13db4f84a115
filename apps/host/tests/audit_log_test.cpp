#include "store/audit_log.hpp"

#include <sys/stat.h>

#include "host_fixture.hpp"
#include "log_lines.hpp"
#include "zel/base/log.hpp"
#include "zel/base/unix_time.hpp"

namespace {

using namespace kesto::host;
namespace journal = zel::agent_core::journal;

constexpr std::string_view kSid = "AAECAwQFBgcICQoLDA0ODw";

TEST(AuditLine, EscapesTheTextFormOnceMoreAsJson) {
    const struct {
        zel::agent_core::JournalEvent event;
        std::string line;
    } cases[] = {
        {journal::KeyListUpdated{}, "{\"event\":\"KeyListUpdated\",\"ts\":7}\n"},
        {journal::SessionEnded{std::string(kSid), zel::proto::SessionEndReason::ConsentRejected,
                               true},
         R"({"event":"SessionEnded { session_id: \"AAECAwQFBgcICQoLDA0ODw\", reason: ConsentRejected, by_agent: true }","ts":7})"
         "\n"},
        // A quote inside `why`: escaped by the text form, then by JSON.
        {journal::KeyListRejected{"chave \"x\" recusada"},
         R"({"event":"KeyListRejected { why: \"chave \\\"x\\\" recusada\" }","ts":7})"
         "\n"},
        {journal::MediaPaused{std::string(kSid), "renovação\tperiódica"},
         R"({"event":"MediaPaused { session_id: \"AAECAwQFBgcICQoLDA0ODw\", why: \"renovação\\tperiódica\" }","ts":7})"
         "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(audit_line(c.event, 7), c.line);
}

class AuditLogTest : public kesto::host::testing::TempDirTest {};

TEST_F(AuditLogTest, AppendsNeverTruncatesAndLogsEachLine) {
    write(root_ / "data" / "audit.log", "earlier\n");
    zel::test::LogLines capture;
    {
        auto log = open_audit_log(root_ / "data", [] { return std::uint64_t{42}; });
        ASSERT_TRUE(log) << log.error();
        (*log)->record(journal::SessionRequested{std::string(kSid)});
        (*log)->record(journal::KeyListUpdated{});
    }
    const auto logged = capture.lines();
    EXPECT_EQ(read(root_ / "data" / "audit.log"),
              "earlier\n"
              "{\"event\":\"SessionRequested { session_id: \\\"AAECAwQFBgcICQoLDA0ODw\\\" }\","
              "\"ts\":42}\n"
              "{\"event\":\"KeyListUpdated\",\"ts\":42}\n");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[1].ends_with("  INFO KeyListUpdated\n")) << logged[1];
}

TEST_F(AuditLogTest, OpenFailuresNameTheStep) {
    write(root_ / "file", "x");
    EXPECT_TRUE(open_audit_log(root_ / "file" / "data").error().starts_with("diretório de dados: "));
    std::filesystem::create_directories(root_ / "d" / "audit.log");
    EXPECT_EQ(open_audit_log(root_ / "d").error(), "audit.log: Is a directory (os error 21)");
}

// Whatever stands at the name in place of the journal, nothing is written
// through it: a link to another account's file, a FIFO no one reads.
TEST_F(AuditLogTest, ALinkOrFifoAtItsNameIsRefused) {
    write(root_ / "elsewhere", "theirs\n");
    std::filesystem::create_directories(root_ / "l");
    std::filesystem::create_symlink(root_ / "elsewhere", root_ / "l" / "audit.log");
    const auto linked = open_audit_log(root_ / "l");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "audit.log: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read(root_ / "elsewhere"), "theirs\n");
    std::filesystem::create_directories(root_ / "f");
    ASSERT_EQ(::mkfifo((root_ / "f" / "audit.log").c_str(), 0600), 0);
    const auto fifo = open_audit_log(root_ / "f");
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(fifo.error().starts_with("audit.log: ")) << fifo.error();
}

TEST(UnixTime, BeforeTheEpochIsZero) {
    using namespace std::chrono;
    EXPECT_EQ(zel::base::unix_seconds(system_clock::time_point{} - seconds{5}), 0u);
    EXPECT_EQ(zel::base::unix_seconds(system_clock::time_point{} + seconds{5}), 5u);
}

}  // namespace
