#include "zel/update/update_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update_fixtures.hpp"

namespace zel::update {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const UpdateState kHealthCheck{7, 1'700'000'000, {5}, phase::PendingHealth{7, 1, 1}};

constexpr std::string_view kHealthCheckText =
    "{\n"
    "  \"manifest_seq\": 7,\n"
    "  \"manifest_iat\": 1700000000,\n"
    "  \"failed_seqs\": [\n"
    "    5\n"
    "  ],\n"
    "  \"phase\": {\n"
    "    \"phase\": \"pending_health\",\n"
    "    \"seq\": 7,\n"
    "    \"prev_seq\": 1,\n"
    "    \"attempts\": 1\n"
    "  }\n"
    "}";

TEST(UpdateState, WritesTheExactIndentedForm) {
    EXPECT_EQ(write_update_state(kHealthCheck), kHealthCheckText);
    EXPECT_EQ(write_update_state(UpdateState{}),
              "{\n  \"manifest_seq\": 0,\n  \"manifest_iat\": 0,\n  \"failed_seqs\": [],\n"
              "  \"phase\": {\n    \"phase\": \"idle\"\n  }\n}");
    EXPECT_EQ(write_update_state({3, 4, {}, phase::Swapping{3, 1}}),
              "{\n  \"manifest_seq\": 3,\n  \"manifest_iat\": 4,\n  \"failed_seqs\": [],\n"
              "  \"phase\": {\n    \"phase\": \"swapping\",\n    \"seq\": 3,\n"
              "    \"prev_seq\": 1\n  }\n}");
    // The ".prev" the swap made, after the phase; absent, nothing is written.
    EXPECT_EQ(write_update_state({3, 4, {}, phase::Swapping{3, 1}, PrevFile{{2049, 77}}}),
              "{\n  \"manifest_seq\": 3,\n  \"manifest_iat\": 4,\n  \"failed_seqs\": [],\n"
              "  \"phase\": {\n    \"phase\": \"swapping\",\n    \"seq\": 3,\n"
              "    \"prev_seq\": 1\n  },\n  \"prev_file\": {\n    \"device\": 2049,\n"
              "    \"inode\": 77\n  }\n}");
    // Its digest, 64 lower-case digits, after the inode; the release a
    // rollback left in place, last.
    identity::Bytes32 sha{};
    sha[0] = 0xab;
    sha[31] = 0x01;
    EXPECT_EQ(
        write_update_state({3, 4, {2}, phase::Idle{}, PrevFile{{2049, 77}, sha}, 2}),
        "{\n  \"manifest_seq\": 3,\n  \"manifest_iat\": 4,\n  \"failed_seqs\": [\n    2\n  ],\n"
        "  \"phase\": {\n    \"phase\": \"idle\"\n  },\n  \"prev_file\": {\n"
        "    \"device\": 2049,\n    \"inode\": 77,\n    \"sha256\": \"ab" +
            std::string(60, '0') + "01\"\n  },\n  \"not_restored_seq\": 2\n}");
}

TEST(UpdateState, SavedFileReadsBackAndRewritesByteForByte) {
    TempDir tmp;
    const auto dir = tmp.path() / "data" / "update";
    auto missing = load_update_state(dir);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, UpdateState{});
    EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing is written by a load";

