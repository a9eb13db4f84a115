// Installation and removal through the systemd backend, against a stand-in
// for systemd's manager served on a private message bus: the unit file
// byte for byte, the D-Bus calls in order, and the errors they give.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fake_systemd.hpp"
#include "required_peers.hpp"
#include "zel/platform/service_manager.hpp"
#include "zel/winsvc/service_install.hpp"

namespace zel::winsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Time moves only when the code under test sleeps, so a 30 second wait ends at once. It starts at
// zero, which makes t the exact sum of the pauses asked for.
class FakeWaitClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() override { return t; }
    void sleep(std::chrono::milliseconds pause) override { t += pause; }
    std::chrono::steady_clock::time_point t{};
};

const std::vector<std::string> kArgs = {"service", "run", "--config", "/etc/kesto/host.json"};
// The space in the path makes the ExecStart line need quotes; none of the words in kArgs do.
constexpr const char* kExe = "/opt/kesto host/kesto-host";

// The whole file as a full install leaves it, after the description and failure settings are in.
// StartLimitIntervalSec=0 turns off systemd's start rate limit, so repeated failures do not end
// the restarts.
constexpr const char* kUnitText =
    "# Written by `kesto-host service install`; `service uninstall` removes it.\n"
    "[Unit]\n"
    "Description=Agente KESTO: acesso remoto autorizado e com consentimento a este computador.\n"
    "Wants=network-online.target\n"
    "After=network-online.target systemd-logind.service\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/kesto host/kesto-host\" service run --config /etc/kesto/host.json\n"
    "KillMode=mixed\n"
    "Restart=on-failure\n"
    "RestartSec=5000ms\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Runs the real backend against a fake manager on a bus of the test's own, so neither the
