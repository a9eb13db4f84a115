#include "zel/pake/code.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <memory>

#include "test_support.hpp"

namespace zel::pake {
namespace {

using testing::kCounterKey;
using testing::ScriptedCounter;

struct TypedCase {
    const char* typed;
    bool accepted;
};

class TypedCodeTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedCodeTest, NormalisesThenRequiresTenAsciiDigits) {
    const auto& c = GetParam();
    const auto parsed = parse_access_code(c.typed);
    if (c.accepted) {
        ASSERT_TRUE(parsed.has_value()) << c.typed;
        EXPECT_EQ(*parsed, "1234567890");
    } else {
        ASSERT_FALSE(parsed.has_value()) << c.typed;
        EXPECT_EQ(parsed.error(), PakeError::CodeFormat);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedCodeTest,
    ::testing::Values(TypedCase{"1234567890", true}, TypedCase{"123-456-7890", true},
                      TypedCase{"123.456.7890", true}, TypedCase{"123 456 7890", true},
                      TypedCase{"123\u00A0456\u00A07890", true},
                      TypedCase{" -.1 2-3.4\u00A05 6 7 8 9 0.- ", true},
                      TypedCase{"123_456_7890", false}, TypedCase{"123 456 789O", false},
                      TypedCase{"123456789", false}, TypedCase{"12345678901", false},
                      TypedCase{"123\t456 7890", false},
                      // Full-width digits are not ASCII digits.
                      TypedCase{"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10",
                                false},
                      // A lone lead byte of the no-break space is kept, then refused.
                      TypedCase{"12345\xC2"
                                "67890",
                                false},
                      TypedCase{"", false}),
    [](const auto& info) {
        const std::string_view text = info.param.typed;
        std::string name = info.param.accepted ? "accepted_" : "refused_";
        return name + test::case_name(text);
    });

TEST(CodeText, NormalizeKeepsEveryOtherCharacter) {
    EXPECT_EQ(normalize_code_text("a-b.c d\u00A0e_f"), "abcde_f");
    EXPECT_EQ(format_code_groups("1234567890"), "123 456 7890");
}

TEST(CodeText, ErrorTexts) {
    EXPECT_EQ(to_text(PakeError::Failed), "PAKE falhou");
    EXPECT_EQ(to_text(PakeError::InvalidCode), "código inválido ou expirado");
    EXPECT_EQ(to_text(PakeError::CodeFormat), "código em formato inválido");
    EXPECT_EQ(to_text(PakeError::InvalidBinding), "parâmetros de vínculo inválidos");
    EXPECT_EQ(to_text(PakeError::RandomUnavailable), "gerador aleatório indisponível");
    EXPECT_EQ(to_text(CodeCounterError{"disco cheio"}),
              "contador do código indisponível: disco cheio");
}

class AgentCodeTest : public ::testing::Test {
  protected:
    std::unique_ptr<AgentCode> make(std::string_view typed = testing::kTypedCode) {
        return std::make_unique<AgentCode>(typed, kCounterKey, store);
    }
    std::optional<std::uint8_t> counter() const { return store->value(kCounterKey); }

