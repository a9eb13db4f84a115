/*
 * Checks how named secrets are kept as sealed files, mostly against a real directory tree under
 * the system's temporary folder. The fixture hands out stores that share one data folder but take
 * their protection key from a per-account path, so a test can write as one account and read as
 * another. Values go in through `put` and come back through `get` or `load_secret_key32`, while
 * raw reads and `lstat` look at what landed on disk. The later tests prepare hostile or odd files
 * first and then expect either an exact error text or a clean replacement, for the device record
 * and marks loaders as well.
 */
#include "store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store/data_dir_lock.hpp"
#include "store/data_file.hpp"
#include "store/records.hpp"

namespace {

namespace fs = std::filesystem;
using kesto::host::DpapiSecretStore;
using kesto::host::is_valid_secret_name;
using kesto::host::load_secret_key32;
using zel::platform::DataProtection;

class SecretStoreTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart; the removal clears what an earlier
    // process with the same id may have left.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kesto-ss-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Only the key's path depends on `account`: `store("a")` and `store("b")` read and write the
    // same `data` files under different keys.
    DpapiSecretStore store(const std::string& account = "me") const {
        return DpapiSecretStore(root_ / "data", DataProtection(root_ / account / "protection.key"));
    }
    // Returns the stored bytes as they are, still sealed. Both result layers are dereferenced
    // unchecked, so the file must exist and fit the 1 MiB limit.
    std::vector<std::uint8_t> file(const std::string& name) const {
        return **kesto::host::read_whole_file(root_ / "data" / name, 1 << 20);
    }
    fs::path root_;
};

// Counts up from `seed`, wrapping at 256: `bytes(32)` is 1 to 32 and `bytes(32, 9)` is 9 to 40, so
// two values of equal length can be told apart.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
    return v;
}

TEST(SecretName, FollowsTheFileNameRule) {
    // The length limit is pinned from both sides, 64 accepted and 65 refused. A dot is refused
    // only in the cases where it leads; `a..b` passes.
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
    // The name is checked before the folder is created, so even a refused `put` leaves no trace.
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SecretStoreTest, PutGetRemoveRoundTripWithProtectedBytesOnDisk) {
    const auto s = store();
    EXPECT_EQ(s.name(), "arquivo selado sob chave mestra da conta (Linux)");
    auto missing = s.get("device.key");  // the data folder does not exist yet
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(s.put("device.key", bytes(32)));
    ASSERT_TRUE(s.put("device.key", bytes(32, 9)));  // replaces
    EXPECT_FALSE(fs::exists(root_ / "data" / "device.key.tmp"));
    // The file must not hold the plain value, otherwise the round trip below would pass without
    // any sealing.
    EXPECT_NE(file("device.key"), bytes(32, 9));

    auto got = s.get("device.key");
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(std::ranges::equal((*got)->span(), bytes(32, 9)));

    auto key = load_secret_key32(s, "device.key");
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE(std::ranges::equal((*key)->span(), bytes(32, 9)));

    ASSERT_TRUE(s.remove("device.key"));
    // Removing an absent secret also succeeds.
    ASSERT_TRUE(s.remove("device.key"));
    // The `*` opens the outer result, so what is tested is the inner optional: absence is a
    // success without a value, not an error.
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
        // The unnamed stream is closed at the end of the statement, so the bytes are on disk
        // before `get` reads them.
        std::ofstream(root_ / "data" / "device.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), 32);
    }
    auto r = s.get("device.key");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("DPAPI (abrir): ")) << r.error();

    // Replaces the same `device.key`, now sealed under the other account's key, which `s` does not
    // hold.
    ASSERT_TRUE(store("someone-else").put("device.key", bytes(32)));
    r = s.get("device.key");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("DPAPI (abrir): ")) << r.error();
}

TEST_F(SecretStoreTest, WrongLengthKeyIsCorruptAndStays) {
    const auto s = store();
    // One byte either side of 32. `put` takes both lengths; the length is enforced only when the
    // secret is loaded as a key.
    for (std::size_t n : {31u, 33u}) {
        ASSERT_TRUE(s.put("device.key", bytes(n)));
        const auto before = file("device.key");
        auto r = load_secret_key32(s, "device.key");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "device.key: segredo corrompido");
        // A corrupt secret is reported but neither deleted nor rewritten.
        EXPECT_EQ(file("device.key"), before);
    }
}

