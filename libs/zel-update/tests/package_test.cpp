#include "zel/update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "required_peers.hpp"
#include "small_disk.hpp"
#include "update_fixtures.hpp"

namespace zel::update {
namespace {

using testing::artifact_of;
using testing::bytes_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::uint32_t kNobody = 65534;

class Staging : public ::testing::Test {
  protected:
    TempDir tmp_;
    Updater updater_ = testing::make_updater(tmp_.path());
    std::vector<std::uint8_t> body_ = bytes_of("#!/bin/sh\necho new version\n");
    identity::ManifestArtifact artifact_ = artifact_of(body_);
    PackageFiles files_ = package_file_names(updater_, artifact_.sha256);
};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PackageNames, DigestInLowerCaseHex) {
    TempDir tmp;
    auto updater = testing::make_updater(tmp.path());
    identity::Bytes32 digest;
    std::iota(digest.begin(), digest.end(), std::uint8_t{0});
    const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(hex_lower_32(digest), hex);
    auto names = package_file_names(updater, digest);
    EXPECT_EQ(names.part, tmp.path() / "data/update/staging" / (hex + ".part"));
    EXPECT_EQ(names.pkg, tmp.path() / "data/update/staging" / (hex + ".pkg"));
    digest.fill(171);
    std::string ab;
    for (int k = 0; k < 32; ++k)
        ab += "ab";
    EXPECT_EQ(hex_lower_32(digest), ab);
}

TEST(VerifyPackage, SizeThenDigest) {
    TempDir tmp;
    const auto body = bytes_of("package body of some length");
    const auto artifact = artifact_of(body);
    struct Case {
        const char* name;
        std::string content;
        const char* error;
    };
    std::string changed(body.begin(), body.end());
    changed[3] ^= 1;
    const std::string good(body.begin(), body.end());
    const Case cases[] = {
        {"exact", good, nullptr},
        {"one byte changed", changed, "pacote recusado: SHA-256 diferente do manifesto"},
        {"one byte short", good.substr(1), "pacote recusado: tamanho diferente do manifesto"},
        {"one byte long", good + "x", "pacote recusado: tamanho diferente do manifesto"},
        {"empty", "", "pacote recusado: tamanho diferente do manifesto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(tmp.path() / "p", c.content);
        auto r = verify_package(tmp.path() / "p", artifact);
        auto m = check_package_bytes(bytes_of(c.content), artifact);
        if (!c.error) {
            EXPECT_TRUE(r);
            EXPECT_TRUE(m);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(to_text(r.error()), c.error);
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), r.error());
        }
    }
    auto missing = verify_package(tmp.path() / "none", artifact);
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_text(missing.error()), "E/S: No such file or directory (os error 2)");
}

TEST_F(Staging, StagesAVerifiedExecutablePackage) {
    auto pkg = stage_package(updater_, artifact_, body_);
    ASSERT_TRUE(pkg) << to_text(pkg.error());
    EXPECT_EQ(*pkg, files_.pkg);
    EXPECT_EQ(read_text(files_.pkg), std::string(body_.begin(), body_.end()));
    EXPECT_FALSE(std::filesystem::exists(files_.part));
    EXPECT_EQ(mode_of(files_.pkg), 0755u);
    EXPECT_EQ(mode_of(staging_dir(updater_)), 0700u);
    EXPECT_EQ(mode_of(updater_.update_dir()), 0700u);

    // Reused as it stands on the next check.
    auto again = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, files_.pkg);
}

TEST_F(Staging, BadBodyWritesNothing) {
    auto longer = body_;
    longer.push_back('x');
    auto changed = body_;
    changed[0] ^= 1;
    for (const auto& [body, text] :
         {std::pair(longer, "pacote recusado: tamanho diferente do manifesto"),
          std::pair(changed, "pacote recusado: SHA-256 diferente do manifesto")}) {
        auto r = stage_package(updater_, artifact_, body);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_text(r.error()), text);
        EXPECT_FALSE(std::filesystem::exists(files_.part));
        EXPECT_FALSE(std::filesystem::exists(files_.pkg));
    }
}