// machine's systemd nor its unit folder is touched. The bus must be up before the fake can serve
// on it, and the fake and the backend share units_.
class SystemdManager : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zel::test::require_peers({zel::test::missing_program("dbus-daemon")})) return;
        std::string tmpl = (fs::temp_directory_path() / "units-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        units_ = tmpl;
        bus_ = std::make_unique<testing::PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
        systemd_ = std::make_unique<testing::FakeSystemd>(bus_->address(), units_);
        ASSERT_TRUE(systemd_->serving());
        manager_ = platform::systemd_service_manager({.unit_dir = units_, .bus_address = bus_->address()});
    }
    void TearDown() override {
        // The fake goes before the bus it is connected to. After a SetUp that returned early both
        // pointers are null and units_ is empty, which the check below allows for.
        systemd_.reset();
        bus_.reset();
        if (!units_.empty()) fs::remove_all(units_);
    }
    // A missing unit reads as an empty string, so comparing with kUnitText also proves that the
    // file exists.
    std::string unit_file() const {
        std::ifstream in(units_ / "KestoHost.service", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::expected<void, std::string> install() { return install_service(*manager_, kExe, kArgs); }

    fs::path units_;
    std::unique_ptr<testing::PrivateBus> bus_;
    std::unique_ptr<testing::FakeSystemd> systemd_;
    std::unique_ptr<platform::ServiceManager> manager_;
};

TEST_F(SystemdManager, InstallWritesTheUnitReloadsAndEnablesIt) {
    auto installed = install();
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(unit_file(), kUnitText);
    // Only this one bit is checked: other accounts must be able to read the unit.
    EXPECT_EQ(fs::status(units_ / "KestoHost.service").permissions() & fs::perms::others_read, fs::perms::others_read);
    // The first Reload follows the creation of the unit. The last three follow the description,
    // the failure actions and the failure flag, each of which rewrites the file and has systemd
    // read it again. The digits after the unit name are the call's runtime and force arguments.
    EXPECT_EQ(systemd_->calls(), (Calls{"Reload", "EnableUnitFiles KestoHost.service 0 1",
                                        "LoadUnit KestoHost.service", "Reload", "Reload", "Reload"}));
    // systemd read the finished unit at the last reload.
    ASSERT_FALSE(systemd_->reloaded_texts().empty());
    EXPECT_EQ(systemd_->reloaded_texts().back(), kUnitText);
    EXPECT_FALSE(fs::exists(units_ / ".KestoHost.service.tmp"));

    // Again: the unit is opened and rewritten the same, and still not started.
    auto again = install();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(unit_file(), kUnitText);
    const auto calls = systemd_->calls();
    // The first install made six calls, so the second one's begin at index 6. This time the
    // existing unit is opened first, and LoadUnit moves ahead of the enabling.
    EXPECT_EQ(Calls(calls.begin() + 6, calls.end()),
              (Calls{"LoadUnit KestoHost.service", "Reload", "EnableUnitFiles KestoHost.service 0 1", "Reload",
                     "Reload", "Reload"}));
    for (const auto& call : calls) EXPECT_EQ(call.find("StartUnit"), std::string::npos);
}

TEST_F(SystemdManager, EachFailingCallGivesItsStepsText) {
    // nth counts calls of that one method within an install. The first Reload belongs to creation,
    // the second to the description, the third to the failure actions and the fourth to the
    // failure flag, so the text's prefix shows which step failed.
    const struct {
        const char* method;
        int nth;
        const char* text;
    } cases[] = {
        {"Reload", 1, "SCM: IO error in winapi call"},
        {"EnableUnitFiles", 1, "SCM: IO error in winapi call"},
        {"LoadUnit", 1, "SCM: IO error in winapi call"},
        {"Reload", 2, "SCM (descrição): IO error in winapi call"},
        {"Reload", 3, "SCM (ações de falha): IO error in winapi call"},
        {"Reload", 4, "SCM (falha sem queda): IO error in winapi call"},
    };
    for (const auto& c : cases) {
        // With a unit already there, install would open it rather than create it, and the calls
        // would come in another order. Removing a file that does not exist is no error, so the
        // first round passes too.
        fs::remove(units_ / "KestoHost.service");
        systemd_.reset();  // the bus name is free again before the next one asks for it
        // A new fake starts its call counts afresh, so nth is counted from this install. manager_
        // stays the same throughout and finds each new fake at the same bus address.
        systemd_ = std::make_unique<testing::FakeSystemd>(bus_->address(), units_);
        ASSERT_TRUE(systemd_->serving());
        systemd_->fail(c.method, c.nth);
        auto installed = install();
        ASSERT_FALSE(installed.has_value()) << c.method << " " << c.nth;
        EXPECT_EQ(installed.error(), c.text) << c.method << " " << c.nth;
    }
    // A failure after creation leaves the unit in place; installing again completes it.
    systemd_.reset();
    systemd_ = std::make_unique<testing::FakeSystemd>(bus_->address(), units_);
    // The last case failed at the fourth Reload and left its unit behind, so this install takes
    // the path for an existing unit.
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(unit_file(), kUnitText);
}

// No bus, or a bus that systemd's manager is not on: installation and
// removal say that the service manager cannot be reached, and what it takes;
// nothing is written. Without the right to write units: the wrapper's text.
TEST_F(SystemdManager, WithoutTheBusOrTheRightToWriteUnitsTheManagerDoesNotOpen) {
    const std::string unreachable =
        "SCM: gerenciador de serviços (systemd) inacessível: é preciso um sistema iniciado pelo "
        "systemd (PID 1), com o barramento do sistema (D-Bus)";
    testing::PrivateBus no_systemd;
    ASSERT_FALSE(no_systemd.address().empty()) << "dbus-daemon did not start";
    // The first address names a socket that does not exist; the second is a live bus on which
    // nobody owns systemd's name. Both must give the same text.
    for (const std::string& address :
         {"unix:path=" + (units_ / "no-bus").string(), no_systemd.address()}) {
        SCOPED_TRACE(address);
        auto nowhere =
            platform::systemd_service_manager({.unit_dir = units_, .bus_address = address});
        auto installed = install_service(*nowhere, kExe, kArgs);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), unreachable);
        FakeWaitClock clock;
        auto removed = uninstall_service(*nowhere, clock);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), unreachable);
        EXPECT_FALSE(fs::exists(units_ / "KestoHost.service"));
    }
    // Here the bus and the fake are fine and only the unit folder is missing, so the error is the
    // general one, not the unreachable text.
    auto no_dir = platform::systemd_service_manager({.unit_dir = units_ / "missing", .bus_address = bus_->address()});
    auto installed = install_service(*no_dir, kExe, kArgs);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "SCM: IO error in winapi call");
    // The fake was reachable in this last case, so an empty list shows that the missing folder is
    // noticed before any call to systemd.
    EXPECT_TRUE(systemd_->calls().empty());
}

TEST_F(SystemdManager, UninstallStopsARunningUnitWaitsAndRemovesIt) {
    ASSERT_TRUE(install().has_value());
    systemd_->set_active_state("active");
    // After the stop, two reads still find the unit not stopped and the third finds it stopped.
    systemd_->set_reads_until_stopped(2);
    // Marks where the install's calls end, so the comparison below covers the removal alone.
    const auto before = systemd_->calls().size();
    FakeWaitClock clock;
    auto removed = uninstall_service(*manager_, clock);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(fs::exists(units_ / "KestoHost.service"));
    const auto calls = systemd_->calls();
    // The first Get finds the unit active, which is why a stop is asked for. The three after it
    // are the wait, and only once that has succeeded is the unit disabled.
    EXPECT_EQ(Calls(calls.begin() + static_cast<long>(before), calls.end()),
              (Calls{"LoadUnit KestoHost.service", "Get ActiveState", "StopUnit KestoHost.service replace",
                     "Get ActiveState", "Get ActiveState", "Get ActiveState", "DisableUnitFiles KestoHost.service 0",
                     "Reload"}));
    // Three looks with a pause of 250 ms between them make two pauses.
    EXPECT_EQ(clock.t.time_since_epoch(), 500ms);

    // Not installed any more: the service does not open, and nothing is called.
    const auto after = systemd_->calls().size();
    auto again = uninstall_service(*manager_, clock);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "SCM: IO error in winapi call");
    // The unit file is gone, and that alone fails the removal before the bus is used.
    EXPECT_EQ(systemd_->calls().size(), after);
}

