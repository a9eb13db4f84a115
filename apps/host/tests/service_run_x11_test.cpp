// `kesto-host service run` as systemd would run it: a supervisor of the
// test's own reads the notify socket and stops it with SIGTERM; the helper
// comes up in the test's own session on Xvfb and connects to the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <fmt/format.h>

#include "host_fixture.hpp"
#include "host_session.hpp"
#include "notify_socket.hpp"
#include "required_peers.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_ca.hpp"
#include "test_https_server.hpp"
#include "x_server.hpp"
#include "x_windows.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/view_builder.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
// Longer than this machine's kernel leaves a runnable process without CPU
// under load; the test's ctest limit allows five of them.
constexpr auto kWait = 180s;

using test::NotifySocket;
namespace gb = zel::gui_bridge;

class ServiceRun : public testing::TempDirTest {};

TEST_F(ServiceRun, UnderASupervisorTheHelperGetsTheStatusAndSigtermStopsCleanly) {
    if (!zel::test::require_peers(
            {zel::testsupport::missing_x_server(zel::testsupport::XServer::Kind::Xvfb)}) ||
        !zel::test::require_conditions({zel::test::unmet_root("the service's pipe folder")}))
        return;
    auto x = zel::testsupport::XServer::start();
    ASSERT_TRUE(x) << x.error();
    const auto pki = zel::testsupport::make_test_pki();
    zel::testsupport::write_text_file(root_ / "ca.pem", pki.ca_pem);
    const auto data = root_ / "data";
    write(root_ / "host.json",
          fmt::format(R"({{"servers":{{"agent_api":"https://127.0.0.1:{0}","auth_api":"https://127.0.0.1:{0}",)"
                      R"("signaling":"wss://127.0.0.1:{0}/ws"}},)"
                      R"("trust":{{"authz_root_public_key":"{1}"}},"data_dir":"{2}"}})",
                      zel::testsupport::unused_loopback_port(),
                      zel::proto::encode_base64url(
                          zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{9})
                              .public_key()
                              .bytes()),
                      data.string()));
    // Paired as `pair` would leave it; the key is protected for the account.
    ::setenv("XDG_DATA_HOME", (root_ / "account").c_str(), 1);
    const std::array<std::uint8_t, 32> seed{1, 2, 3};
    const auto key = zel::crypto::Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(DpapiSecretStore(data).put("device.key", seed));
    ASSERT_TRUE(save_device_record({"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw",
                                    zel::proto::encode_base64url(zel::identity::kid_of_public_key(key.public_key())),
                                    std::string("Acme Ltda")},
                                   data));

    // 96 dpi, so that the helper lays its views out as this test does.
    auto xc = zel::testsupport::XClient::connect((*x)->display());
    ASSERT_TRUE(xc) << xc.error();
    xc->set_resources("Xft.dpi:\t96\n");
    xcb_flush(xc->get());

    NotifySocket notify(root_ / "notify");
    ASSERT_TRUE(notify.ok());
    test::HostChild service(KESTO_HOST_BIN, {"--config", (root_ / "host.json").string(), "service", "run"},
                            {"NOTIFY_SOCKET=" + (root_ / "notify").string(),
                             "KESTO_HOST_TEST_DISPLAY=" + (*x)->display(),
                             "SSL_CERT_FILE=" + (root_ / "ca.pem").string(),
                             "XDG_DATA_HOME=" + (root_ / "account").string(), "LANG=pt_BR.UTF-8",
                             "LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "COMPUTERNAME="});
    ASSERT_TRUE(notify.wait_for("READY=1", kWait)) << notify.seen() << service.err();
    EXPECT_NE(read(data / "service-state.json").find(R"("running":true)"), std::string::npos);
    // The helper came up on the display, proved itself to the service and got
    // the first status (offline, no session, this computer's host name): its
    // host view draws the computer's row, which it lacks before a status.
    // (The helper's own log goes nowhere: its output is not the service's.)
    ASSERT_TRUE(service.wait_err("auxiliar de sessão autenticado", kWait)) << service.err();
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    gb::PangoMeasurer measurer;
    gb::ViewBuilder builder(measurer, 96, 440, gb::Language::Portuguese);
    const auto view =
        gb::build_host_view(builder, gb::HostStatus{host, "Acme Ltda", "AAECAwQFBgcICQoLDA0ODw", false, true});
    gb::Rect row{};
    for (const auto& t : view.texts)
        if (t.text == host) row = t.rect;
    ASSERT_GT(row.width(), 0);
    // Hidden until asked: the test shows it (no window manager here).
    xcb_window_t main = XCB_NONE;
    bool drawn = false;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!drawn && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        if (main == XCB_NONE) {
            main = test::find_window(xc->get(), xc->root(), "KestoMain");
            if (main == XCB_NONE) continue;
            xcb_map_window(xc->get(), main);
            xcb_flush(xc->get());
        }
        auto* img = xcb_get_image_reply(
            xc->get(),
            xcb_get_image(xc->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, main, static_cast<std::int16_t>(row.left),
                          static_cast<std::int16_t>(row.top), static_cast<std::uint16_t>(row.width()),
                          static_cast<std::uint16_t>(row.height()), ~0u),
            nullptr);
        if (!img) continue;
        // Ink on the white page where the computer's name stands.
        const std::uint8_t* p = xcb_get_image_data(img);
        for (int i = 0; i + 3 < xcb_get_image_data_length(img) && !drawn; i += 4)
            drawn = p[i] < 0x80 && p[i + 1] < 0x80 && p[i + 2] < 0x80;
        std::free(img);
    }
    EXPECT_TRUE(drawn) << service.err();
    EXPECT_EQ(service.err().find("estado do host"), std::string::npos) << service.err();

    service.signal(SIGTERM);
    EXPECT_TRUE(notify.wait_for("STOPPING=1", kWait)) << notify.seen();
    EXPECT_EQ(service.wait_exit(kWait), 0) << service.err();
    EXPECT_NE(read(data / "service-state.json").find(R"("running":false)"), std::string::npos)
        << read(data / "service-state.json");
}

}  // namespace
}  // namespace kesto::host
