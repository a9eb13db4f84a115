#include "zel/proto/text.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <string>

namespace zel::proto {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

struct Case {
    const char* type;
    std::string text;
    bool accepted;
};

// Builds the named type and reports acceptance; a refusal must carry the
// type's own text.
bool build(const Case& c, std::string& error) {
    const auto run = [&](auto result) {
        if (result) {
            EXPECT_EQ(result->text(), c.text);
            return true;
        }
        error = to_text(result.error());
        return false;
    };
    const std::string_view t = c.type;
    if (t == "ErrorCode")
        return run(ErrorCode::make(c.text));
    if (t == "TraceId")
        return run(TraceId::make(c.text));
    if (t == "SdpMid")
        return run(SdpMid::make(c.text));
    if (t == "PublicId")
        return run(PublicId::make(c.text));
    if (t == "Permission")
        return run(Permission::make(c.text));
    if (t == "Sdp")
        return run(Sdp::make(c.text));
    if (t == "Candidate")
        return run(Candidate::make(c.text));
    if (t == "DateTime")
        return run(DateTime::make(c.text));
    if (t == "TenantDisplay")
        return run(TenantDisplay::make(c.text));
    if (t == "ProblemCode")
        return run(ProblemCode::make(c.text));
    if (t == "ProblemTraceId")
        return run(ProblemTraceId::make(c.text));
    if (t == "AgentVersion")
        return run(AgentVersion::from(c.text));
    ADD_FAILURE() << "unknown type " << t;
    return false;
}

class ContractTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(ContractTextTest, AcceptsOrRefusesWithTheTypesText) {
    const Case& c = GetParam();
    std::string error;
    const bool ok = build(c, error);
    EXPECT_EQ(ok, c.accepted) << c.type << " " << c.text.substr(0, 80);
    if (!ok) {
        EXPECT_EQ(error, std::string(c.type) + " fora do formato do contrato");
    }
}

const Case kCases[] = {
    {"Sdp", "", false},
    {"Sdp", repeat("a", 65536), true},
    {"Sdp", repeat("a", 65537), false},
    {"Sdp", repeat("é", 65536), true},  // 131072 bytes
    {"Sdp", repeat("é", 65537), false},
    {"Candidate", "", true},
    {"Candidate", repeat("c", 1024), true},
    {"Candidate", repeat("c", 1025), false},
    {"SdpMid", "", true},
    {"SdpMid", repeat("0", 64), true},
    {"SdpMid", repeat("0", 65), false},
    {"SdpMid", repeat("日", 64), true},
    {"TenantDisplay", "", false},
    {"TenantDisplay", repeat("ж", 200), true},
    {"TenantDisplay", repeat("😀", 200), true},
    {"TenantDisplay", repeat("x", 201), false},
    {"PublicId", "012345678", true},
    {"PublicId", "1234567890123456", true},
    {"PublicId", "12345678", false},
    {"PublicId", "12345678901234567", false},
    {"PublicId", "12345678a", false},
    {"PublicId", "1234 56789", false},
    {"PublicId", "+123456789", false},
    {"PublicId", "١٢٣٤٥٦٧٨٩", false},  // Arabic-Indic digits
    {"Permission", "mouse", true},
    {"Permission", "keyboard", true},
    {"Permission", "a", true},
    {"Permission", "file_transfer2", true},
    {"Permission", "Mouse", false},
    {"Permission", "2mouse", false},
    {"Permission", "mouse-x", false},
    {"Permission", "", false},
    {"Permission", repeat("a", 32), true},
    {"Permission", repeat("a", 33), false},
    {"ErrorCode", "a", true},
    {"ErrorCode", "auth.token_expired.v2", true},
    {"ErrorCode", "", false},
    {"ErrorCode", ".a", false},
    {"ErrorCode", "a.", false},
    {"ErrorCode", "a..b", false},
    {"ErrorCode", "a.1b", false},
    {"ErrorCode", "a._b", false},
    {"ErrorCode", "_a", false},
    {"ErrorCode", "a.B", false},
    {"ErrorCode", "a-b", false},
    {"ErrorCode", repeat("a", 100), true},
    {"ErrorCode", repeat("a", 101), false},
    {"ProblemCode", "pairing.not_found", true},
    {"ProblemCode", "", false},
    {"ProblemCode", repeat("ab.", 33) + "ab", false},  // 101 bytes
    {"ProblemCode", repeat("ab.", 33) + "a", true},    // 100 bytes
    {"TraceId", "abcd-EF_9", true},
    {"TraceId", repeat("x", 8), true},
    {"TraceId", repeat("x", 64), true},
    {"TraceId", repeat("x", 7), false},
    {"TraceId", repeat("x", 65), false},
    {"TraceId", "abcd.efgh", false},
    {"TraceId", "abcd efgh", false},
    {"ProblemTraceId", "0123456789abcdef", true},
    {"ProblemTraceId", "0123456", false},
    {"AgentVersion", "0.1.0", true},
    {"AgentVersion", "1.2.3-beta+build.7", true},
    {"AgentVersion", "", false},
    {"AgentVersion", "0.1 .0", false},
    {"AgentVersion", repeat("1", 64), true},
    {"AgentVersion", repeat("1", 65), false},
    {"DateTime", "2026-03-01T08:05:09Z", true},
    {"DateTime", "2026-03-01t08:05:09z", true},
    {"DateTime", "2026-02-31T08:05:09Z", true},
    {"DateTime", "2026-12-31T23:59:60Z", true},
    {"DateTime", "2026-03-01T08:05:09.5Z", true},
    {"DateTime", "2026-03-01T08:05:09.123456789Z", true},
    {"DateTime", "2026-03-01T08:05:09+23:59", true},
    {"DateTime", "2026-03-01T08:05:09-00:00", true},
    {"DateTime", "0000-01-01T00:00:00Z", true},
    {"DateTime", "2026-03-01 08:05:09Z", false},
    {"DateTime", "2026-03-01T24:00:00Z", false},
    {"DateTime", "2026-00-01T08:05:09Z", false},
    {"DateTime", "2026-13-01T08:05:09Z", false},
    {"DateTime", "2026-03-00T08:05:09Z", false},
    {"DateTime", "2026-03-32T08:05:09Z", false},
    {"DateTime", "2026-03-01T08:60:09Z", false},
    {"DateTime", "2026-03-01T08:05:61Z", false},
    {"DateTime", "2026-03-01T08:05:09", false},
    {"DateTime", "2026-03-01T08:05:09.Z", false},
    {"DateTime", "2026-03-01T08:05:09.123", false},
    {"DateTime", "2026-03-01T08:05:09+0100", false},
    {"DateTime", "2026-03-01T08:05:09+24:00", false},
    {"DateTime", "2026-03-01T08:05:09+01:60", false},
    {"DateTime", "2026-03-01T08:05:09Zx", false},
    {"DateTime", "2026-03-01T08:05:09+01:00x", false},
    {"DateTime", "+2026-03-01T08:05:09Z", false},
    {"DateTime", "2026-3-01T08:05:09Z", false},
    {"DateTime", "2026-03-01T08:05:09." + repeat("1", 43) + "Z", true},  // 64 bytes
    {"DateTime", "2026-03-01T08:05:09." + repeat("1", 44) + "Z", false},
    {"DateTime", "２026-03-01T08:05:09Z", false},  // full-width digit
};

INSTANTIATE_TEST_SUITE_P(Vectors, ContractTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             const std::string_view text = info.param.text;
                             std::string name = std::string(info.param.type) +
                                                (info.param.accepted ? "_accepted_" : "_refused_");
                             return name + test::case_name(text);
                         });

TEST(TextRules, CharCountStopsAtTheBoundAndCountsCodePoints) {
    EXPECT_TRUE(char_count_in_range("", 0, 0));
    EXPECT_FALSE(char_count_in_range("a", 0, 0));
    EXPECT_TRUE(char_count_in_range("aé😀", 3, 3));
    EXPECT_TRUE(char_count_in_range(repeat("x", 1000), 0, UINT64_MAX));
    EXPECT_FALSE(char_count_in_range("ab", 3, UINT64_MAX));
}

TEST(TextRules, DottedCodeHasNoBoundOfItsOwn) {
    EXPECT_TRUE(is_dotted_code(repeat("a", 500)));
    EXPECT_FALSE(is_dotted_code("."));
}

TEST(ContractText, EqualityIsByteForByteAndTheDebugFormNamesTheType) {
    auto a = Permission::from("mouse");
    auto b = Permission::make(std::string("mouse"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(debug_form(*a), "Permission(\"mouse\")");
    auto c = ErrorCode::from("a.b");
    ASSERT_TRUE(c);
    EXPECT_EQ(debug_form(*c), "ErrorCode(\"a.b\")");
}

}  // namespace
}  // namespace zel::proto
