// The service end to end: `kesto-host service run` under a supervisor of the
// test's own in place of systemd, its helper launched into the test's session
// on Xvfb (whose user cannot write into the service's log through it),
// sessions from the operator in headless Chromium whose consent is answered
// by clicking the helper's real window; a helper killed mid-session
// ends that session and the next helper serves the next one; SIGTERM stops the
// service cleanly. Runs inside the harness's network namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "eventually.hpp"
#include "host_session.hpp"
#include "notify_socket.hpp"
#include "operator_page.hpp"
#include "race_reports.hpp"
#include "required_peers.hpp"
#include "x_server.hpp"
#include "x_windows.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/view_builder.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using namespace kesto::host::test;
namespace proto = zel::proto;
namespace gb = zel::gui_bridge;

template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = 60s) {
    return zel::test::eventually(done, limit, 20ms);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The service's children running `service helper`: their pids.
std::vector<pid_t> helpers_of(pid_t service) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the comm may hold spaces, so read after its ')'.
        const auto stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != service || state == 'Z') continue;
        auto cmdline = read_text(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("service helper") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// What the session's user can do to a helper it owns: take the descriptors
// the helper was started with (pidfd_getfd) and write a forged log line into
// each one that takes it. The count of descriptors taken.
int write_through_descriptors_of(pid_t helper, std::string_view line) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    if (pidfd < 0) return 0;
    int taken = 0;
    for (const int fd : {0, 1, 2}) {
        const int mine = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (mine < 0) continue;
        ++taken;
        if (::send(mine, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == ENOTSOCK)
            (void)!::write(mine, line.data(), line.size());
        ::close(mine);
    }
    ::close(pidfd);
    return taken;
}

class ServiceEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // Asked outside the test's namespace, where root is the account's own.
        if (!zel::test::require_conditions({zel::test::unmet_root("the service's pipe folder")}))
            return;
        outside_ = !zel::rtc::test::inside_test_namespace();
        if (outside_) return;
        root_ = std::filesystem::temp_directory_path() / ("kesto-service-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        zel::testsupport::write_text_file(root_ / "ca.pem", pki().ca_pem);

        // The consent window is centred; the patch at (0.75, 0.25) stays clear of it.
        zel::testsupport::XServer::Options xo;
        xo.width = 1024;
        xo.height = 768;
        auto x = zel::testsupport::XServer::start(xo);
        ASSERT_TRUE(x) << x.error();
        x_ = std::move(*x);
        auto xc = zel::testsupport::XClient::connect(x_->display());
        ASSERT_TRUE(xc) << xc.error();
        xc_.emplace(std::move(*xc));
        xc_->set_resources("Xft.dpi:\t96\n");
        xc_->fill(0, 0, 1024, 768, 0x202020);
        xc_->fill(740, 110, 200, 160, 0xE02020);
        xc_->sync();
        user_keyboard_ = keyboard();

        plane_ = std::make_unique<zel::testsupport::TestControlPlane>(pki());
        const std::string signaling_url = plane_->signaling().url();
        const std::string audience = signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
        zel::testsupport::write_text_file(
            root_ / "host.json",
            zel::testsupport::host_config_for(*plane_, (root_ / "data").string(), zel::rtc::test::kNamespaceHost));
        races_.emplace(root_ / "races");
        std::vector<std::string> env = races_->environment();
        env.insert(env.end(), {"SSL_CERT_FILE=" + (root_ / "ca.pem").string(),
                               "XDG_DATA_HOME=" + (root_ / "account").string()});
        const std::string config = (root_ / "host.json").string();
        ::setenv("XDG_DATA_HOME", (root_ / "account").c_str(), 1);
        pair_with_the_binary(*plane_, config, env);
        if (HasFatalFailure()) return;
        auto device = load_device_identity(root_ / "data");
        ASSERT_TRUE(device) << device.error();
        ASSERT_TRUE(*device);
        device_ = *device;

        notify_.emplace(root_ / "notify");
        ASSERT_TRUE(notify_->ok());
        auto service_env = env;
        service_env.push_back("NOTIFY_SOCKET=" + (root_ / "notify").string());
        service_env.push_back("KESTO_HOST_TEST_DISPLAY=" + x_->display());
        service_env.push_back("LANG=pt_BR.UTF-8");
        service_ = std::make_unique<HostChild>(
            KESTO_HOST_BIN, std::vector<std::string>{"--config", config, "service", "run"}, service_env);
        ASSERT_TRUE(notify_->wait_for("READY=1", 60s)) << notify_->seen() << service_->err();
        ASSERT_TRUE(plane_->signaling().wait_connections(1, 60s)) << service_->err();
        op_ = std::make_unique<OperatorSide>(*plane_, *device_, audience);
    }
    void TearDown() override {
        op_.reset();
        service_.reset();
        plane_.reset();
        if (races_)
            races_->expect_none();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    xcb_connection_t* c() { return xc_->get(); }
    // Whether audit.log holds a line of that session with `event`.
    bool journalled(const proto::SessionId& id, std::string_view event) const {
        std::ifstream audit(root_ / "data" / "audit.log");
        for (std::string line; std::getline(audit, line);)
            if (line.find(id.text()) != std::string::npos && line.find(event) != std::string::npos) return true;
        return false;
    }
    // The helper's main window once it is up.
    xcb_window_t main_window() {
        xcb_window_t w = XCB_NONE;
        eventually([&] { return (w = find_window(c(), xc_->root(), "KestoMain")) != XCB_NONE; });
        return w;
    }
    // The "Permitir" button where the helper lays it out for this operator.
    gb::Rect allow_button() {
        gb::ConsentPrompt p{"Ana Souza", "ana@example.com", "Suporte Ltda", {"keyboard", "mouse", "view"}, 1, 60,
                            false};
        gb::ViewBuilder b(measurer_, 96, 440, gb::Language::Portuguese);
        for (const auto& button : gb::build_consent_view(b, p, false).buttons)
            if (button.id == gb::kCmdAllow) return button.rect;
        ADD_FAILURE() << "no Permitir button";
        return {};
    }
    // Request and authorization; the person at the computer clicks "Permitir".
    void consent_by_click(const proto::SessionId& id, xcb_window_t main) {
        ASSERT_TRUE(op_->request_and_authorize(id)) << service_->err();
        ASSERT_TRUE(eventually([&] {
            return viewable(c(), main) && title(c(), main) == "KESTO — Pedido de acesso";
        })) << service_->err();
        click_at(c(), xc_->root(), main, allow_button());
        const auto consent = op_->expect<proto::Consent>(id);
        ASSERT_TRUE(consent) << service_->err();
    }
    // The operator's browser gets decoded frames of the desktop and sends input
    // that reaches the display; `during` runs while the browser is still up.
    void frames_and_input(const proto::SessionId& id, const std::function<void()>& during) {
        zel::rtc::test::TestSockets sockets;
        ASSERT_TRUE(sockets.ok());
        zel::rtc::test::Chromium browser(sockets.url);
        ASSERT_TRUE(browser.running());
        auto page = serve_page(
            sockets, [&](std::string sdp) { return op_->offer(id, std::move(sdp)); },
            two_keys_page());
        ASSERT_TRUE(page.failure.empty()) << page.failure << service_->err();
        ASSERT_TRUE(page.first_frame) << service_->err();
        ASSERT_TRUE(page.result) << service_->err();
        std::istringstream in(*page.result);
        int decoded = 0, r = 0, g = 0, b = 0;
        in >> decoded >> r >> g >> b;
        EXPECT_GT(decoded, 0) << *page.result << service_->err();
        EXPECT_GT(r, 170) << *page.result;  // the red patch, through the helper's capture and H.264
        EXPECT_LT(g, 90) << *page.result;
        EXPECT_LT(b, 90) << *page.result;
        // The pointer at (0.25, 0.75), KeyA and the arrow down: the helper's injection.
        EXPECT_TRUE(eventually([&] {
            const auto [px, py] = pointer(c(), xc_->root());
            return std::abs(px - 256) <= 2 && std::abs(py - 576) <= 2 && key_down(c(), 38) &&
                   key_down(c(), 111);
        })) << service_->err();
        EXPECT_NE(keyboard(), user_keyboard_);  // held, the two keys do not repeat
        during();
    }

    // The operator's page, holding the arrow as well as KeyA.
    static std::string two_keys_page() {
        std::string page = kPage;
        const std::string a = R"(ctl.send('{"t":"k","down":true,"code":"KeyA"}');)";
        const auto at = page.find(a);
        if (at != std::string::npos)
            page.insert(at + a.size(), R"(ctl.send('{"t":"k","down":true,"code":"ArrowUp"}');)");
        return page;
    }
    // The user's keyboard as `xset q` shows it (global autorepeat, delay and
    // rate, every key's bit) and the keys down.
    std::string keyboard() {
        std::string out = zel::testsupport::xset_keyboard_control(x_->display());
        out += "down:";
        for (int k = 8; k < 256; ++k)
            if (key_down(c(), static_cast<xcb_keycode_t>(k)))
                out += " " + std::to_string(k);
        return out;
    }

    bool outside_ = false;
    std::string user_keyboard_;
    std::filesystem::path root_;
    std::optional<testing::RaceReports> races_;
    std::unique_ptr<zel::testsupport::XServer> x_;
    std::optional<zel::testsupport::XClient> xc_;
    std::unique_ptr<zel::testsupport::TestControlPlane> plane_;
    std::shared_ptr<const DeviceIdentity> device_;
    std::optional<NotifySocket> notify_;
    std::unique_ptr<HostChild> service_;
    std::unique_ptr<OperatorSide> op_;
    gb::PangoMeasurer measurer_;
};

TEST_F(ServiceEndToEnd, ConsentByClickFramesInputAHelperKilledMidSessionAndACleanStop) {
    if (outside_) return;
    auto& service = *service_;
    auto& op = *op_;

    // First session: consent clicked, frames and input through the helper,
    // then the helper is killed while the browser is still connected.
    const proto::SessionId first(b16(1));
    const xcb_window_t main = main_window();
    ASSERT_NE(main, XCB_NONE) << service.err();
    // The session's user writes into the helper's standard descriptors: none
    // of them is the service's, so nothing reaches the service's log.
    const std::string forged = "2026-03-01T08:05:09.000123Z ERROR forjado pelo usuário da sessão\n";
    {
        const auto helpers = helpers_of(service.pid());
        ASSERT_EQ(helpers.size(), 1u) << service.err();
        ASSERT_EQ(write_through_descriptors_of(helpers[0], forged), 3) << std::strerror(errno);
        // Under the race checker the helper reports where the test looks.
        if (testing::kUnderRaceChecker) {
            EXPECT_NE(read_text(fmt::format("/proc/{}/environ", helpers[0]))
                          .find(" log_path=" + races_->prefix() + '\0'),
                      std::string::npos);
        }
    }
    consent_by_click(first, main);
    if (HasFatalFailure()) return;
    pid_t killed = 0;
    frames_and_input(first, [&] {
        const auto helpers = helpers_of(service.pid());
        ASSERT_EQ(helpers.size(), 1u) << service.err();
        killed = helpers[0];
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        // The session's frame source ends with the helper; the session ends
        // its media and stays the operator's to end, which it does cleanly.
        ASSERT_TRUE(service.wait_err("fonte de quadros falhou erro=\"auxiliar de sessão saiu\"", 60s))
            << service.err();
        op.end(first);
        EXPECT_TRUE(eventually([&] { return journalled(first, "SessionEnded"); })) << service.err();
        EXPECT_TRUE(journalled(first, "reason: EndedByOperator"));
    });
    if (HasFatalFailure()) return;

    // The manager relaunches the helper after its back-off; it serves the next
    // session. (The X server may give the new window the old one's id.)
    const proto::SessionId second(b16(2));
    ASSERT_TRUE(eventually([&] {
        const auto helpers = helpers_of(service.pid());
        return helpers.size() == 1 && helpers[0] != killed;
    })) << service.err();
    const xcb_window_t next_main = main_window();
    ASSERT_NE(next_main, XCB_NONE) << service.err();
    // The killed helper left its keys down with their autorepeat off; the
    // next one's start gives the user's keyboard back.
    EXPECT_TRUE(eventually([&] { return keyboard() == user_keyboard_; })) << keyboard();
    consent_by_click(second, next_main);
    if (HasFatalFailure()) return;
    frames_and_input(second, [] {});
    if (HasFatalFailure()) return;
    op.end(second);
    EXPECT_TRUE(eventually([&] { return journalled(second, "SessionEnded"); })) << service.err();
    // The new helper lets the held keys go when its session ends.
    EXPECT_TRUE(eventually([&] { return keyboard() == user_keyboard_; })) << keyboard();

    // The third session still holds both keys when the service stops: the
    // session ends first, then the helper, and the keyboard is the user's.
    const proto::SessionId third(b16(3));
    consent_by_click(third, next_main);
    if (HasFatalFailure())
        return;
    frames_and_input(third, [&] {
        service.signal(SIGTERM);
        EXPECT_TRUE(notify_->wait_for("STOPPING=1", 60s)) << notify_->seen();
        EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
    });
    EXPECT_EQ(keyboard(), user_keyboard_);
    EXPECT_NE(read_text(root_ / "data" / "service-state.json").find(R"("running":false)"), std::string::npos)
        << read_text(root_ / "data" / "service-state.json");
    EXPECT_TRUE(helpers_of(service.pid()).empty());
    EXPECT_EQ(service.err().find("forjado"), std::string::npos) << service.err();
}

}  // namespace
}  // namespace kesto::host
