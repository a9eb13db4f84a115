#include "store/records.hpp"

#include "host_fixture.hpp"
#include "identity.hpp"
#include "store/secret_store.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace {

using namespace kesto::host;
using zel::proto::DeviceRecord;
using zel::proto::EpochMarks;

class RecordsTest : public kesto::host::testing::TempDirTest {
protected:
    std::filesystem::path data() const { return root_ / "data"; }
};

TEST_F(RecordsTest, DeviceRecordRoundTripAndItsFaults) {
    EXPECT_FALSE(*load_device_record(data()));  // not paired; nothing created
    EXPECT_FALSE(std::filesystem::exists(data()));

    const DeviceRecord record{"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
                              std::string(43, 'A'), "Loja Central"};
    ASSERT_TRUE(save_device_record(record, data()));
    EXPECT_EQ(**load_device_record(data()), record);
    EXPECT_FALSE(std::filesystem::exists(data() / "device.json.tmp"));

    write(data() / "device.json", "{");
    EXPECT_EQ(load_device_record(data()).error(),
              "device.json inválido: EOF while parsing an object at line 1 column 1");

    std::filesystem::remove(data() / "device.json");
    std::filesystem::create_directories(data() / "device.json");
    EXPECT_EQ(load_device_record(data()).error(), "device.json: Is a directory (os error 21)");
}

TEST_F(RecordsTest, BadIdentifiersLoadAndFailOnlyWhenDecoded) {
    DeviceRecord record{"not-base64url!", "EBESExQVFhcYGRobHB0eHw", "k", std::nullopt};
    ASSERT_TRUE(save_device_record(record, data()));
    auto loaded = load_device_record(data());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(device_record_ids(**loaded).error(), "device.json: identificador inválido");
    record.device_id = "AAECAwQFBgcICQoLDA0ODw";
    auto ids = device_record_ids(record);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->device_id[15], 15);
    EXPECT_EQ(ids->tenant_id[0], 16);
}

TEST_F(RecordsTest, MarksNeverDecrease) {
    auto store = load_marks(data());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->current_marks(), (EpochMarks{0, 0}));

    ASSERT_TRUE((*store)->save_marks({5, 7}));
    ASSERT_TRUE((*store)->save_marks({3, 9}));  // one lower, one higher
    EXPECT_EQ((*store)->current_marks(), (EpochMarks{5, 9}));
    EXPECT_EQ(read(data() / "marks.json"), R"({"device_epoch":5,"tenant_epoch":9})");
    ASSERT_TRUE((*store)->save_marks({0, 0}));  // rewritten with the held values
    EXPECT_EQ(read(data() / "marks.json"), R"({"device_epoch":5,"tenant_epoch":9})");
    EXPECT_EQ((*load_marks(data()))->current_marks(), (EpochMarks{5, 9}));
}

TEST_F(RecordsTest, FailedMarksWriteChangesNothing) {
    auto store = *load_marks(data());
    ASSERT_TRUE(store->save_marks({1, 1}));
    // A folder in the temporary file's place makes the write fail.
    std::filesystem::create_directories(data() / "marks.json.tmp");
    auto r = store->save_marks({4, 4});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("marks.json.tmp: Is a directory (os error 21)")) << r.error();
    EXPECT_EQ(store->current_marks(), (EpochMarks{1, 1}));
    EXPECT_EQ(read(data() / "marks.json"), R"({"device_epoch":1,"tenant_epoch":1})");
}

TEST_F(RecordsTest, DamagedMarksNameTheFile) {
    write(data() / "marks.json", "[1,2]");
    EXPECT_EQ(load_marks(data()).error(),
              "marks.json: invalid type: sequence, expected struct EpochMarks at line 1 column 0");
}

TEST_F(RecordsTest, KeyListCacheKeepsExactBytesAndTreatsFailuresAsAbsent) {
    const KeyListCache cache(data());
    EXPECT_FALSE(cache.read_key_list_cache());
    const std::vector<std::uint8_t> bytes = {0xd2, 0x84, 0x00, 0xff};
    cache.write_key_list_cache(bytes);
    EXPECT_EQ(cache.read_key_list_cache(), bytes);
    // A folder in the file's place fails the read for every user, root too
    // (a mode of 0 would not stop root).
    std::filesystem::remove(data() / "authz-keys.cose");
    std::filesystem::create_directories(data() / "authz-keys.cose");
    EXPECT_FALSE(cache.read_key_list_cache());
}

// The identity joins device.json with the protected key and checks one
// against the other.
class IdentityTest : public RecordsTest {
protected:
    DpapiSecretStore secrets() const {
        return DpapiSecretStore(data(),
                                zel::platform::DataProtection(root_ / "account" / "protection.key"));
    }
    DeviceRecord record_for(const std::array<std::uint8_t, 32>& seed) const {
        const auto key = zel::crypto::Ed25519SigningKey::from_seed(seed);
        return {"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
                zel::proto::encode_base64url(zel::identity::kid_of_public_key(key.public_key())),
                std::nullopt};
    }
    std::array<std::uint8_t, 32> seed_{1, 2, 3};
};

TEST_F(IdentityTest, LoadsAndChecksTheKeyAgainstTheRecord) {
    EXPECT_EQ(load_device_identity(data(), secrets()).error(),
              "este computador não está pareado (kesto-host pair)");
    ASSERT_TRUE(secrets().put("device.key", seed_));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(),
              "este computador não está pareado (kesto-host pair)");

    ASSERT_TRUE(save_device_record(record_for(seed_), data()));
    auto identity = load_device_identity(data(), secrets());
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ((*identity)->device_id[1], 1);
    EXPECT_EQ(zel::agent_core::debug_form(**identity),
              "DeviceIdentity { device_id: \"AAECAwQFBgcICQoLDA0ODw\" }");

    // Another pairing's record next to this key; a bad id is not even decoded.
    auto foreign = record_for({9});
    foreign.device_id = "bad";
    ASSERT_TRUE(save_device_record(foreign, data()));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(),
              "a chave guardada não corresponde ao dispositivo pareado");

    // Padding or another letter case is another kid.
    auto padded = record_for(seed_);
    padded.kid += "=";
    ASSERT_TRUE(save_device_record(padded, data()));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(),
              "a chave guardada não corresponde ao dispositivo pareado");

    ASSERT_TRUE(secrets().remove("device.key"));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(),
              "chave do dispositivo ausente (pareie de novo)");
}

TEST_F(IdentityTest, BadIdentifiersAndWrongLengthKeysPassTheirTextsOn) {
    auto record = record_for(seed_);
    record.tenant_id = "short";
    ASSERT_TRUE(save_device_record(record, data()));
    ASSERT_TRUE(secrets().put("device.key", seed_));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(), "device.json: identificador inválido");
    ASSERT_TRUE(secrets().put("device.key", std::vector<std::uint8_t>(31, 1)));
    EXPECT_EQ(load_device_identity(data(), secrets()).error(), "device.key: segredo corrompido");
}

}  // namespace
