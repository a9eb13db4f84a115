#include "status.hpp"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

#include "host_fixture.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace {

using namespace kesto::host;
using zel::crypto::Ed25519SigningKey;

const Ed25519SigningKey kRoot = Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
constexpr std::uint64_t kNow = 1'800'000'000;

class StatusTest : public kesto::host::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The device key is protected under the account that runs the test.
        ::setenv("XDG_DATA_HOME", (root_ / "account").c_str(), 1);
        write(root_ / "host.json",
              fmt::format(R"({{"servers":{{"agent_api":"https://a.example",)"
                          R"("auth_api":"https://u:secret@b.example:8443/x",)"
                          R"("signaling":"wss://S.example/ws"}},)"
                          R"("trust":{{"authz_root_public_key":"{}"}},"data_dir":"{}",)"
                          R"("policy":{{"consent_timeout_secs":45}}}})",
                          zel::proto::encode_base64url(kRoot.public_key().bytes()),
                          (root_ / "data").string()));
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        TempDirTest::TearDown();
    }
    std::string status(std::uint64_t now = kNow) const {
        std::ostringstream out;
        auto r = print_status(root_ / "host.json", out, now);
        EXPECT_TRUE(r) << r.error();
        return out.str();
    }
    std::string head() const {
        return fmt::format(
            "Configuração : {0}/host.json\n"
            "Dados        : {0}/data\n"
            "F4           : https://a.example/\n"
            "F1           : https://[REDIGIDO]@b.example:8443/x\n"
            "F5           : wss://s.example/ws\n"
            "Audiência    : https://s.example\n"
            "Guarda chave : arquivo selado sob chave mestra da conta (Linux)\n"
            "Política     : não supervisionado desligado, consentimento 45 s\n",
            root_.string());
    }
    void pair() const {
        const std::array<std::uint8_t, 32> seed{1, 2, 3};
        const auto key = Ed25519SigningKey::from_seed(seed);
        ASSERT_TRUE(DpapiSecretStore(root_ / "data").put("device.key", seed));
        ASSERT_TRUE(save_device_record(
            {"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
             zel::proto::encode_base64url(zel::identity::kid_of_public_key(key.public_key())),
             std::nullopt},
            root_ / "data"));
    }
    void cache_list(const Ed25519SigningKey& signer, std::uint64_t not_after) const {
        const auto pk = [](std::uint8_t seed) {
            return Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{seed})
                .public_key()
                .bytes();
        };
        zel::identity::AuthzKeyList list;
        list.issued_at = kNow - 60;
        list.not_after = not_after;
        list.entries = {
            zel::identity::AuthzKeyEntry::make(pk(11), zel::identity::KeyState::Active, not_after),
            zel::identity::AuthzKeyEntry::make(pk(12), zel::identity::KeyState::Retired, not_after),
        };
        KeyListCache(root_ / "data").write_key_list_cache(
            zel::identity::sign_authz_key_list(list, signer));
    }
};

TEST_F(StatusTest, UnpairedShowsWhyAndGoesOn) {
    EXPECT_EQ(status(), head() +
                            "Dispositivo  : este computador não está pareado (kesto-host pair)\n"
                            "Marcas epoch : dispositivo 0, contratante 0\n"
                            "Chaves authz : sem lista em cache (obtida no próximo run)\n");
    EXPECT_FALSE(std::filesystem::exists(root_ / "data"));  // nothing written
}

TEST_F(StatusTest, PairedWithMarksAndAValidCachedList) {
    pair();
    ASSERT_TRUE((*load_marks(root_ / "data"))->save_marks({3, 4}));
    cache_list(kRoot, kNow + 3600);
    const std::string out = status();
    const std::string fp_label = "Impressão    : ";
    const auto fp_at = out.find(fp_label);
    ASSERT_NE(fp_at, std::string::npos) << out;
    // Four groups of four upper-case hexadecimal digits.
    const std::string fp = out.substr(fp_at + fp_label.size(), 19);
    for (std::size_t i = 0; i < fp.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ(fp[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(fp[i]) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
        }
    }
    EXPECT_EQ(out, head() + "Dispositivo  : AAECAwQFBgcICQoLDA0ODw\n"
                            "Contratante  : EBESExQVFhcYGRobHB0eHw\n" +
                       fp_label + fp + "\n" +
                       "Marcas epoch : dispositivo 3, contratante 4\n" +
                       fmt::format("Chaves authz : 1 ativas, lista válida até {} (s Unix)\n",
                                   kNow + 3600));
}

TEST_F(StatusTest, ExpiredOrForeignCacheIsShownAsRefused) {
    cache_list(kRoot, kNow + 3600);
    const std::string late = status(kNow + 7200);
    EXPECT_NE(late.find("Chaves authz : cache recusado ("), std::string::npos) << late;

    cache_list(Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{99}), kNow + 3600);
    const std::string foreign = status();
    EXPECT_NE(foreign.find("Chaves authz : cache recusado ("), std::string::npos) << foreign;
}

TEST_F(StatusTest, DamagedMarksEndTheReportAfterTheDeviceLines) {
    write(root_ / "data" / "marks.json", "{");
    std::ostringstream out;
    auto r = print_status(root_ / "host.json", out, kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("marks.json: EOF while parsing")) << r.error();
    EXPECT_TRUE(out.str().ends_with("(kesto-host pair)\n"));
}

TEST_F(StatusTest, CredentialsAndTokensInUrlsAreNeverShown) {
    const auto config = [this](std::string_view agent_api) {
        return fmt::format(R"({{"servers":{{"agent_api":"{}","auth_api":"https://bob@b.example/",)"
                           R"("signaling":"wss://s.example/ws?token=t0k3n"}},)"
                           R"("trust":{{"authz_root_public_key":"{}"}},"data_dir":"{}"}})",
                           agent_api, zel::proto::encode_base64url(kRoot.public_key().bytes()),
                           (root_ / "data").string());
    };
    const auto shows_nothing_secret = [](const std::string& text) {
        for (const char* secret : {"alice", "s3cr3t", "bob", "t0k3n"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    };
    write(root_ / "host.json", config("https://alice:s3cr3t@a.example/"));
    const std::string shown = status();
    shows_nothing_secret(shown);
    EXPECT_NE(shown.find("F4           : https://[REDIGIDO]@a.example/\n"), std::string::npos);
    EXPECT_NE(shown.find("F5           : wss://s.example/ws?[REDIGIDO]\n"), std::string::npos);

    // A URL the parser refuses is echoed in the error, masked likewise.
    for (const char* bad : {"https://alice:s3cr3t@a.example:99999/?token=t0k3n",
                            "https://alice:s3/cr3t@a.example:x/", "https://bob@a.example:x/"}) {
        write(root_ / "host.json", config(bad));
        std::ostringstream out;
        auto r = print_status(root_ / "host.json", out, kNow);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("configuração inválida: invalid port number: ")) << r.error();
        shows_nothing_secret(r.error() + out.str());
    }
}

}  // namespace
