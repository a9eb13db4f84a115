#include "zel/identity/authz_keys.hpp"

#include <gtest/gtest.h>

#include "signed_fixtures.hpp"

namespace zel::identity {
namespace {

using namespace testing;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kDomain = "kesto/authz-keys/v1";

AuthzKeyList list_of(std::size_t count) {
    AuthzKeyList list;
    list.issued_at = kNow - 10;
    list.not_after = kNow + 86'400;
    for (std::size_t i = 0; i < count; ++i) {
        const auto state = i % 3 == 2 ? KeyState::Retired : KeyState::Active;
        list.entries.push_back(AuthzKeyEntry::make(
            public_bytes(test_key(static_cast<std::uint8_t>(10 + i))), state, kNow + 1000 + i));
    }
    return list;
}

class AuthzKeyListTest : public ::testing::Test {
  protected:
    SigningKey root = test_key(1);
    VerifyingKey root_vk = verifying(root);

    Map valid_map(std::size_t count = 2) {
        const auto cose = detail::parse_envelope(sign_authz_key_list(list_of(count), root));
        return payload_map(cose->payload);
    }
    std::expected<AuthzKeyList, AuthzError> verify_map(const Map& m, std::uint64_t now = kNow) {
        return verify_authz_key_list(sign_map(m, kDomain, "root", std::nullopt, root), root_vk,
                                     now);
    }
};

TEST_F(AuthzKeyListTest, SignedListVerifiesBackToTheSameList) {
    for (std::size_t count : {1u, 16u}) {
        const auto list = list_of(count);
        const auto verified = verify_authz_key_list(sign_authz_key_list(list, root), root_vk, kNow);
        ASSERT_TRUE(verified.has_value()) << count << ": " << to_text(verified.error());
        EXPECT_EQ(*verified, list);
    }
}

Value key_entry(std::uint8_t seed) {
    const auto pk = public_bytes(test_key(seed));
    return detail::map_value({{detail::uint_value(1), detail::bytes_value(detail::kid_of(pk))},
                              {detail::uint_value(2), detail::bytes_value(pk)},
                              {detail::uint_value(3), detail::text_value("session-authz")},
                              {detail::uint_value(4), detail::text_value("active")},
                              {detail::uint_value(5), detail::uint_value(kNow + 100)}});
}

struct KeyListCase {
    const char* name;
    MapEdit edit;
    const char* error;  // text form; nullptr: accepted
};

void set_span(Map& m, std::uint64_t issued_at, std::uint64_t not_after) {
    set_label(m, 2, detail::uint_value(issued_at));
    set_label(m, 3, detail::uint_value(not_after));
}

Map& first_entry(Map& m) {
    return *detail::as_map((*detail::as_array(label_value(m, 4)))[0]);
}

const KeyListCase kKeyListCases[] = {
    {"seventeen keys",
     [](Map& m) {
         detail::Array keys;
         for (std::uint8_t i = 0; i < 17; ++i)
             keys.push_back(key_entry(static_cast<std::uint8_t>(40 + i)));
         set_label(m, 4, detail::array_value(std::move(keys)));
     },
     "autorização inválida: quantidade de chaves fora do limite"},
    {"no keys", [](Map& m) { set_label(m, 4, detail::array_value({})); },
     "autorização inválida: quantidade de chaves fora do limite"},
    {"extra top-level label wins over an empty key array",
     [](Map& m) {
         set_label(m, 4, detail::array_value({}));
         set_label(m, 5, detail::uint_value(0));
     },
     "autorização inválida: campos desconhecidos na lista de chaves"},
    {"text key at top level",
     [](Map& m) { m.emplace_back(detail::text_value("1"), detail::uint_value(1)); },
     "autorização inválida: campos desconhecidos na lista de chaves"},
    {"extra label in an entry", [](Map& m) { set_label(first_entry(m), 6, detail::uint_value(0)); },
     "autorização inválida: campos desconhecidos na entrada de chave"},
    {"span of 30 days", [](Map& m) { set_span(m, kNow - 10, kNow - 10 + 2'592'000); }, nullptr},
    {"span one second over 30 days", [](Map& m) { set_span(m, kNow - 10, kNow - 9 + 2'592'000); },
     "autorização inválida: validade da lista fora do limite"},
    {"issued_at equals not_after", [](Map& m) { set_span(m, kNow + 5, kNow + 5); },
     "autorização inválida: validade da lista fora do limite"},
    {"bad span is reported before expiry", [](Map& m) { set_span(m, 100, 100); },
     "autorização inválida: validade da lista fora do limite"},
    {"kid is not SHA-256 of pk",
     [](Map& m) { set_label(first_entry(m), 1, detail::bytes_value(bytes32(7))); },
     "autorização inválida: kid diferente de SHA-256(pk)"},
    {"same pk twice",
     [](Map& m) {
         set_label(m, 4, detail::array_value({key_entry(50), key_entry(50)}));
     },
     "autorização inválida: kid repetido na lista"},
    {"usage with a trailing space",
     [](Map& m) { set_label(first_entry(m), 3, detail::text_value("session-authz ")); },
     "autorização inválida: uso de chave desconhecido"},
    {"state with a capital letter",
     [](Map& m) { set_label(first_entry(m), 4, detail::text_value("Active")); },
     "autorização inválida: estado de chave desconhecido"},
    {"fmt_ver 2", [](Map& m) { set_label(m, 1, detail::uint_value(2)); },
     "versão de formato fora do intervalo aceito"},
    {"fmt_ver as text", [](Map& m) { set_label(m, 1, detail::text_value("1")); },
     "CBOR/COSE malformado"},
    {"no not_after", [](Map& m) { erase_label(m, 3); },
     "autorização inválida: campo obrigatório ausente"},
    {"31-byte pk",
     [](Map& m) { set_label(first_entry(m), 2, detail::bytes_value(ByteVec(31, 1))); },
     "CBOR/COSE malformado"},
    {"keys not an array", [](Map& m) { set_label(m, 4, detail::map_value({})); },
     "CBOR/COSE malformado"},
    {"entry not a map",
     [](Map& m) { set_label(m, 4, detail::array_value({detail::uint_value(1)})); },
     "CBOR/COSE malformado"},
    {"expires_at as bytes",
     [](Map& m) { set_label(first_entry(m), 5, detail::bytes_value(ByteVec(8, 0))); },
     "CBOR/COSE malformado"},
};

TEST_F(AuthzKeyListTest, PayloadRulesInTheirOrder) {
    for (const auto& c : kKeyListCases) {
        Map m = valid_map();
        c.edit(m);
        const auto result = verify_map(m);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << to_text(result.error());
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(to_text(result.error()), c.error) << c.name;
        }
    }
}

TEST_F(AuthzKeyListTest, ValidityWindowEdges) {
    struct Case {
        std::uint64_t issued_at, not_after, now;
        bool ok;
    };
    const Case cases[] = {
        {kNow - 10, kNow + 1, kNow, true},     // now = not_after - 1
        {kNow - 10, kNow, kNow, false},        // now = not_after
        {kNow + 300, kNow + 900, kNow, true},  // issued 300 s ahead of our clock
        {kNow + 301, kNow + 900, kNow, false},
        {UINT64_MAX - 100, UINT64_MAX, UINT64_MAX - 400, true},  // the skew sum saturates
    };
    for (const auto& c : cases) {
        Map m = valid_map();
        set_span(m, c.issued_at, c.not_after);
        const auto result = verify_map(m, c.now);
        EXPECT_EQ(result.has_value(), c.ok) << c.issued_at << " " << c.not_after;
        if (!c.ok && !result) {
            EXPECT_EQ(result.error(), AuthzError::of(AuthzErrorKind::KeyListExpired));
            EXPECT_EQ(to_text(result.error()), "lista de chaves vencida ou fora da janela");
        }
    }
}

TEST_F(AuthzKeyListTest, SignerAndEnvelopeRefusals) {
    const auto list = list_of(2);
    const auto other = test_key(2);
    // Another key naming itself: refused on the kid, before any signature.
    EXPECT_EQ(verify_authz_key_list(sign_authz_key_list(list, other), root_vk, kNow).error(),
              AuthzError::of(AuthzErrorKind::UnknownKid));

    // Another key's signature under the root's kid.
    auto forged = *detail::parse_envelope(sign_authz_key_list(list, other));
    forged.protected_header =
        detail::parse_envelope(sign_authz_key_list(list, root))->protected_header;
    EXPECT_EQ(verify_authz_key_list(detail::write_envelope(forged), root_vk, kNow).error(),
              AuthzError::of(AuthzErrorKind::BadSignature));

    // A payload changed after signing.
    auto altered = *detail::parse_envelope(sign_authz_key_list(list, root));
    altered.payload.back() ^= 1;
    EXPECT_EQ(verify_authz_key_list(detail::write_envelope(altered), root_vk, kNow).error(),
              AuthzError::of(AuthzErrorKind::BadSignature));

    // The right key under another kind's domain label.
    const auto payload = detail::parse_envelope(sign_authz_key_list(list, root))->payload;
    EXPECT_EQ(verify_authz_key_list(
                  sign_payload(payload, "kesto/session-authz/v1", "root", std::nullopt, root),
                  root_vk, kNow)
                  .error(),
              AuthzError::of(AuthzErrorKind::BadSignature));

    // A payload integer with a longer head than needed: 0x18 0x01 for 1.
    ByteVec loose(payload.begin(), payload.end());
    ASSERT_EQ(loose[1], 0x01);
    ASSERT_EQ(loose[2], 0x01);
    loose.insert(loose.begin() + 2, 0x18);
    const auto not_canonical = verify_authz_key_list(
        sign_payload(loose, kDomain, "root", std::nullopt, root), root_vk, kNow);
    EXPECT_EQ(to_text(not_canonical.error()), "CBOR não determinístico");

    EXPECT_EQ(verify_authz_key_list(ByteVec{}, root_vk, kNow).error(),
              AuthzError::of(AuthzErrorKind::Malformed));
}

TEST_F(AuthzKeyListTest, SignerKeyLooksUpOnlyUsableKeys) {
    const Bytes32 not_a_point = off_curve_bytes();
    ASSERT_FALSE(detail::decode_public_key(not_a_point));

    AuthzKeyList list;
    list.issued_at = kNow - 10;
    list.not_after = kNow + 500;
    const auto active =
        AuthzKeyEntry::make(public_bytes(test_key(20)), KeyState::Active, kNow + 100);
    const auto retired =
        AuthzKeyEntry::make(public_bytes(test_key(21)), KeyState::Retired, kNow + 100);
    const auto expired = AuthzKeyEntry::make(public_bytes(test_key(22)), KeyState::Active, kNow);
    const auto off_curve = AuthzKeyEntry::make(not_a_point, KeyState::Active, kNow + 100);
    list.entries = {active, retired, expired, off_curve};

    // The list may carry an off-curve pk; only its look-up fails.
    const auto verified = verify_authz_key_list(sign_authz_key_list(list, root), root_vk, kNow);
    ASSERT_TRUE(verified.has_value()) << to_text(verified.error());

    ASSERT_TRUE(list.signer_key(active.kid, kNow).has_value());
    EXPECT_EQ(detail::public_key_of(*list.signer_key(active.kid, kNow)), active.pk);
    EXPECT_FALSE(list.signer_key(active.kid, kNow + 100));  // entry expired
    EXPECT_FALSE(list.signer_key(active.kid, kNow + 500));  // list expired
    EXPECT_FALSE(list.signer_key(retired.kid, kNow));
    EXPECT_FALSE(list.signer_key(expired.kid, kNow));
    EXPECT_FALSE(list.signer_key(off_curve.kid, kNow));
    EXPECT_FALSE(list.signer_key(bytes32(9), kNow));
    for (const auto& e : list.entries)
        EXPECT_FALSE(list.lacks_kid(e.kid));
    EXPECT_TRUE(list.lacks_kid(bytes32(9)));
    EXPECT_TRUE(AuthzKeyList{}.lacks_kid(active.kid));
}

TEST(AuthzErrorTest, TextsAndConversion) {
    EXPECT_EQ(to_text(AuthzError::of(AuthzErrorKind::Malformed)), "CBOR/COSE malformado");
    EXPECT_EQ(to_text(AuthzError::of(AuthzErrorKind::UnknownKid)),
              "kid desconhecido ou não ativo na lista de chaves");
    EXPECT_EQ(debug_text(AuthzError::invalid("rótulo desconhecido")),
              "Invalid(\"rótulo desconhecido\")");
    EXPECT_EQ(debug_text(AuthzError::of(AuthzErrorKind::BadSignature)), "BadSignature");
    struct Case {
        ContextError from;
        AuthzError to;
    };
    const Case cases[] = {
        {detail::context_error(ContextErrorKind::NotDeterministic),
         AuthzError::of(AuthzErrorKind::NotCanonical)},
        {detail::context_error(ContextErrorKind::KeyMismatch),
         AuthzError::of(AuthzErrorKind::BadSignature)},
        {detail::context_error(ContextErrorKind::VersionOutOfRange),
         AuthzError::of(AuthzErrorKind::FormatVersion)},
        {detail::context_invalid("cabeçalho COSE inesperado"),
         AuthzError::invalid("cabeçalho COSE inesperado")},
        {detail::context_error(ContextErrorKind::Expired),
         AuthzError::invalid("autorização inválida")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authz_error_from(c.from), c.to);
}

}  // namespace
}  // namespace zel::identity
