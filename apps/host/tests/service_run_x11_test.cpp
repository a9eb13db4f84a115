// `kesto-host service run` as systemd would run it: a supervisor of the
// test's own reads the notify socket and stops it with SIGTERM; the helper
// comes up in the test's own session on Xvfb and connects to the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>

#include "host_fixture.hpp"
#include "host_session.hpp"
#include "notify_socket.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_ca.hpp"
#include "test_https_server.hpp"
#include "x_server.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;

using test::NotifySocket;

class ServiceRun : public testing::TempDirTest {};

TEST_F(ServiceRun, UnderASupervisorTheHelperGetsTheStatusAndSigtermStopsCleanly) {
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

    NotifySocket notify(root_ / "notify");
    ASSERT_TRUE(notify.ok());
    test::HostChild service(KESTO_HOST_BIN, {"--config", (root_ / "host.json").string(), "service", "run"},
                            {"NOTIFY_SOCKET=" + (root_ / "notify").string(),
                             "KESTO_HOST_TEST_DISPLAY=" + (*x)->display(),
                             "SSL_CERT_FILE=" + (root_ / "ca.pem").string(),
                             "XDG_DATA_HOME=" + (root_ / "account").string()});
    ASSERT_TRUE(notify.wait_for("READY=1", 60s)) << notify.seen() << service.err();
    EXPECT_NE(read(data / "service-state.json").find(R"("running":true)"), std::string::npos);
    // The helper came up on the display, proved itself to the service and got
    // the first status: offline, no session.
    ASSERT_TRUE(service.wait_err("auxiliar de sessão autenticado", 60s)) << service.err();
    ASSERT_TRUE(service.wait_err("estado do host online=false sessao=false", 60s)) << service.err();

    service.signal(SIGTERM);
    EXPECT_TRUE(notify.wait_for("STOPPING=1", 60s)) << notify.seen();
    EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
    EXPECT_NE(read(data / "service-state.json").find(R"("running":false)"), std::string::npos)
        << read(data / "service-state.json");
}

}  // namespace
}  // namespace kesto::host
