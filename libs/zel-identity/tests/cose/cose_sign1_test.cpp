#include "zel/identity/cose_sign1.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>

#include "hex.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/identity/cbor.hpp"

namespace zel::identity {
namespace {

using crypto::Ed25519PublicKey;
using crypto::Ed25519SigningKey;
using test::hex;
using test::to_hex;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class CoseSign1Test : public testing::Test {
  protected:
    const Ed25519SigningKey key = Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{1});
    const Ed25519SigningKey other = Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{2});
    const Bytes payload =
        cbor_to_bytes(CborValue::map({{CborValue::integer(1), CborValue::integer(1)},
                                      {CborValue::integer(2), CborValue::text("x")}}));
    const Bytes aad = build_external_aad("kesto/authz-keys/v1", "root");

    Bytes sign(std::span<const std::uint8_t> body) const {
        const auto s = cose_sign1_sign(body, aad, key);
        return encode_cose_sign1(s.protected_header, body, s.signature);
    }
};

TEST_F(CoseSign1Test, KidAndFixedEncodings) {
    // Any 32 bytes, not judged as a key.
    EXPECT_EQ(to_hex(kid_of_public_key(std::array<std::uint8_t, 32>{})),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");

    const auto prot = protected_header_for_key(key);
    EXPECT_EQ(to_hex(std::span(prot).first(6)), "a20127045820");
    EXPECT_EQ(to_hex(std::span(prot).subspan(6)), to_hex(crypto::sha256(key.public_key().bytes())));

    EXPECT_EQ(to_hex(aad), "8273" + to_hex(crypto::as_bytes("kesto/authz-keys/v1")) + "64" +
                               to_hex(crypto::as_bytes("root")));
    const auto aad3 = build_external_aad("kesto/session-authz/v1", "control-plane", "https://a.b");
    EXPECT_EQ(aad3, cbor_to_bytes(CborValue::array({CborValue::text("kesto/session-authz/v1"),
                                                    CborValue::text("control-plane"),
                                                    CborValue::text("https://a.b")})));

    const auto sig = sig_structure(prot, aad, payload);
    EXPECT_EQ(sig, cat({hex("84 6a"), crypto::as_bytes("Signature1"), hex("5826"), prot, hex("58"),
                        Bytes{static_cast<std::uint8_t>(aad.size())}, aad,
                        Bytes{static_cast<std::uint8_t>(0x40 + payload.size())}, payload}));
}

// The envelope layout and its length 109 + h + n for payload heads of
// 1, 2, 3 and 5 bytes; every accepted envelope writes back as it came.
TEST_F(CoseSign1Test, LayoutAndRoundTrip) {
    for (std::size_t n : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
        const Bytes body(n, 0x5a);
        const auto bytes = sign(body);
        const std::size_t h = n < 24 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5;
        ASSERT_EQ(bytes.size(), 109 + h + n) << n;
        EXPECT_EQ(to_hex(std::span(bytes).first(4)), "d2845826");
        EXPECT_EQ(bytes[42], 0xa0);
        EXPECT_EQ(to_hex(std::span(bytes).subspan(43 + h + n, 2)), "5840");

        const auto parsed = CoseSign1::parse(bytes);
        ASSERT_TRUE(parsed.has_value()) << n << " " << parsed.error();
        EXPECT_TRUE(std::ranges::equal(parsed->payload, body));
        EXPECT_EQ(parsed->kid(), kid_of_public_key(key.public_key()));
        EXPECT_EQ(parsed->to_bytes(), bytes);
        EXPECT_TRUE(cose_sign1_verify(parsed->protected_header, parsed->payload, parsed->signature,
                                      aad, key.public_key()));
    }
}

TEST_F(CoseSign1Test, SigningIsDeterministic) {
    EXPECT_EQ(sign(payload), sign(payload));
}

struct ParseCase {
    const char* name;
    std::function<Bytes(const Bytes& prot, const Bytes& payload, const Bytes& sig)> build;
    std::optional<ContextError> error;  // none: parses
};

TEST_F(CoseSign1Test, ParseTable) {
    const auto s = cose_sign1_sign(payload, aad, key);
    const Bytes prot(s.protected_header.begin(), s.protected_header.end());
    const Bytes sig(s.signature.begin(), s.signature.end());
    const auto bstr = [](const Bytes& b) {
        Bytes out;
        append_cbor_head(out, 2, b.size());
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const auto env = [&](const Bytes& items, std::uint8_t head = 0x84) {
        return cat({Bytes{0xd2, head}, items});
    };
    const auto malformed = ContextError::malformed();
    const auto not_det = ContextError::not_deterministic();
    const auto header = ContextError::invalid("cabeçalho COSE inesperado");
    Bytes prot_alg7 = prot;
    prot_alg7[2] = 0x26;
    Bytes unprot_kid = hex("a104 5820");
    unprot_kid.insert(unprot_kid.end(), prot.begin() + 6, prot.end());

    const ParseCase cases[] = {
        {"valid",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a0"), bstr(b), bstr(g)}));
         },
         std::nullopt},
        {"empty payload",
         [&](auto& p, auto&, auto& g) {
             return env(cat({bstr(p), hex("a0"), hex("40"), bstr(g)}));
         },
         std::nullopt},
        {"empty input", [&](auto&, auto&, auto&) { return Bytes{}; }, malformed},
        {"tag in two bytes",
         [&](auto& p, auto& b, auto& g) {
             return cat({hex("d812 84"), bstr(p), hex("a0"), bstr(b), bstr(g)});
         },
         malformed},
        {"untagged",
         [&](auto& p, auto& b, auto& g) {
             return cat({hex("84"), bstr(p), hex("a0"), bstr(b), bstr(g)});
         },
         malformed},
        {"extra byte",
         [&](auto& p, auto& b, auto& g) {
             return cat({env(cat({bstr(p), hex("a0"), bstr(b), bstr(g)})), hex("00")});
         },
         not_det},
        {"indefinite array",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a0"), bstr(b), bstr(g), hex("ff")}), 0x9f);
         },
         not_det},
        {"negative number inside",
         [&](auto& p, auto& b, auto&) {
             return env(cat({bstr(p), hex("a0"), bstr(b), hex("20")}));
         },
         malformed},
        {"duplicate keys inside",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a2 0100 0100"), bstr(b), bstr(g)}));
         },
         malformed},
        {"not an array", [&](auto&, auto&, auto&) { return hex("d2 a0"); }, malformed},
        {"three items",
         [&](auto& p, auto& b, auto&) {
             return env(cat({bstr(p), hex("a0"), bstr(b)}), 0x83);
         },
         malformed},
        {"five items",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a0"), bstr(b), bstr(g), hex("00")}), 0x85);
         },
         malformed},
        {"protected of 37 bytes",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(Bytes(p.begin(), p.end() - 1)), hex("a0"), bstr(b), bstr(g)}));
         },
         header},
        {"protected of 39 bytes",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(cat({p, hex("00")})), hex("a0"), bstr(b), bstr(g)}));
         },
         header},
        {"algorithm -7",
         [&](auto&, auto& b, auto& g) {
             return env(cat({bstr(prot_alg7), hex("a0"), bstr(b), bstr(g)}));
         },
         header},
        {"empty protected",
         [&](auto&, auto& b, auto& g) {
             return env(cat({hex("40"), hex("a0"), bstr(b), bstr(g)}));
         },
         header},
        {"protected as a text",
         [&](auto&, auto& b, auto& g) {
             return env(cat({hex("6178"), hex("a0"), bstr(b), bstr(g)}));
         },
         header},
        // Written inline, the header's -8 is outside the value model.
        {"protected as an inline map",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({Bytes(p.begin(), p.end()), hex("a0"), bstr(b), bstr(g)}));
         },
         malformed},
        {"kid in the unprotected header",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), unprot_kid, bstr(b), bstr(g)}));
         },
         header},
        {"unprotected as an empty array",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("80"), bstr(b), bstr(g)}));
         },
         header},
        {"payload as text",
         [&](auto& p, auto&, auto& g) {
             return env(cat({bstr(p), hex("a0"), hex("6178"), bstr(g)}));
         },
         malformed},
        {"signature of 63 bytes",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a0"), bstr(b), bstr(Bytes(g.begin(), g.end() - 1))}));
         },
         malformed},
        {"signature of 65 bytes",
         [&](auto& p, auto& b, auto& g) {
             return env(cat({bstr(p), hex("a0"), bstr(b), bstr(cat({g, hex("00")}))}));
         },
         malformed},
        {"payload with a long head",
         [&](auto& p, auto&, auto& g) {
             return env(cat({bstr(p), hex("a0"), hex("5800"), bstr(g)}));
         },
         not_det},
    };
    for (const auto& c : cases) {
        const auto bytes = c.build(prot, payload, sig);
        const auto r = parse_cose_sign1(bytes);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
            EXPECT_EQ(r->to_bytes(), bytes) << c.name;
            EXPECT_EQ(cose_sign1_kid(bytes), r->kid()) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
            EXPECT_EQ(cose_sign1_kid(bytes), std::nullopt) << c.name;
        }
    }
    EXPECT_EQ(to_text(header), "contexto inválido: cabeçalho COSE inesperado");
}

