#include "operator_objects.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "device_fixtures.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/identity/cbor.hpp"

namespace zel::identity {
namespace {

using test::filled;
using test::key_from;
using test::kid_of;

constexpr const char* kSignaling = "https://signal.kesto.example";

OperatorKeyPayload host_key() {
    OperatorKeyPayload p;
    p.key_id = filled<16>(1);
    p.operator_id = filled<16>(2);
    p.audience = kSignaling;
    p.expires_at = 1'700'000'600;
    p.scope = OperatorKeyScope::Host;
    p.tenant_id = filled<16>(3);
    p.target = filled<16>(4);
    p.access_mode = OperatorAccessMode::Supervised;
    p.requested_permissions = {"keyboard", "mouse"};
    return p;
}

OperatorKeyPayload parvel_key(std::string public_id) {
    auto p = host_key();
    p.scope = OperatorKeyScope::Parvel;
    p.target = std::move(public_id);
    p.access_mode.reset();
    return p;
}

TEST(OperatorKey, RulesAreCheckedByEncoderAndDecoder) {
    const auto invalid = [](std::string_view t) { return ContextError::invalid(t); };
    struct Case {
        const char* what;
        std::function<void(OperatorKeyPayload&)> change;
        std::optional<ContextError> error;
    };
    const Case cases[] = {
        {"host", [](auto&) {}, std::nullopt},
        {"parvel 9 digits", [](auto& p) { p = parvel_key("123456789"); }, std::nullopt},
        {"parvel 16 digits", [](auto& p) { p = parvel_key("1234567890123456"); }, std::nullopt},
        {"parvel 8 digits", [](auto& p) { p = parvel_key("12345678"); },
         invalid("public_id inválido")},
        {"parvel 17 digits", [](auto& p) { p = parvel_key("12345678901234567"); },
         invalid("public_id inválido")},
        {"parvel letter", [](auto& p) { p = parvel_key("1234a6789"); },
         invalid("public_id inválido")},
        {"parvel with access_mode",
         [](auto& p) {
             p = parvel_key("123456789");
             p.access_mode = OperatorAccessMode::Supervised;
         },
         invalid("escopo, alvo e access_mode incoerentes")},
        {"host without access_mode", [](auto& p) { p.access_mode.reset(); },
         invalid("escopo, alvo e access_mode incoerentes")},
        {"host with public id", [](auto& p) { p.target = std::string("123456789"); },
         invalid("escopo, alvo e access_mode incoerentes")},
        {"repeated permission",
         [](auto& p) {
             p.requested_permissions = {"mouse", "mouse"};
         },
         invalid("requested_permissions tem de ser ordenado e sem repetição")},
        {"descending",
         [](auto& p) {
             p.requested_permissions = {"mouse", "keyboard"};
         },
         invalid("requested_permissions tem de ser ordenado e sem repetição")},
        {"a ab b",
         [](auto& p) {
             p.requested_permissions = {"a", "ab", "b"};
         },
         std::nullopt},
        {"no permissions", [](auto& p) { p.requested_permissions.clear(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = host_key();
        c.change(p);
        const auto encoded = encode_operator_key(p);
        if (c.error) {
            ASSERT_FALSE(encoded.has_value()) << c.what;
            EXPECT_EQ(encoded.error(), *c.error) << c.what;
            EXPECT_EQ(sign_operator_key(p, key_from(1)).error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(encoded.has_value()) << c.what;
            EXPECT_EQ(decode_operator_key(*encoded), p) << c.what;
        }
    }
}

// A valid operator-key map with one entry replaced, added or removed.
std::vector<std::uint8_t> edited_key(std::function<void(CborValue::Map&)> edit) {
    auto value = decode_cbor_deterministic(encode_operator_key(host_key()).value()).value();
    edit(*value.if_map());
    return cbor_to_bytes(value);
}

void set(CborValue::Map& m, std::uint64_t label, CborValue value) {
    for (auto& e : m) {
        if (*e.first.if_int() == label) {
            e.second = std::move(value);
            return;
        }
    }
    m.emplace_back(CborValue::integer(label), std::move(value));
}

TEST(OperatorKey, DecoderRefusals) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        ContextError error;
    };
    const auto invalid = [](std::string_view t) { return ContextError::invalid(t); };
    const Case cases[] = {
        {"version 2", edited_key([](auto& m) { set(m, 1, CborValue::integer(2)); }),
         ContextError::of(ContextErrorKind::VersionOutOfRange)},
        {"other type", edited_key([](auto& m) { set(m, 2, CborValue::text("f5-operator-auth")); }),
         invalid("purpose inesperado")},
        {"upper-case audience",
         edited_key([](auto& m) { set(m, 5, CborValue::text("https://Signal.kesto.example")); }),
         invalid("audiência fora da forma canônica")},
        {"trailing slash",
         edited_key([](auto& m) { set(m, 5, CborValue::text("https://signal.kesto.example/")); }),
         invalid("audiência fora da forma canônica")},
        {"not an origin", edited_key([](auto& m) { set(m, 5, CborValue::text("wss://x")); }),
         invalid("audiência inválida")},
        {"scope", edited_key([](auto& m) { set(m, 7, CborValue::text("admin")); }),
         invalid("scope inválido")},
        {"access_mode", edited_key([](auto& m) { set(m, 10, CborValue::text("remote")); }),
         invalid("access_mode inválido")},
        {"extra label 12", edited_key([](auto& m) { set(m, 12, CborValue::integer(0)); }),
         invalid("rótulo desconhecido")},
        {"missing tenant", edited_key([](auto& m) {
             std::erase_if(m, [](auto& e) { return *e.first.if_int() == 8; });
         }),
         invalid("campo obrigatório ausente")},
        {"15-byte target", edited_key([](auto& m) { set(m, 9, CborValue::bytes(filled<15>(0))); }),
         ContextError::malformed()},
        {"expiry as text", edited_key([](auto& m) { set(m, 6, CborValue::text("1")); }),
         ContextError::malformed()},
        {"not a map", cbor_to_bytes(CborValue::array({})), ContextError::malformed()},
    };
    for (const auto& c : cases) {
        const auto result = decode_operator_key(c.bytes);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what << ": " << debug_text(result.error());
    }
}

TEST(OperatorObjects, SignedObjectsVerifyAgainstKeyAndAudience) {
    const auto signer = key_from(0x61);
    const auto& pk = signer.public_key().bytes();
    const auto key_object = sign_operator_key(host_key(), signer).value();
    EXPECT_EQ(verify_operator_key(key_object, pk, kSignaling).value(), host_key());
    EXPECT_EQ(signed_object_kid(key_object), kid_of(signer));
    EXPECT_EQ(signed_object_kid(std::vector<std::uint8_t>{0xd2}), std::nullopt);

    SignalingTokenPayload token{filled<16>(9), filled<16>(8), kSignaling, 77,
                                filled<16>(7), filled<16>(6)};
    const auto token_bytes = sign_signaling_token(token, signer);
    EXPECT_EQ(verify_signaling_token(token_bytes, pk, kSignaling).value(), token);

    OperatorAuthPayload auth;
    auth.session_id = filled<16>(1);
    auth.nonce = filled<32>(2);
    auth.key_kid = filled<32>(3);
    auth.audience = kSignaling;
    auth.issued_at = 10;
    auth.operator_id = filled<16>(4);
    auth.expires_at = 20;
    const auto auth_bytes = sign_operator_auth(auth, signer);
    EXPECT_EQ(verify_operator_auth(auth_bytes, pk, kSignaling).value(), auth);

    const auto bad = ContextError::of(ContextErrorKind::BadSignature);
    // The audience is part of what is signed.
    EXPECT_EQ(verify_signaling_token(token_bytes, pk, "https://other.example").error(), bad);
    // The wrong object kind.
    EXPECT_EQ(verify_operator_auth(token_bytes, pk, kSignaling).error(), bad);
    EXPECT_EQ(
        verify_operator_key(key_object, key_from(0x62).public_key().bytes(), kSignaling).error(),
        bad);
    std::array<std::uint8_t, 32> zeros{};
    EXPECT_EQ(verify_operator_key(key_object, zeros, kSignaling).error(),
              ContextError::of(ContextErrorKind::KeyMismatch));
    auto tampered = auth_bytes;
    tampered[tampered.size() - 80] ^= 1;
    EXPECT_EQ(verify_operator_auth(tampered, pk, kSignaling).error(), bad);

    // Signed over the expected audience while the payload names another.
    auto elsewhere = token;
    elsewhere.audience = "https://elsewhere.example";
    const auto payload = encode_signaling_token(elsewhere);
    const auto aad = build_external_aad(kSignalingTokenLabel, "operator", kSignaling);
    const auto sig = cose_sign1_sign(payload, aad, signer);
    const auto mixed = encode_cose_sign1(sig.protected_header, payload, sig.signature);
    EXPECT_EQ(verify_signaling_token(mixed, pk, kSignaling).error(),
              ContextError::identity_mismatch("audiência do payload"));
}

TEST(OperatorObjects, AuthRoleAndTokenLabels) {
    OperatorAuthPayload auth;
    auth.audience = kSignaling;
    auth.role = "agent";
    EXPECT_EQ(decode_operator_auth(encode_operator_auth(auth)).error(),
              ContextError::invalid("papel inesperado"));

    SignalingTokenPayload token{};
    token.audience = kSignaling;
    auto value = decode_cbor_deterministic(encode_signaling_token(token)).value();
    value.if_map()->emplace_back(CborValue::integer(12), CborValue::integer(1));
    EXPECT_EQ(decode_signaling_token(cbor_to_bytes(value)).error(),
              ContextError::invalid("rótulo desconhecido"));
    value.if_map()->front().second = CborValue::integer(2);
    EXPECT_EQ(decode_signaling_token(cbor_to_bytes(value)).error(),
              ContextError::of(ContextErrorKind::VersionOutOfRange));

    std::array<std::uint8_t, 32> key{};
    EXPECT_EQ(sha256_of_32(key), crypto::sha256(key));
}

}  // namespace
}  // namespace zel::identity
