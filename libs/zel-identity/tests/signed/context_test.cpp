#include "zel/identity/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "context_fixtures.hpp"

namespace zel::identity {
namespace {

using namespace testing;

constexpr std::uint64_t kNow = kContextNow;

std::string text_of(const std::expected<void, ContextError>& r) {
    return r ? std::string("ok") : to_text(r.error());
}

TEST(SessionContextTest, EncodeDecodeSignVerifyRoundTrips) {
    for (const auto& body : {host_body(), parvel_body()}) {
        const auto payload = encode_session_context(body);
        ASSERT_TRUE(payload.has_value()) << to_text(payload.error());
        const auto decoded = decode_session_context(*payload);
        ASSERT_TRUE(decoded.has_value()) << to_text(decoded.error());
        EXPECT_EQ(*decoded, body);
        EXPECT_EQ(*encode_session_context(*decoded), *payload);

        for (const auto role : {Role::Agent, Role::Operator}) {
            const auto& key = role == Role::Agent ? agent_key() : operator_key();
            const auto cose = sign_session_context(body, role, key);
            ASSERT_TRUE(cose.has_value());
            EXPECT_TRUE(std::ranges::equal(cose->payload, *payload));
            const auto verified = verify_session_context(*cose, role, verifying(key), kNow);
            ASSERT_TRUE(verified.has_value()) << to_text(verified.error());
            EXPECT_EQ(verified->body, body);
            EXPECT_EQ(verified->fmt_ver, 1u);
        }
    }
}

struct BodyCase {
    const char* name;
    bool parvel;
    std::function<void(SessionContextBody&)> edit;
    const char* error;  // nullptr: valid
};

ParvelContextScope& parvel_of(SessionContextBody& b) {
    return std::get<ParvelContextScope>(b.scope);
}

const BodyCase kBodyCases[] = {
    {"validity of 300 s", false, [](auto& b) { b.exp = b.iat + 300; }, nullptr},
    {"validity of 301 s", false, [](auto& b) { b.exp = b.iat + 301; },
     "contexto inválido: validade acima do máximo"},
    {"exp = iat", false, [](auto& b) { b.exp = b.iat; },
     "contexto inválido: exp deve ser maior que iat"},
    {"exp before iat", false, [](auto& b) { b.exp = b.iat - 1; },
     "contexto inválido: exp deve ser maior que iat"},
    {"upper-case algorithm", false, [](auto& b) { b.fingerprint_agent.alg = "SHA-256"; },
     "contexto inválido: fingerprint DTLS com algoritmo ou tamanho inválido"},
    {"sha-256 with 48 bytes", false, [](auto& b) { b.fingerprint_operator.value.resize(48); },
     "contexto inválido: fingerprint DTLS com algoritmo ou tamanho inválido"},
    {"sha-384 with 48 bytes", false,
     [](auto& b) {
         b.fingerprint_operator = DtlsFingerprint{"sha-384", ByteVec(48, 1)};
     },
     nullptr},
    {"sha-512 with 64 bytes", false,
     [](auto& b) {
         b.fingerprint_agent = DtlsFingerprint{"sha-512", ByteVec(64, 1)};
     },
     nullptr},
    {"no permissions", false, [](auto& b) { b.permissions.clear(); }, nullptr},
    {"permissions out of order", false,
     [](auto& b) {
         b.permissions = {"mouse", "keyboard"};
     },
     "contexto inválido: permissões devem ser ordenadas e únicas"},
    {"repeated permission", false,
     [](auto& b) {
         b.permissions = {"mouse", "mouse"};
     },
     "contexto inválido: permissões devem ser ordenadas e únicas"},
    {"method not offered", false, [](auto& b) { b.auth_method = "pin"; },
     "contexto inválido: método escolhido não foi oferecido"},
    {"nothing offered", false, [](auto& b) { b.offered_methods.clear(); },
     "contexto inválido: método escolhido não foi oferecido"},
    {"accepted permissions out of order", true,
     [](auto& b) {
         parvel_of(b).accepted_permissions = {"view", "mouse"};
     },
     "contexto inválido: permissões aceitas devem ser ordenadas e únicas"},
    {"accepted permission not requested", true,
     [](auto& b) { parvel_of(b).accepted_permissions = {"files"}; },
     "contexto inválido: permissão aceita não foi solicitada"},
    {"accepted nothing", true, [](auto& b) { parvel_of(b).accepted_permissions.clear(); }, nullptr},
};

TEST(SessionContextTest, ValidationRulesInTheirOrder) {
    for (const auto& c : kBodyCases) {
        auto body = c.parvel ? parvel_body() : host_body();
        c.edit(body);
        const auto result = validate_session_context(body);
        EXPECT_EQ(text_of(result), c.error ? c.error : "ok") << c.name;
        // The encoder and the signer refuse exactly the same.
        EXPECT_EQ(encode_session_context(body).has_value(), result.has_value()) << c.name;
        EXPECT_EQ(sign_session_context(body, Role::Agent, agent_key()).has_value(),
                  result.has_value())
            << c.name;
    }
}

struct PayloadCase {
    const char* name;
    bool parvel;
    MapEdit edit;
    const char* error;
};

const PayloadCase kPayloadCases[] = {
    {"fmt_ver 2", false, [](Map& m) { set_label(m, 1, detail::uint_value(2)); },
     "versão de formato fora do intervalo aceito"},
    {"fmt_ver as text", false, [](Map& m) { set_label(m, 1, detail::text_value("1")); },
     "CBOR malformado ou com tipo não suportado"},
    {"15-byte session_id", false,
     [](Map& m) { set_label(m, 4, detail::bytes_value(ByteVec(15, 1))); },
     "CBOR malformado ou com tipo não suportado"},
    {"31-byte agent key", false,
     [](Map& m) { set_label(m, 9, detail::bytes_value(ByteVec(31, 1))); },
     "CBOR malformado ou com tipo não suportado"},
    {"extra label", false, [](Map& m) { set_label(m, 19, detail::uint_value(0)); },
     "contexto inválido: campos desconhecidos"},
    {"text key", false,
     [](Map& m) { m.emplace_back(detail::text_value("x"), detail::uint_value(0)); },
     "contexto inválido: campos desconhecidos"},
    {"host context with label 40", false,
     [](Map& m) { set_label(m, 40, detail::bytes_value(bytes16(1))); },
     "contexto inválido: campos desconhecidos"},
    {"fourth display member", true,
     [](Map& m) { set_label(sub_map(m, 42), 4, detail::text_value("x")); },
     "contexto inválido: campos desconhecidos em operator_display"},
    {"roles swapped", false,
     [](Map& m) {
         set_label(m, 11,
                   detail::map_value({{detail::uint_value(1), detail::text_value("controller")},
                                      {detail::uint_value(2), detail::text_value("controlled")}}));
     },
     "contexto inválido: papéis inválidos"},
    {"scope HOST", false, [](Map& m) { set_label(m, 3, detail::text_value("HOST")); },
     "contexto inválido: escopo desconhecido"},
    {"Parvel unattended", true, [](Map& m) { set_label(m, 46, detail::bool_value(true)); },
     "contexto inválido: Parvel não pode ser não supervisionado"},
    {"Parvel without label 46", true, [](Map& m) { erase_label(m, 46); },
     "contexto inválido: campo obrigatório ausente"},
    {"host scope labels under parvel", false,
     [](Map& m) { set_label(m, 3, detail::text_value("parvel")); },
     "contexto inválido: campo obrigatório ausente"},
    {"fingerprint of three items", false,
     [](Map& m) {
         set_label(m, 12,
                   detail::array_value({detail::text_value("sha-256"),
                                        detail::bytes_value(bytes32(1)), detail::uint_value(0)}));
     },
     "CBOR malformado ou com tipo não suportado"},
    {"fingerprint bytes first", false,
     [](Map& m) {
         set_label(
             m, 13,
             detail::array_value({detail::bytes_value(bytes32(1)), detail::text_value("sha-256")}));
     },
     "CBOR malformado ou com tipo não suportado"},
    {"decoder validates", false, [](Map& m) { set_label(m, 6, detail::uint_value(kNow + 301)); },
     "contexto inválido: validade acima do máximo"},
};

TEST(SessionContextTest, DecoderRefusesEachBrokenRule) {
    for (const auto& c : kPayloadCases) {
        Map m = payload_map(*encode_session_context(c.parvel ? parvel_body() : host_body()));
        c.edit(m);
        const auto result = decode_session_context(detail::encode(detail::map_value(m)));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(to_text(result.error()), c.error) << c.name;
    }
    EXPECT_EQ(decode_session_context(ByteVec{0x80}).error(),
              detail::context_error(ContextErrorKind::Malformed));
    EXPECT_EQ(decode_session_context(ByteVec{}).error(),
              detail::context_error(ContextErrorKind::Malformed));
}

TEST(SessionContextTest, ValidityWindowAllowsSixtySecondsOfSkew) {
    const auto body = host_body();
    const auto cose = *sign_session_context(body, Role::Operator, operator_key());
    const auto at = [&](std::uint64_t now) {
        const auto r = verify_session_context(cose, Role::Operator, verifying(operator_key()), now);
        return r ? std::string("ok") : to_text(r.error());
    };
    EXPECT_EQ(at(body.iat - 60), "ok");
    EXPECT_EQ(at(body.iat - 61), "contexto ainda não válido");
    EXPECT_EQ(at(body.exp + 59), "ok");
    EXPECT_EQ(at(body.exp + 60), "contexto expirado");
}

TEST(SessionContextTest, RoleAndKeyBinding) {
    const auto body = host_body();
    const auto as_operator = *sign_session_context(body, Role::Operator, operator_key());
    // Another role's aad: the signature fails.
    EXPECT_EQ(
        verify_session_context(as_operator, Role::Agent, verifying(operator_key()), kNow).error(),
        detail::context_error(ContextErrorKind::BadSignature));

    // A good signature by a key that the body does not name for the role.
    const auto stranger = test_key(72);
    const auto payload = *encode_session_context(body);
    const auto by_stranger = *detail::parse_envelope(
        sign_payload(payload, "kesto/session-ctx/v1", "operator", std::nullopt, stranger));
    EXPECT_EQ(
        verify_session_context(by_stranger, Role::Operator, verifying(stranger), kNow).error(),
        detail::context_error(ContextErrorKind::KeyMismatch));

    // The signer checks the key before anything else, even an invalid body.
    auto broken = body;
    broken.exp = broken.iat;
    EXPECT_EQ(sign_session_context(broken, Role::Agent, operator_key()).error(),
              detail::context_error(ContextErrorKind::KeyMismatch));
    EXPECT_EQ(to_text(detail::context_error(ContextErrorKind::KeyMismatch)),
              "chave do signatário difere da declarada para o papel (ou do kid)");
}

TEST(SessionContextTest, OperatorCountersignsTheAgentPayloadUnchanged) {
    const auto agent_cose = *sign_session_context(host_body(), Role::Agent, agent_key());
    const auto countersigned = countersign_session_context(agent_cose.payload, operator_key());
    ASSERT_TRUE(countersigned.has_value()) << to_text(countersigned.error());
    EXPECT_EQ(countersigned->payload, agent_cose.payload);
    EXPECT_TRUE(
        verify_session_context(*countersigned, Role::Operator, verifying(operator_key()), kNow));
    EXPECT_EQ(countersign_session_context(agent_cose.payload, agent_key()).error(),
              detail::context_error(ContextErrorKind::KeyMismatch));
    EXPECT_FALSE(countersign_session_context(ByteVec{0x01}, operator_key()).has_value());
}

TEST(SessionContextTest, NegotiatedFingerprintMustBeTheSignedOne) {
    const auto body = host_body();
    const auto& fa = body.fingerprint_agent.value;
    const auto mismatch = detail::context_error(ContextErrorKind::FingerprintMismatch);
    EXPECT_TRUE(check_negotiated_fingerprint(body, Role::Agent, "sha-256", fa));
    EXPECT_EQ(check_negotiated_fingerprint(body, Role::Operator, "sha-256", fa).error(), mismatch);
    EXPECT_EQ(check_negotiated_fingerprint(body, Role::Agent, "sha-384", fa).error(), mismatch);
    EXPECT_EQ(check_negotiated_fingerprint(body, Role::Agent, "sha-256",
                                           ByteVec(fa.begin(), fa.end() - 1))
                  .error(),
              mismatch);
    EXPECT_EQ(to_text(mismatch), "fingerprint DTLS negociado difere do contexto assinado");
}

}  // namespace
}  // namespace zel::identity