TEST_F(SystemdManager, AUnitThatDoesNotStopIn30SecondsStaysInstalled) {
    ASSERT_TRUE(install().has_value());
    systemd_->set_active_state("active");
    // With no number of reads set, the unit never reaches the stopped state.
    systemd_->set_reads_until_stopped(std::nullopt);
    FakeWaitClock clock;
    auto removed = uninstall_service(*manager_, clock);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "o serviço não chegou a Stopped no prazo");
    // The wait comes before disabling and deleting, so a timeout leaves the unit as it was.
    EXPECT_EQ(unit_file(), kUnitText);
    // At 30000 ms the limit is reached but not passed, so one more pause of 250 ms follows before
    // the wait gives up.
    EXPECT_EQ(clock.t.time_since_epoch(), 30250ms);
}

TEST_F(SystemdManager, UninstallErrorsAndAnIgnoredStopRefusal) {
    ASSERT_TRUE(install().has_value());
    systemd_->set_active_state("active");
    systemd_->fail("StopUnit");  // ignored: the wait decides
    // The first read is the status check before the stop and the second is the wait's first look,
    // so the third fails inside the wait. Getting that far shows that the refused stop did not end
    // the removal.
    systemd_->fail("ActiveState", 3);
    FakeWaitClock clock;
    auto removed = uninstall_service(*manager_, clock);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "SCM: IO error in winapi call");  // the status query in the wait
    // An inactive unit needs no waiting, so this second removal goes on to the disabling, which is
    // set to fail.
    systemd_->set_active_state("inactive");
    systemd_->fail("DisableUnitFiles");
    removed = uninstall_service(*manager_, clock);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "SCM: IO error in winapi call");
    // Disabling comes before deleting, so its failure leaves the file in place and the removal can
    // be tried again.
    EXPECT_TRUE(fs::exists(units_ / "KestoHost.service"));
}

TEST_F(SystemdManager, StartAndStopGoThroughUnitJobs) {
    ASSERT_TRUE(install().has_value());
    FakeWaitClock clock;
    ASSERT_TRUE(start_service(*manager_, clock).has_value());
    EXPECT_EQ(systemd_->active_state(), "active");
    // The first read after the stop already finds the unit stopped, so the wait ends at once.
    systemd_->set_reads_until_stopped(0);
    ASSERT_TRUE(stop_service(*manager_, clock).has_value());
    EXPECT_EQ(systemd_->active_state(), "inactive");
    const auto calls = systemd_->calls();
    // Only the presence of the two jobs is checked, not their place among the status reads.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit KestoHost.service replace"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit KestoHost.service replace"), calls.end());
}

TEST(SystemdUnit, ExecWordsAreQuotedWhereSystemdWouldSplitOrExpand) {
    // An empty word needs quotes or it would vanish from the command line. Percent and dollar
    // signs are doubled because systemd expands them even inside quotes, so 100% becomes 100%%. In
    // the last row the literal is split because \x01b would be read as one longer hex escape.
    const std::pair<std::string, std::string> table[] = {
        {"/usr/bin/kesto-host", "/usr/bin/kesto-host"},
        {"--config", "--config"},
        {"", "\"\""},
        {"/opt/a b/x", "\"/opt/a b/x\""},
        {"/etc/100%/host.json", "\"/etc/100%%/host.json\""},
        {"/etc/$HOME/host.json", "\"/etc/$$HOME/host.json\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"it's", "\"it's\""},
        {"a;b", "\"a;b\""},
        {"a\tb\nc", "\"a\\tb\\nc\""},
        {std::string("a\x01" "b"), "\"a\\x01b\""},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(platform::systemd_exec_word(in), out) << in;
}

TEST(SystemdUnit, PartialSettingsWriteOnlyWhatIsKnown) {
    platform::UnitSettings settings;
    // Only the config is filled in here, so the description falls back to the display name and no
    // restart lines are written. The demand start set next is why there is no [Install] section.
    settings.config = service_config("/usr/bin/kesto-host", kArgs);
    settings.config.start_type = platform::service_start_type::demand_start;
    EXPECT_EQ(platform::systemd_unit_text(settings),
              "# Written by `kesto-host service install`; `service uninstall` removes it.\n"
              "[Unit]\n"
              "Description=KESTO Host\n"
              "Wants=network-online.target\n"
              "After=network-online.target systemd-logind.service\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=/usr/bin/kesto-host service run --config /etc/kesto/host.json\n"
              "KillMode=mixed\n");
    settings.failure_actions = service_failure_actions();
    const auto text = platform::systemd_unit_text(settings);
    // Failure actions without the failure flag give on-abnormal, which leaves out a plain non-zero
    // exit; the full install sets the flag too and gets on-failure.
    EXPECT_NE(text.find("Restart=on-abnormal\nRestartSec=5000ms\n"), std::string::npos);
}

}  // namespace
}  // namespace zel::winsvc
