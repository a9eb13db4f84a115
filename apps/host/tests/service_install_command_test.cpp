// `service install` and `service uninstall` over a service manager in
// memory: the configuration is checked first, the registered command line
// carries the canonical configuration path, and the confirmations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "host_fixture.hpp"
#include "service/service_install_command.hpp"
#include "zel/platform/fakes/fake_service_manager.hpp"

namespace {

namespace fs = std::filesystem;
using kesto::host::install_service_command;
using kesto::host::uninstall_service_command;
using zel::platform::fakes::FakeServiceManager;

// Calls the install and uninstall commands in the test's own process, with a FakeServiceManager
// and a string stream in place of the real manager and console. Tests write a configuration under
// the temporary root, run a command, then compare its result, the printed text and the fake's
// `state`. That state works both ways: a test presets failures or an existing service in it and
// reads back what was registered.
class ServiceInstallCommand : public kesto::host::testing::TempDirTest {
  protected:
    void write_config(const fs::path& path) const {
        write(path, R"({"servers":{"agent_api":"https://a.example","auth_api":"https://b.example",)"
                    R"("signaling":"wss://s.example"},"trust":{"authz_root_public_key":)"
                    R"("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}})");
    }
    // The command runs inside this process, so the executable it registers is the test binary
    // itself.
    static std::string executable() { return fs::read_symlink("/proc/self/exe").string(); }
};

TEST_F(ServiceInstallCommand, RegistersTheExecutableWithTheCanonicalConfigurationPath) {
    write_config(root_ / "conf" / "host.json");
    fs::create_symlink(root_ / "conf", root_ / "link");
    const fs::path cwd = fs::current_path();
    fs::current_path(root_);
    FakeServiceManager scm;
    std::ostringstream out;
    // A relative path through a link names the same file.
    auto installed = install_service_command("link/./host.json", scm, out);
    // The working directory belongs to the whole process; it is restored before the first
    // assertion, which would return early and leave later tests in this test's folder.
    fs::current_path(cwd);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Link and dot are both resolved: link/./host.json is expected as conf/host.json under the
    // canonical root.
    const std::string canonical = fs::canonical(root_ / "conf" / "host.json").string();
    EXPECT_EQ(scm.state->config.arguments,
              (std::vector<std::string>{executable(), "service", "run", "--config", canonical}));
    EXPECT_EQ(scm.state->config.command_line, executable() + " service run --config " + canonical);
    EXPECT_EQ(out.str(),
              "Serviço KestoHost instalado (LocalSystem, início automático). Inicie após o pareamento: "
              "sc.exe start KestoHost\n");
}

TEST_F(ServiceInstallCommand, APathWithSpacesIsQuotedInTheCommandLine) {
    write_config(root_ / "my conf" / "host.json");
    FakeServiceManager scm;
    std::ostringstream out;
    ASSERT_TRUE(install_service_command(root_ / "my conf" / "host.json", scm, out).has_value());
    const std::string canonical = fs::canonical(root_ / "my conf" / "host.json").string();
    // Only the argument with a space gets quotes; the others stay bare, as in the test above.
    EXPECT_EQ(scm.state->config.command_line, executable() + " service run --config \"" + canonical + "\"");
}

TEST_F(ServiceInstallCommand, ABadConfigurationEndsBeforeTheManagerIsOpened) {
    write(root_ / "bad.json", R"({"servers":{}})");
    // One path has no file, the other holds valid JSON with no servers in it. Each gets a fresh
    // fake, so calls cannot carry over.
    for (const fs::path& path : {root_ / "missing.json", root_ / "bad.json"}) {
        FakeServiceManager scm;
        std::ostringstream out;
        auto installed = install_service_command(path, scm, out);
        ASSERT_FALSE(installed.has_value()) << path;
        EXPECT_FALSE(installed.error().empty());
        EXPECT_TRUE(scm.state->calls.empty()) << path;
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(ServiceInstallCommand, AManagerFailureIsTheCommandsErrorAndPrintsNothing) {
    write_config(root_ / "host.json");
    FakeServiceManager scm;
    // The configuration is valid here, so the command gets as far as opening the manager, and that
    // failure is what it returns.
    scm.state->failing.insert("open");
    std::ostringstream out;
    auto installed = install_service_command(root_ / "host.json", scm, out);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "SCM: IO error in winapi call");
    EXPECT_EQ(out.str(), "");
}

TEST_F(ServiceInstallCommand, UninstallConfirmsOnlyWhatItRemoved) {
    FakeServiceManager scm;
    std::ostringstream out;
    // A new fake holds no service, so the first removal fails and must print nothing.
    auto removed = uninstall_service_command(scm, out);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "SCM: IO error in winapi call");
    EXPECT_EQ(out.str(), "");
    // The same fake and stream serve the second call; the stream was still empty, so the
    // confirmation comes from this removal alone.
    scm.state->exists = true;
    ASSERT_TRUE(uninstall_service_command(scm, out).has_value());
    EXPECT_EQ(out.str(), "Serviço KestoHost removido.\n");
    EXPECT_FALSE(scm.state->exists);
}

}  // namespace