    const UpdateState states[] = {
        kHealthCheck,
        {9, 2, {4, 6, 8}, phase::Swapping{9, 7}},
        {9, 2, {}, phase::PendingHealth{9, 7, 2}, PrevFile{{2049, UINT64_MAX}}},
        {9,
         2,
         {9},
         phase::PendingHealth{9, 7, 2},
         PrevFile{{1, 2}, identity::Bytes32{7, 8, 9}},
         UINT64_MAX},
        {UINT64_MAX, UINT64_MAX, {}, phase::PendingHealth{1, 0, UINT32_MAX}}};
    for (const auto& state : states) {
        ASSERT_TRUE(save_update_state(state, dir));
        const std::string first = read_text(dir / "update-state.json");
        auto back = load_update_state(dir);
        ASSERT_TRUE(back) << to_text(back.error());
        EXPECT_EQ(*back, state);
        ASSERT_TRUE(save_update_state(*back, dir));
        EXPECT_EQ(read_text(dir / "update-state.json"), first);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / ".update-state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(UpdateState, StrictReaderRefusals) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // the start of the reader's message
    };
    const std::string head = R"("manifest_seq":1,"manifest_iat":2,"failed_seqs":[],)";
    const Case cases[] = {
        {"extra top-level member", "{" + head + R"("phase":{"phase":"idle"},"x":1})",
         "unknown field `x`"},
        {"repeated member", "{" + head + R"("manifest_seq":1,"phase":{"phase":"idle"}})",
         "duplicate field `manifest_seq`"},
        {"missing member", R"({"manifest_seq":1,"manifest_iat":2,"phase":{"phase":"idle"}})",
         "missing field `failed_seqs`"},
        {"extra member in swapping",
         "{" + head + R"("phase":{"phase":"swapping","seq":2,"prev_seq":1,"attempts":0}})",
         "unknown field `attempts`"},
        {"pending_health without attempts",
         "{" + head + R"("phase":{"phase":"pending_health","seq":2,"prev_seq":1}})",
         "missing field `attempts`"},
        {"attempts above 32 bits",
         "{" + head +
             R"("phase":{"phase":"pending_health","seq":2,"prev_seq":1,"attempts":4294967296}})",
         "invalid value: integer `4294967296`"},
        {"negative seq",
         R"({"manifest_seq":-1,"manifest_iat":2,"failed_seqs":[],"phase":{"phase":"idle"}})",
         "invalid value: integer `-1`"},
        {"fraction",
         R"({"manifest_seq":1.5,"manifest_iat":2,"failed_seqs":[],"phase":{"phase":"idle"}})",
         "invalid type: floating point `1.5`"},
        {"seq above 64 bits",
         R"({"manifest_seq":18446744073709551616,"manifest_iat":2,"failed_seqs":[],"phase":{"phase":"idle"}})",
         "invalid type"},
        {"no tag", "{" + head + R"("phase":{"seq":2}})", "missing field `phase`"},
        {"unknown tag", "{" + head + R"("phase":{"phase":"done"}})", "unknown variant `done`"},
        {"tag twice", "{" + head + R"("phase":{"phase":"idle","phase":"idle"}})",
         "duplicate field `phase`"},
        {"trailing characters", "{" + head + R"("phase":{"phase":"idle"}} x)",
         "trailing characters"},
        {"not an object", "[]", "invalid type: sequence"},
        {"digest in upper case",
         "{" + head + R"("phase":{"phase":"idle"},"prev_file":{"device":1,"inode":2,"sha256":")" +
             std::string(64, 'A') + R"("}})",
         "invalid value: expected 64 lower-case hex digits"},
        {"digest one byte short",
         "{" + head + R"("phase":{"phase":"idle"},"prev_file":{"device":1,"inode":2,"sha256":")" +
             std::string(62, 'a') + R"("}})",
         "invalid value: expected 64 lower-case hex digits"},
        {"digest a number",
         "{" + head + R"("phase":{"phase":"idle"},"prev_file":{"device":1,"inode":2,"sha256":1}})",
         "invalid type: integer `1`, expected 64 lower-case hex digits"},
        {"extra member in the record",
         "{" + head + R"("phase":{"phase":"idle"},"prev_file":{"device":1,"inode":2,"size":3}})",
         "unknown field `size`"},
        {"nested too deep",
         "{" + head + R"("phase":{"phase":"idle","x":)" + std::string(200, '[') +
             std::string(200, ']') + "}}",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = parse_update_state(c.text);
        ASSERT_FALSE(state);
        EXPECT_TRUE(state.error().starts_with(c.message)) << state.error();
    }

    // An idle phase ignores what it does not use; the tag may come last.
    auto idle = parse_update_state("{" + head + R"("phase":{"seq":9,"phase":"idle"}} )");
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(idle->phase));
    auto tag_last =
        parse_update_state("{" + head + R"("phase":{"seq":3,"prev_seq":1,"phase":"swapping"}})");
    ASSERT_TRUE(tag_last) << tag_last.error();
    EXPECT_EQ(std::get<phase::Swapping>(tag_last->phase), (phase::Swapping{3, 1}));
}

TEST(UpdateState, DamagedOrForeignStateFailsAndStaysAsItWas) {
    TempDir tmp;
    const auto dir = tmp.path() / "update";
    ASSERT_TRUE(save_update_state(kHealthCheck, dir));
    write_text(dir / "update-state.json", "{\"manifest_seq\":");
    auto damaged = load_update_state(dir);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, UpdateErrorKind::State);
    EXPECT_TRUE(to_text(damaged.error()).starts_with("estado: diário ilegível: EOF while parsing"))
        << to_text(damaged.error());
    EXPECT_EQ(read_text(dir / "update-state.json"), "{\"manifest_seq\":");

    // A folder that others may write could hold a planted state: refused
    // for reading and for writing, and left alone.
    ASSERT_TRUE(save_update_state(kHealthCheck, dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string refusal =
        "E/S: " + dir.string() + ": pasta de outro usuário ou gravável por outros";
    auto load = load_update_state(dir);
    ASSERT_FALSE(load);
    EXPECT_EQ(to_text(load.error()), refusal);
    auto save = save_update_state({}, dir);
    ASSERT_FALSE(save);
    EXPECT_EQ(to_text(save.error()), refusal);
    EXPECT_EQ(read_text(dir / "update-state.json"), kHealthCheckText);
    // A folder owned by another account, seen from an updater of another uid.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_FALSE(load_update_state(dir, current_account() + 1));

    // A state file that cannot be read (a folder in its place) is Io.
    const auto other = tmp.path() / "other";
    std::filesystem::create_directories(other / "update-state.json");
    ::chmod(other.c_str(), 0700);
    auto unreadable = load_update_state(other);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, UpdateErrorKind::Io);
}

TEST(UpdateState, FailedWriteLeavesThePreviousFile) {
    TempDir tmp;
    const auto dir = tmp.path() / "update";
    ASSERT_TRUE(save_update_state(kHealthCheck, dir));
    // The temporary name taken by a folder: the write fails before the rename.
    std::filesystem::create_directory(dir / ".update-state.json.tmp");
    auto failed = save_update_state({}, dir);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, UpdateErrorKind::Io);
    EXPECT_EQ(read_text(dir / "update-state.json"), kHealthCheckText);
}

}  // namespace
}  // namespace zel::update
