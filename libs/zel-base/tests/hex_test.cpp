#include "zel/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace zel::base {
namespace {

TEST(Hex, EncodesInEitherCase) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x4B, 0xAB, 0xFF};
    EXPECT_EQ(hex_text(bytes), "004babff");
    EXPECT_EQ(hex_text(bytes, HexCase::Upper), "004BABFF");
    EXPECT_EQ(hex_text({}), "");
    std::string out = "h'";
    append_hex(out, bytes);
    EXPECT_EQ(out, "h'004babff");
}

// What each reader takes and refuses: the case rule is the caller's, the
// length rule the function's.
struct DecodeCase {
    std::string_view text;
    HexDigits digits;
    std::optional<std::vector<std::uint8_t>> bytes;
    HexError error = HexError::InvalidDigit;
};

TEST(Hex, DecodesStrictly) {
    const DecodeCase cases[] = {
        {"004babff", HexDigits::LowerOnly, std::vector<std::uint8_t>{0x00, 0x4B, 0xAB, 0xFF}},
        {"004BABFF", HexDigits::LowerOnly, std::nullopt, HexError::InvalidDigit},
        {"004BabFF", HexDigits::AnyCase, std::vector<std::uint8_t>{0x00, 0x4B, 0xAB, 0xFF}},
        {"", HexDigits::LowerOnly, std::vector<std::uint8_t>{}},
        {"abc", HexDigits::AnyCase, std::nullopt, HexError::OddLength},
        {"0g", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"0G", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {" 0", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"+1", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"0x", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        // The neighbours of each digit range.
        {"/0", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"9:", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"@A", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"`a", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"f\xC0", HexDigits::AnyCase, std::nullopt, HexError::InvalidDigit},
        {"09afAF", HexDigits::AnyCase, std::vector<std::uint8_t>{0x09, 0xAF, 0xAF}},
    };
    for (const auto& c : cases) {
        const auto got = decode_hex(c.text, c.digits);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(Hex, DecodesIntoAFixedSizeAndClearsOnARefusal) {
    std::array<std::uint8_t, 2> out{};
    EXPECT_EQ(decode_hex_into("abc", out).error(), HexError::UnexpectedLength);
    EXPECT_EQ(decode_hex_into("abcdef", out).error(), HexError::UnexpectedLength);
    EXPECT_EQ(decode_hex_into("ab-x", out).error(), HexError::InvalidDigit);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(decode_hex_into("abcd", out));
    EXPECT_EQ(out[1], 0xCD);
    EXPECT_EQ(decode_hex_into("ABCD", out).error(), HexError::InvalidDigit);
    EXPECT_TRUE(decode_hex_into("ABCD", out, HexDigits::AnyCase));
    EXPECT_EQ(out[0], 0xAB);
}

TEST(Hex, ErrorTexts) {
    EXPECT_EQ(to_text(HexError::OddLength), "hexadecimal de tamanho ímpar");
    EXPECT_EQ(to_text(HexError::InvalidDigit), "dígito hexadecimal inválido");
    EXPECT_EQ(to_text(HexError::UnexpectedLength), "tamanho hexadecimal inesperado");
}

}  // namespace
}  // namespace zel::base
