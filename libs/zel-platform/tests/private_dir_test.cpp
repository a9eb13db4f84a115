// The data folder's missing steps made where another account may race the
// service: a root-owned sticky folder above them. The race is made certain
// by a hook in front of mkdir and mkdirat (this executable's own, in front
// of the C library's): the other account makes the step first, as the
// service is about to.

#include "zel/platform/private_dir.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "required_peers.hpp"

namespace {

std::function<void(const char* name)> g_before_mkdir;

void before_mkdir(const char* path) {
    if (g_before_mkdir) {
        auto hook = std::move(g_before_mkdir);
        g_before_mkdir = {};
        hook(path);
    }
}

}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    using Fn = int (*)(const char*, mode_t);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkdir"));
    before_mkdir(path);
    return real(path, mode);
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
    using Fn = int (*)(int, const char*, mode_t);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkdirat"));
    before_mkdir(path);
    return real(dir, path, mode);
}

namespace zel::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 4242;

// `work` run as the other account, in a child of its own.
void as_other(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(2);
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zel-private-dir-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        fs::permissions(root_, fs::perms(0755));
    }
    void TearDown() override {
        g_before_mkdir = {};
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

// Missing steps are made owner-only whatever the umask; steps that exist are
// left as they are.
TEST_F(PrivateDirs, MissingStepsAreOwnerOnly) {
    fs::create_directories(root_ / "there");
    fs::permissions(root_ / "there", fs::perms(0751));
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const fs::path dir = root_ / "there" / ("u" + std::to_string(mask)) / "b" / "c";
        EXPECT_FALSE(create_private_directories(dir));
        ::umask(before);
        for (fs::path p = dir; p != root_ / "there"; p = p.parent_path())
            EXPECT_EQ(mode_of(p), 0700u) << p;
        EXPECT_EQ(mode_of(root_ / "there"), 0751u);
        EXPECT_FALSE(create_private_directories(dir));
    }
}

// A step that another account makes first, as the service is about to:
// its own folder holding a link named like the next step to a root file, or
// a link to a root folder. The service goes into neither, changes no mode
// outside the data folder, makes nothing there, and says so.
TEST_F(PrivateDirs, AStepMadeByAnotherAccountInTheRaceIsNotGoneInto) {
    if (!zel::test::require_conditions({zel::test::unmet_root("to act as another account")}))
        return;
    const fs::path sticky = root_ / "sticky";
    fs::create_directories(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const fs::path target = root_ / "target";  // outside the data folder
    { std::ofstream(target) << "root's"; }
    fs::permissions(target, fs::perms(0644));
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));

    enum class Plant { FolderWithALinkToAFile, LinkToAFolder };
    for (const Plant plant : {Plant::FolderWithALinkToAFile, Plant::LinkToAFolder}) {
        SCOPED_TRACE(static_cast<int>(plant));
        std::error_code ignored;
        fs::remove_all(sticky / "a", ignored);
        const fs::path data = sticky / "a" / "b";
        g_before_mkdir = [&](const char*) {
            as_other([&] {
                if (plant == Plant::FolderWithALinkToAFile) {
                    if (::mkdir((sticky / "a").c_str(), 0755) != 0 ||
                        ::symlink(target.c_str(), (sticky / "a" / "b").c_str()) != 0)
                        ::_exit(3);
                } else if (::symlink(outside.c_str(), (sticky / "a").c_str()) != 0) {
                    ::_exit(3);
                }
            });
        };
        const auto ec = create_private_directories(data);
        EXPECT_TRUE(ec);
        EXPECT_FALSE(g_before_mkdir);  // the race was run
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_EQ(mode_of(outside), 0755u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "b")));
        if (plant == Plant::FolderWithALinkToAFile) {
            EXPECT_EQ(mode_of(sticky / "a"), 0755u);
        }
    }
}

}  // namespace
}  // namespace zel::platform
