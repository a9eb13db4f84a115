#include "store/secret_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "store/data_file.hpp"

namespace {

namespace fs = std::filesystem;
using kesto::host::DpapiSecretStore;
using kesto::host::is_valid_secret_name;
using kesto::host::load_secret_key32;
using zel::platform::DataProtection;

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kesto-ss-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    DpapiSecretStore store(const std::string& account = "me") const {
        return DpapiSecretStore(root_ / "data", DataProtection(root_ / account / "protection.key"));
    }
    std::vector<std::uint8_t> file(const std::string& name) const {
        return **kesto::host::read_whole_file(root_ / "data" / name, 1 << 20);
    }
    fs::path root_;
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
    return v;
}

TEST(SecretName, FollowsTheFileNameRule) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"device.key", true},       {"a", true},       {"-x", true},       {"a..b", true},
        {std::string(64, 'a'), true}, {"", false},     {std::string(65, 'a'), false},
        {".hidden", false},         {"Device", false}, {"a/b", false},     {"a\\b", false},
        {"a b", false},             {"chave\xc3\xa7", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_secret_name(c.name), c.ok) << c.name;
}

TEST_F(SecretStoreTest, BadNamesTouchNothing) {
    const auto s = store();
    EXPECT_EQ(s.put("../x", bytes(32)).error(), "nome de segredo inválido");
    EXPECT_EQ(s.get("").error(), "nome de segredo inválido");
    EXPECT_EQ(s.remove(".x").error(), "nome de segredo inválido");
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SecretStoreTest, PutGetRemoveRoundTripWithProtectedBytesOnDisk) {
    const auto s = store();
    EXPECT_EQ(s.name(), "DPAPI (Windows)");
    auto missing = s.get("device.key");  // the data folder does not exist yet
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(s.put("device.key", bytes(32)));
    ASSERT_TRUE(s.put("device.key", bytes(32, 9)));  // replaces
    EXPECT_FALSE(fs::exists(root_ / "data" / "device.key.tmp"));
    EXPECT_NE(file("device.key"), bytes(32, 9));

    auto got = s.get("device.key");
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(std::ranges::equal((*got)->span(), bytes(32, 9)));

    auto key = load_secret_key32(s, "device.key");
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE(std::ranges::equal((*key)->span(), bytes(32, 9)));

    ASSERT_TRUE(s.remove("device.key"));
    ASSERT_TRUE(s.remove("device.key"));
    EXPECT_FALSE(*s.get("device.key"));
    EXPECT_FALSE(*load_secret_key32(s, "device.key"));
}

TEST_F(SecretStoreTest, StaleTemporaryFileDoesNotDisturbPut) {
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / "device.key.tmp") << "left over";
    const auto s = store();
    ASSERT_TRUE(s.put("device.key", bytes(32)));
    EXPECT_FALSE(fs::exists(root_ / "data" / "device.key.tmp"));
    EXPECT_TRUE(*s.get("device.key"));
}

TEST_F(SecretStoreTest, PlainOrForeignFilesDoNotOpen) {
    const auto s = store();
    ASSERT_TRUE(s.put("other", bytes(8)));  // makes this account's key
    fs::create_directories(root_ / "data");
    {
        const auto plain = bytes(32);
        std::ofstream(root_ / "data" / "device.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), 32);
    }
    auto r = s.get("device.key");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("DPAPI (abrir): ")) << r.error();

    ASSERT_TRUE(store("someone-else").put("device.key", bytes(32)));
    r = s.get("device.key");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("DPAPI (abrir): ")) << r.error();
}

TEST_F(SecretStoreTest, WrongLengthKeyIsCorruptAndStays) {
    const auto s = store();
    for (std::size_t n : {31u, 33u}) {
        ASSERT_TRUE(s.put("device.key", bytes(n)));
        const auto before = file("device.key");
        auto r = load_secret_key32(s, "device.key");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "device.key: segredo corrompido");
        EXPECT_EQ(file("device.key"), before);
    }
}

TEST_F(SecretStoreTest, UnreadableFileIsAReadError) {
    fs::create_directories(root_ / "data" / "device.key");  // a folder where the file should be
    auto r = store().get("device.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ler device.key: Is a directory (os error 21)");
}

}  // namespace