TEST_F(Staging, LeftoverPackagesThatMustNotBeReused) {
    ASSERT_TRUE(stage_package(updater_, artifact_, body_));

    // Damaged on disk: not reused, kept until a good download replaces it.
    write_text(files_.pkg, "damaged");
    auto damaged = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    ASSERT_TRUE(stage_package(updater_, artifact_, body_));
    EXPECT_EQ(read_text(files_.pkg), std::string(body_.begin(), body_.end()));

    // Writable by others, or a link to elsewhere: removed and fetched again.
    ASSERT_EQ(::chmod(files_.pkg.c_str(), 0777), 0);
    auto writable = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(writable);
    EXPECT_FALSE(*writable);
    EXPECT_FALSE(std::filesystem::exists(files_.pkg));

    write_text(tmp_.path() / "elsewhere", std::string(body_.begin(), body_.end()));
    std::filesystem::create_symlink(tmp_.path() / "elsewhere", files_.pkg);
    auto link = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(link);
    EXPECT_FALSE(*link);
    EXPECT_FALSE(std::filesystem::is_symlink(files_.pkg));
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "elsewhere"));
}

// Ownership needs a second account: root hands the files to "nobody".
TEST_F(Staging, PlantedByAnotherAccountIsRefused) {
    if (!zel::test::require_conditions(
            {zel::test::unmet_root("to give files to another account")})) {
        return;
    }
    ASSERT_TRUE(stage_package(updater_, artifact_, body_));
    ASSERT_EQ(::chown(files_.pkg.c_str(), kNobody, kNobody), 0);
    auto planted = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(planted);
    EXPECT_FALSE(*planted);
    EXPECT_FALSE(std::filesystem::exists(files_.pkg));

    // A staging folder of another account is replaced, its content gone.
    ASSERT_TRUE(stage_package(updater_, artifact_, body_));
    ASSERT_EQ(::chown(staging_dir(updater_).c_str(), kNobody, kNobody), 0);
    auto recreated = find_reusable_package(updater_, artifact_);
    ASSERT_TRUE(recreated) << to_text(recreated.error());
    EXPECT_FALSE(*recreated);
    struct stat st {};
    ASSERT_EQ(::stat(staging_dir(updater_).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(staging_dir(updater_)));

    // The update folder holds the state: refused, never replaced.
    ASSERT_EQ(::chown(updater_.update_dir().c_str(), kNobody, kNobody), 0);
    auto refused = stage_package(updater_, artifact_, body_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdateErrorKind::Io);
    EXPECT_FALSE(std::filesystem::exists(files_.pkg));
}

// A disk that fills while the package is written: the error, and every
// byte of the partial file given back, so the service's own small files
// still fit afterwards.
TEST(StagingOnAFullDisk, AFailedWriteRemovesThePartialFile) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "data");
    constexpr std::uint64_t kDisk = 1 << 20;
    auto report = testing::on_small_disk(tmp.path() / "data", kDisk, [&] {
        auto updater = testing::make_updater(tmp.path());
        std::vector<std::uint8_t> body(3 << 20, 'k');
        const auto artifact = artifact_of(body);
        const auto files = package_file_names(updater, artifact.sha256);
        if (!ensure_staging_dir(updater)) return std::string("no staging folder");
        const std::uint64_t before = testing::free_bytes(files.part.parent_path());
        auto staged = stage_package(updater, artifact, body);
        const std::uint64_t after = testing::free_bytes(files.part.parent_path());
        return fmt::format("{}|part {}|pkg {}|given back {}",
                           staged ? "staged" : to_text(staged.error()), testing::present_at(files.part),
                           testing::present_at(files.pkg), after >= before);
    });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, "E/S: No space left on device (os error 28)|part false|pkg false|given back true");
}

TEST_F(Staging, ForeignUpdateFolderWithoutRoot) {
    // The same refusal seen from an updater of another account.
    ASSERT_TRUE(stage_package(updater_, artifact_, body_));
    auto other = testing::make_updater(tmp_.path(), current_account() + 1);
    auto r = find_reusable_package(other, artifact_);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "E/S: " + other.update_dir().string() +
                                      ": pasta de outro usuário ou gravável por outros");
    EXPECT_TRUE(std::filesystem::exists(files_.pkg));
}

}  // namespace
}  // namespace zel::update