TEST_F(CoseSign1Test, VerifyBindsKindRoleAndOrigin) {
    const auto bytes = sign(payload);
    const auto env = CoseSign1::parse(bytes);
    ASSERT_TRUE(env.has_value());
    const auto verify = [&](const Bytes& with_aad) {
        return cose_sign1_verify(env->protected_header, env->payload, env->signature, with_aad,
                                 key.public_key());
    };
    EXPECT_TRUE(verify(aad).has_value());
    const auto bad = ContextError::of(ContextErrorKind::BadSignature);
    EXPECT_EQ(verify(build_external_aad("kesto/update-manifest/v1", "root")).error(), bad);
    EXPECT_EQ(verify(build_external_aad("kesto/authz-keys/v1", "control-plane")).error(), bad);
    EXPECT_EQ(verify(build_external_aad("kesto/authz-keys/v1", "root", "https://x")).error(), bad);

    auto tampered = env->payload;
    tampered.back() ^= 1;
    EXPECT_EQ(
        cose_sign1_verify(env->protected_header, tampered, env->signature, aad, key.public_key())
            .error(),
        bad);
}

// Signed correctly by `key`, but the header names `other`.
TEST_F(CoseSign1Test, KeyMismatchVersusBadSignature) {
    const auto prot_other = protected_header_for_key(other);
    const auto sig = key.sign(sig_structure(prot_other, aad, payload));
    EXPECT_EQ(cose_sign1_verify(prot_other, payload, sig, aad, key.public_key()).error(),
              ContextError::of(ContextErrorKind::KeyMismatch));
    EXPECT_EQ(cose_sign1_verify(prot_other, payload, sig, aad, other.public_key()).error(),
              ContextError::of(ContextErrorKind::BadSignature));

    // Whatever the kid names, cose_sign1_kid reports it.
    const auto bytes = encode_cose_sign1(prot_other, payload, sig);
    EXPECT_EQ(cose_sign1_kid(bytes), kid_of_public_key(other.public_key()));

    // A header signed over but not 38 bytes long is a mismatch as well.
    const Bytes short_prot(prot_other.begin(), prot_other.end() - 1);
    const auto sig_short = key.sign(sig_structure(short_prot, aad, payload));
    EXPECT_EQ(cose_sign1_verify(short_prot, payload, sig_short, aad, key.public_key()).error(),
              ContextError::of(ContextErrorKind::KeyMismatch));
}

// The neutral-element key with R = neutral, S = 0 satisfies the plain
// equation for any message; the envelope must still be refused.
TEST_F(CoseSign1Test, IdentityKeyForgeryRefused) {
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    const auto forged_key = Ed25519PublicKey::from_bytes(identity);
    ASSERT_TRUE(forged_key.has_value());
    crypto::Ed25519Signature forged{};
    forged[0] = 1;
    const auto prot = protected_header_for_key(*forged_key);
    EXPECT_EQ(cose_sign1_verify(prot, payload, forged, aad, *forged_key).error(),
              ContextError::of(ContextErrorKind::BadSignature));
}

}  // namespace
}  // namespace zel::identity
