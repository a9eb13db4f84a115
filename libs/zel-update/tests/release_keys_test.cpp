#include "zel/update/release_keys.hpp"

#include <gtest/gtest.h>

#include <array>

#include "update_fixtures.hpp"
#include "zel/base/hex.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {
namespace {

using testing::release_key_hex;

std::string key_hex(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return base::hex_text(identity::SigningKey::from_seed(seed).public_key().bytes());
}

struct KeyCase {
    const char* name;
    std::string text;
    std::size_t keys;   // when it parses
    const char* error;  // when it does not
};

TEST(ReleaseKeys, ParsesOrRefusesTheWholeList) {
    const std::string k = release_key_hex();
    std::string upper = k;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const KeyCase cases[] = {
        {"empty", "", 0, nullptr},
        {"only commas and spaces", " , ,\t", 0, nullptr},
        {"spaces and a trailing comma", "  " + k + "\u3000 ,", 1, nullptr},
        {"upper case", upper, 1, nullptr},
        {"two keys", k + "," + key_hex(1), 2, nullptr},
        {"repeated", k + ", " + upper, 0, "chave de release repetida"},
        {"three keys", k + "," + key_hex(1) + "," + key_hex(2), 0, "chaves de release demais"},
        // Every piece is checked before the count: a bad fourth fails on its own.
        {"three then a bad one", k + "," + key_hex(1) + "," + key_hex(2) + ",zz", 0,
         "chave de release não é hex de 32 bytes"},
        {"62 digits", k.substr(0, 62), 0, "chave de release não tem 32 bytes"},
        {"66 digits", k + "00", 0, "chave de release não tem 32 bytes"},
        {"63 digits", k.substr(0, 63), 0, "chave de release não é hex de 32 bytes"},
        {"not a digit", "g" + k.substr(1), 0, "chave de release não é hex de 32 bytes"},
        {"a good key, then a bad one", k + ",xyz", 0, "chave de release não é hex de 32 bytes"},
        {"all zero: order 4", std::string(64, '0'), 0, "chave de release fraca"},
        {"no curve point", std::string(62, 'f') + "7f", 0, "chave de release inválida"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = parse_release_keys(c.text);
        if (c.error) {
            ASSERT_FALSE(keys);
            EXPECT_EQ(keys.error(), c.error);
        } else {
            ASSERT_TRUE(keys) << keys.error();
            EXPECT_EQ(keys->size(), c.keys);
        }
    }
    auto one = parse_release_keys(" " + k + " ,");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->front(), testing::release_signing_key().public_key());
}

TEST(ReleaseKeys, UpdaterNeedsAKeyThatIsNotAnAuthorizationKey) {
    const auto key = testing::release_signing_key().public_key();
    const identity::Bytes32 other{};
    auto none = updater_new({}, {}, testing::test_identity(), "/opt", "kesto-host", "/var/update");
    ASSERT_FALSE(none);
    EXPECT_EQ(to_text(none.error()),
              "atualização desabilitada: nenhuma chave de release fixada neste binário");

    const identity::Bytes32 authz[] = {other, key.bytes()};
    auto clash =
        updater_new({key}, authz, testing::test_identity(), "/opt", "kesto-host", "/var/update");
    ASSERT_FALSE(clash);
    EXPECT_EQ(to_text(clash.error()),
              "chave de release igual a uma chave de autorização (têm de ser separadas)");

    auto ok = updater_new({key}, std::span(authz, 1), testing::test_identity(), "/opt",
                          "kesto-host", "/var/update");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->state_path(), "/var/update/update-state.json");
    EXPECT_EQ(ok->prev_exe_path(), "/opt/kesto-host.prev");
    EXPECT_EQ(ok->failed_exe_path(), "/opt/kesto-host.failed");
}

// The default build settings: no pinned key (so the service never updates),
// seq 1 on stable, and the artifact of this platform, never the Windows one.
#if ZEL_UPDATE_DEFAULT_SETTINGS
TEST(ReleaseKeys, DefaultBuildIdentity) {
    EXPECT_TRUE(pinned_release_keys().empty());
    auto id = build_identity();
    EXPECT_EQ(id.product, "kesto-host");
    EXPECT_EQ(id.target, "x86_64-unknown-linux-gnu");
    EXPECT_EQ(id.seq, 1u);
    EXPECT_EQ(id.channel, identity::ReleaseChannel::Stable);
    auto u = updater_new(pinned_release_keys(), {}, id, "/opt", "kesto-host", "/var/update");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, UpdateErrorKind::Disabled);
}
#endif

}  // namespace
}  // namespace zel::update
