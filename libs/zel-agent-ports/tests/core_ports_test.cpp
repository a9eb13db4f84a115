#include "zel/agent_ports/core_ports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "run_sync.hpp"
#include "test_ca.hpp"
#include "test_https_server.hpp"

namespace zel::agent_ports {

using namespace agent_net;
namespace {

using namespace std::chrono_literals;

TEST(CorePorts, SignalingPortTextsAndEvents) {
    boost::asio::io_context io;
    F5Config config;
    config.url = *url::Url::parse(
        "wss://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port()) + "/s");
    config.tls = TlsOptions{false, {testsupport::make_test_pki().ca_der}};
    config.reconnect = false;
    // Room for pake_failed, not for the longer session_end.
    config.max_message = proto::encode_message(proto::Message{proto::PakeFailed{}}, 1024)->size();
    DeviceAuthContext auth;
    auth.fetch_token = []() -> boost::asio::awaitable<std::expected<DeviceToken, NetError>> {
        co_return DeviceToken{proto::SecretText("t"), false};
    };
    auto client =
        std::make_shared<F5Client>(std::move(*f5_client_spawn(io.get_executor(), config, auth)));
    F5SignalingPort port(client);
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto big = co_await port.send(proto::Message{proto::SessionEnd{}});
            EXPECT_EQ(big.error(), agent_core::PortError::permanent("mensagem acima do tamanho máximo"));
            // Refused connection: Disconnected without its cause, then Stopped.
            EXPECT_EQ(co_await port.recv(), agent_core::F5Event{agent_core::F5Disconnected{}});
            EXPECT_EQ(co_await port.recv(), agent_core::F5Event{agent_core::F5Stopped{}});
            EXPECT_EQ(co_await port.recv(), std::nullopt);
            auto late = co_await port.send(proto::Message{proto::PakeFailed{}});
            // A closed connection may come back: worth a later try.
            EXPECT_EQ(late.error(), agent_core::PortError::temporary(
                                        "conexão fechada pelo servidor (código 1000)"));
            co_await client->shutdown();
            done = true;
        },
        boost::asio::detached);
    io.run_for(10s);
    EXPECT_TRUE(done);
}

TEST(CorePorts, KeyListSourceGivesTheErrorText) {
    const auto pki = testsupport::make_test_pki();
    testsupport::TestHttpsServer server(pki, [](const testsupport::TestRequest&) {
        return testsupport::TestReply::json(404, "{}");
    });
    auto client =
        F1Client::create(*url::Url::parse(server.origin()), TlsOptions{false, {pki.ca_der}}, 2s);
    F1KeyListSource source(std::make_shared<const F1Client>(std::move(*client)));
    auto r = testsupport::run_sync(source.fetch());
    EXPECT_EQ(r.error(), agent_core::PortError::permanent("status HTTP inesperado (404)"));
}

}  // namespace
}  // namespace zel::agent_ports