TEST_F(SecretStoreTest, UnreadableFileIsAReadError) {
    fs::create_directories(root_ / "data" / "device.key");  // a folder where the file should be
    auto r = store().get("device.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ler device.key: Is a directory (os error 21)");
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // `lstat` does not follow links, so a symlink left in place of the file shows up as one
    // instead of as its target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST_F(SecretStoreTest, PlantedTemporaryFileHasNoEffect) {
    const auto s = store();
    const auto data = root_ / "data";
    const auto victim = root_ / "victim";
    for (const bool as_symlink : {true, false}) {
        SCOPED_TRACE(as_symlink ? "symlink" : "0666 file");
        // Drops the first pass's results; a symlink is removed itself, without touching `victim`.
        fs::remove_all(data);
        fs::create_directories(data);
        std::ofstream(victim) << "keep";
        for (const char* tmp : {"device.key.tmp", "device.json.tmp"}) {
            if (as_symlink) {
                fs::create_symlink(victim, data / tmp);
            } else {
                // The umask can narrow the mode at creation, so the 0666 is set explicitly
                // afterwards.
                std::ofstream(data / tmp) << "planted";
                ::chmod((data / tmp).c_str(), 0666);
            }
        }
        ASSERT_TRUE(s.put("device.key", bytes(32)));
        ASSERT_TRUE(kesto::host::save_device_record({"a", "b", "c", std::nullopt}, data));
        for (const char* name : {"device.key", "device.json"}) {
            EXPECT_TRUE(S_ISREG(mode_of(data / name))) << name;
            // The mask drops the file type and keeps the permission, set-id and sticky bits.
            // Writing into the planted file would have kept its 0666.
            EXPECT_EQ(mode_of(data / name) & 07777, 0600u) << name;
        }
        std::ifstream in(victim);
        // In the symlink pass, a write that followed the link would have replaced this text.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        EXPECT_TRUE(std::ranges::equal((*s.get("device.key"))->span(), bytes(32)));
    }
}

TEST_F(SecretStoreTest, CreatedFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    // With no umask, a file created with a loose mode keeps it and fails the checks. The umask
    // belongs to the whole process, so outcomes are stored in booleans and asserted only after it
    // is restored: a failing `ASSERT_TRUE` returns at once and would leave it at 0.
    const mode_t saved = ::umask(0);
    const auto data = root_ / "p" / "data";
    const DpapiSecretStore s(data, DataProtection(root_ / "acct" / "kesto" / "protection.key"));
    const bool put = s.put("device.key", bytes(32)).has_value();
    const bool saved_record =
        kesto::host::save_device_record({"a", "b", "c", std::nullopt}, data).has_value();
    const bool locked = kesto::host::DataDirLock::acquire(root_ / "q" / "data").has_value();
    ::umask(saved);
    ASSERT_TRUE(put && saved_record && locked);
    // Intermediate folders count too: `p`, `q` and `acct` are created on the way to the deeper
    // paths and must be 0700 as well.
    for (const auto& dir : {root_ / "p", data, root_ / "acct", root_ / "acct" / "kesto",
                            root_ / "q", root_ / "q" / "data"}) {
        EXPECT_EQ(mode_of(dir) & 07777, 0700u) << dir;
    }
    for (const auto& file :
         {data / "device.key", data / "device.json", root_ / "acct" / "kesto" / "protection.key"}) {
        EXPECT_EQ(mode_of(file) & 07777, 0600u) << file;
    }
}

TEST_F(SecretStoreTest, HugeOrSpecialFilesAreRefusedAtOnce) {
    const auto data = root_ / "data";
    fs::create_directories(data);
    {
        // Sparse: a gibibyte on paper, nothing on the disk.
        std::ofstream(data / "device.key");
        // 2^30 bytes is 16384 times the 65536 limit named in the error.
        fs::resize_file(data / "device.key", std::uintmax_t{1} << 30);
    }
    auto huge = store().get("device.key");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "ler device.key: arquivo acima do limite de 65536 bytes");

    // A FIFO would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((data / "device.json").c_str(), 0600), 0);
    EXPECT_EQ(kesto::host::load_device_record(data).error(),
              "device.json: não é um arquivo regular");
    // Reading `/dev/zero` never reaches an end, so the refusal has to come from the file's type
    // and not from reading it through.
    ASSERT_EQ(::symlink("/dev/zero", (data / "marks.json").c_str()), 0);
    EXPECT_EQ(kesto::host::load_marks(data).error(), "marks.json: não é um arquivo regular");
}

}  // namespace
