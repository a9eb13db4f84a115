#include "zel/pake/binding.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include "test_support.hpp"

namespace zel::pake {
namespace {

using testing::from_hex;
using testing::sample_binding;

struct BindingCase {
    const char* origin;
    const char* public_id;
    bool accepted;
};

class BindingCheckTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingCheckTest, OriginThenPublicId) {
    const auto& c = GetParam();
    PakeBinding b = sample_binding();
    b.origin = c.origin;
    b.public_id = c.public_id;
    const auto checked = b.check();
    EXPECT_EQ(checked.has_value(), c.accepted) << c.origin << " " << c.public_id;
    if (!checked) {
        EXPECT_EQ(checked.error(), PakeError::InvalidBinding);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingCheckTest,
    ::testing::Values(BindingCase{"https://a", "123456789", true},
                      BindingCase{"https://agent.example.test:8443", "1234567890123456", true},
                      BindingCase{"https://[::1]:8443", "123456789", true},
                      BindingCase{"https://Agent.example", "123456789", false},
                      BindingCase{"https://agent.example/", "123456789", false},
                      BindingCase{"https://", "123456789", false},
                      BindingCase{"http://agent.example", "123456789", false},
                      BindingCase{"https://agent.example/path", "123456789", false},
                      BindingCase{"https://u@agent.example", "123456789", false},
                      BindingCase{"https://agent.example?q", "123456789", false},
                      BindingCase{"https://agent.example", "12345678", false},
                      BindingCase{"https://agent.example", "12345678901234567", false},
                      BindingCase{"https://agent.example", "12345678a", false},
                      BindingCase{"https://agent.example", "1234 56789", false}),
    [](const auto& info) {
        // The origin, then the id.
        const std::string_view text = info.param.origin;
        std::string name = info.param.accepted ? "accepted_" : "refused_";
        name += test::case_name(text);
        name += "_id_";
        for (const char c : std::string_view(info.param.public_id))
            name += c >= '0' && c <= '9' ? c : (c >= 'a' && c <= 'z') ? c : '_';
        return name;
    });

TEST(BindingCbor, ExactBytes) {
    // The 16-digit id takes the header 0x70 and the 30-byte origin 0x78 0x1E.
    const auto expected = from_hex(
        "86706b6573746f2f70762d70616b652f763150000102030405060708090a0b0c0d0e0f703132333435"
        "3637383930313233343536582040414243444546474849"
        "4a4b4c4d4e4f505152535455565758595a5b5c5d5e5f5820606162636465666768696a6b6c6d6e6f70"
        "7172737475767778797a7b7c7d7e7f781e68747470733a2f2f6167656e742e6578616d706c652e7465"
        "73743a343433");
    EXPECT_EQ(encode_binding_cbor(sample_binding()), expected);
}

TEST(BindingCbor, LongTextHeaders) {
    PakeBinding b = sample_binding();
    b.origin = "https://" + std::string(292, 'a');  // 300 bytes
    const auto ci = encode_binding_cbor(b);
    const std::size_t at = ci.size() - 300 - 3;
    EXPECT_EQ(ci[at], 0x79);
    EXPECT_EQ(ci[at + 1], 0x01);
    EXPECT_EQ(ci[at + 2], 0x2C);
}

TEST(DerivedIds, KnownValues) {
    const PakeBinding b = sample_binding();
    const auto sid = derive_pake_sid(b, testing::kSampleNonce);
    EXPECT_EQ(std::vector<std::uint8_t>(sid.begin(), sid.end()),
              from_hex("228b7eaa916cdc3d13f32e25ff25a0f6"));

    const auto isk_bytes = testing::counting_bytes<64>(0x80);
    const crypto::SecureArray<64> isk{std::span<const std::uint8_t, 64>(isk_bytes)};
    const auto confirm = derive_confirm_key(isk, sid);
    EXPECT_EQ(std::vector<std::uint8_t>(confirm.data(), confirm.data() + 32),
              from_hex("fc90bdab5234398b59a756bfe181c57737f58b7c2a38b8b1ca873551a08deed9"));

    const auto att = derive_attendance_id(b.public_id);
    EXPECT_EQ(std::vector<std::uint8_t>(att.begin(), att.end()),
              from_hex("ced2d36b89523d98d25eceffbd9af280e657a9500295e083029edfb47d04784f"));
    EXPECT_EQ(derive_attendance_id("1234567890123456"), att);
    EXPECT_NE(derive_attendance_id("1234567890123457"), att);
}

TEST(DerivedIds, SidDependsOnEveryInputByte) {
    const PakeBinding base = sample_binding();
    const auto reference = derive_pake_sid(base, testing::kSampleNonce);
    for (std::size_t i = 0; i < 16; ++i) {
        PakeBinding b = base;
        b.session_id[i] ^= 0x01;
        EXPECT_NE(derive_pake_sid(b, testing::kSampleNonce), reference) << "session " << i;
        b = base;
        b.binding_nonce[i] ^= 0x80;
        EXPECT_NE(derive_pake_sid(b, testing::kSampleNonce), reference) << "binding " << i;
        Bytes16 nonce = testing::kSampleNonce;
        nonce[i] ^= 0x01;
        EXPECT_NE(derive_pake_sid(base, nonce), reference) << "operator " << i;
    }
    // The keys and names are bound by CI, not by the sid.
    PakeBinding other = base;
    other.operator_key[0] ^= 1;
    EXPECT_EQ(derive_pake_sid(other, testing::kSampleNonce), reference);
}

}  // namespace
}  // namespace zel::pake