    std::shared_ptr<ScriptedCounter> store = std::make_shared<ScriptedCounter>();
};

TEST_F(AgentCodeTest, ThreeFailedAttemptsLockTheCode) {
    store->values[kCounterKey] = 0;
    auto code = make();
    EXPECT_TRUE(code->is_usable());
    EXPECT_EQ(code->remaining_attempts(), 3);

    for (std::uint8_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(code->begin_attempt());
        EXPECT_EQ(counter(), n);
        code->end_attempt(false);
        EXPECT_TRUE(code->is_usable());
        EXPECT_EQ(code->remaining_attempts(), 3 - n);
    }
    ASSERT_TRUE(code->begin_attempt());
    EXPECT_EQ(counter(), 3);
    code->end_attempt(false);
    EXPECT_EQ(counter(), kCounterConsumed);
    EXPECT_FALSE(code->is_usable());
    EXPECT_EQ(code->remaining_attempts(), 0);

    EXPECT_EQ(code->begin_attempt().error(), PakeError::InvalidCode);
    // A later record of the same code starts locked.
    EXPECT_TRUE(make()->invalid());
}

TEST_F(AgentCodeTest, SuccessConsumesAtOnce) {
    store->values[kCounterKey] = 1;
    auto code = make();
    ASSERT_TRUE(code->begin_attempt());
    code->end_attempt(true);
    EXPECT_EQ(counter(), kCounterConsumed);
    EXPECT_FALSE(code->is_usable());
    EXPECT_TRUE(code->invalid());
}

TEST_F(AgentCodeTest, CounterTwoAllowsOneAttempt) {
    store->values[kCounterKey] = 2;
    auto code = make();
    EXPECT_EQ(code->remaining_attempts(), 1);
    ASSERT_TRUE(code->begin_attempt());
    code->end_attempt(false);
    EXPECT_EQ(counter(), kCounterConsumed);
    EXPECT_FALSE(code->is_usable());
}

TEST_F(AgentCodeTest, AttemptsDoNotOverlap) {
    store->values[kCounterKey] = 0;
    auto code = make();
    ASSERT_TRUE(code->begin_attempt());
    EXPECT_TRUE(code->active());
    const int writes = store->writes;
    EXPECT_EQ(code->begin_attempt().error(), PakeError::InvalidCode);
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(store->writes, writes);
    // Still the same code: the refused overlap did not lock it.
    code->end_attempt(false);
    EXPECT_TRUE(code->is_usable());
}

struct StartCase {
    const char* name;
    std::optional<std::uint8_t> stored;
    bool fail_read;
};

class UnusableAtCreationTest : public AgentCodeTest,
                               public ::testing::WithParamInterface<StartCase> {};

TEST_P(UnusableAtCreationTest, StartsInvalidAndWritesNothing) {
    const auto& c = GetParam();
    if (c.stored)
        store->values[kCounterKey] = *c.stored;
    store->fail_read = c.fail_read;
    auto code = make();
    EXPECT_TRUE(code->invalid());
    EXPECT_FALSE(code->is_usable());
    EXPECT_EQ(store->writes, 0);
    const int reads = store->reads;
    EXPECT_EQ(code->begin_attempt().error(), PakeError::InvalidCode);
    EXPECT_EQ(store->reads, reads);
    EXPECT_EQ(store->writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableAtCreationTest,
                         ::testing::Values(StartCase{"absent", std::nullopt, false},
                                           StartCase{"used_up", 3, false},
                                           StartCase{"consumed", 255, false},
                                           StartCase{"unreadable", 0, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AgentCodeTest, MalformedCodeNeverReadsTheStore) {
    store->values[kCounterKey] = 0;
    auto code = make("123_456_7890");
    EXPECT_TRUE(code->invalid());
    EXPECT_EQ(store->reads, 0);
}

TEST_F(AgentCodeTest, FailedCounterWriteRefusesAndLocks) {
    store->values[kCounterKey] = 0;
    auto code = make();
    store->fail_write = true;
    EXPECT_EQ(code->begin_attempt().error(), PakeError::InvalidCode);
    EXPECT_TRUE(code->invalid());
    EXPECT_FALSE(code->active());
    store->fail_write = false;
    EXPECT_EQ(code->begin_attempt().error(), PakeError::InvalidCode);
}

TEST_F(AgentCodeTest, CounterLostDuringAttemptLocksOnFailure) {
    store->values[kCounterKey] = 0;
    auto code = make();
    ASSERT_TRUE(code->begin_attempt());
    store->fail_read = true;
    code->end_attempt(false);
    EXPECT_TRUE(code->invalid());
    EXPECT_EQ(counter(), kCounterConsumed);
}

TEST_F(AgentCodeTest, ReplaySetAndRevoke) {
    store->values[kCounterKey] = 0;
    auto code = make();
    const Bytes16 sid = testing::counting_bytes<16>(9);
    EXPECT_TRUE(code->remember_sid(sid));
    EXPECT_FALSE(code->remember_sid(sid));
    EXPECT_TRUE(code->remember_sid(testing::counting_bytes<16>(10)));

    code->revoke();
    EXPECT_TRUE(code->invalid());
    EXPECT_EQ(counter(), kCounterConsumed);
    EXPECT_EQ(code->remaining_attempts(), 0);
}

TEST_F(AgentCodeTest, DebugFormShowsOnlyTheFlags) {
    store->values[kCounterKey] = 0;
    auto code = make();
    EXPECT_EQ(debug_text(*code), "AgentCode { active: false, invalid: false }");
    ASSERT_TRUE(code->begin_attempt());
    EXPECT_EQ(debug_text(*code), "AgentCode { active: true, invalid: false }");
}

TEST(MemoryCodeCounter, ReadsWhatWasWritten) {
    MemoryCodeCounter store;
    EXPECT_EQ(store.read(kCounterKey).value(), std::nullopt);
    ASSERT_TRUE(store.write(kCounterKey, 2));
    ASSERT_TRUE(store.write(kCounterKey, 3));
    EXPECT_EQ(store.read(kCounterKey).value(), std::optional<std::uint8_t>(3));
    EXPECT_EQ(store.read(testing::counting_bytes<16>(1)).value(), std::nullopt);
}

}  // namespace
}  // namespace zel::pake
