// ICE server URLs, the diagnostic form of a server, and the local address.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "required_peers.hpp"
#include "zel/transport/ice_server.hpp"
#include "zel/transport/local_ip.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {
namespace {

struct UrlCase {
    const char* url;
    std::optional<IceUrl> parsed;
    const char* reason;  // when refused
};

IceUrl stun(const char* host, std::uint16_t port = 3478) {
    return {IceKind::Stun, host, port};
}
IceUrl turn(const char* host, std::uint16_t port = 3478) {
    return {IceKind::Turn, host, port};
}

const UrlCase kUrlCases[] = {
    {"stun:stunhost", stun("stunhost"), nullptr},
    {"stun:stunhost:19302", stun("stunhost", 19302), nullptr},
    {"turn:relayhost:3478?transport=udp", turn("relayhost"), nullptr},
    {"turn:relayhost", turn("relayhost"), nullptr},
    {"stun:[2001:db8::1]:3478", stun("2001:db8::1"), nullptr},
    {"stun:[2001:db8::1]", stun("2001:db8::1"), nullptr},
    {"stun:host:+3478", stun("host"), nullptr},
    {"stun:host:0", stun("host", 0), nullptr},
    {"stun:Host.Example", stun("Host.Example"), nullptr},  // taken as written
    {"stun::3478", stun(""), nullptr},                     // empty host goes on to resolution
    {"stun:[]", stun(""), nullptr},
    {"stunhost", std::nullopt, "sem esquema"},
    {"turn:relayhost?transport=tcp", std::nullopt, "só TURN sobre UDP é suportado"},
    {"turn:relayhost?", std::nullopt, "só TURN sobre UDP é suportado"},
    {"turn:relayhost?transport=UDP", std::nullopt, "só TURN sobre UDP é suportado"},
    {"turn:relayhost?transport=udp&x=1", std::nullopt, "só TURN sobre UDP é suportado"},
    {"turns:relayhost:5349", std::nullopt, "turns: (TLS) ainda não suportado"},
    {"turns:", std::nullopt, "host/porta"},
    {"STUN:host", std::nullopt, "esquema desconhecido"},
    {"ftp:host", std::nullopt, "esquema desconhecido"},
    {"stun://host", std::nullopt, "host/porta"},
    {"stun:user@host", std::nullopt, "host/porta"},
    {"stun:2001:db8::1", std::nullopt, "host/porta"},
    {"stun:[2001:db8::1]x", std::nullopt, "host/porta"},
    {"stun:[2001:db8::1", std::nullopt, "host/porta"},
    {"stun:host:65536", std::nullopt, "host/porta"},
    {"stun:host:", std::nullopt, "host/porta"},
    {"stun:host:-1", std::nullopt, "host/porta"},
    {"stun:host:+", std::nullopt, "host/porta"},
    {"stun:host:34a", std::nullopt, "host/porta"},
    {"stun:host?x=1", std::nullopt, "stun não aceita parâmetros"},
};

TEST(IceUrlTest, ParsesOrGivesTheReason) {
    for (const auto& c : kUrlCases) {
        auto got = parse_ice_url(c.url);
        EXPECT_EQ(validate_ice_url(c.url), c.parsed.has_value()) << c.url;
        if (c.parsed) {
            ASSERT_TRUE(got) << c.url << ": " << to_text(got.error());
            EXPECT_EQ(*got, *c.parsed) << c.url;
            continue;
        }
        ASSERT_FALSE(got) << c.url;
        EXPECT_EQ(got.error().kind, TransportError::Kind::Config) << c.url;
        EXPECT_EQ(to_text(got.error()),
                  std::string("configuração: URL ICE inválida (") + c.reason + "): " + c.url);
    }
}

TEST(IceServerTest, DiagnosticFormHidesTheCredential) {
    IceServer server{{"turn:relay", "stun:a\"b"}, "ana", proto::SecretText("s3nh@-secreta"), {}};
    const auto text = debug_text(server);
    EXPECT_EQ(text,
              "IceServer { urls: [\"turn:relay\", \"stun:a\\\"b\"], username: Some(\"ana\"), "
              "credential: Some(<redacted>) }");
    EXPECT_EQ(text.find("s3nh@"), std::string::npos);
    EXPECT_EQ(debug_text(IceServer{{}, std::nullopt, std::nullopt, {}}),
              "IceServer { urls: [], username: None, credential: None }");
}

TEST(SocketAddressTest, RoundTripsThroughTheSockets) {
    for (const char* text : {"198.51.100.7:3478", "[2001:db8::7]:65535", "[::ffff:1.2.3.4]:1"}) {
        const auto address = rtc::SocketAddr::parse(text);
        ASSERT_TRUE(address) << text;
        const auto endpoint = to_asio(*address);
        EXPECT_EQ(endpoint.port(), address->port);
        EXPECT_EQ(from_asio(endpoint), *address) << text;
        auto configured = url::parse_ip_address(address->ip.to_string());
        ASSERT_TRUE(configured) << text;
        EXPECT_EQ(from_url(*configured), address->ip) << text;
    }
    EXPECT_EQ(to_asio(*rtc::SocketAddr::parse("198.51.100.7:9")).address().to_string(),
              "198.51.100.7");
}

TEST(LocalIpTest, ReadsBackTheRoutedAddress) {
    auto ip = discover_local_ip_towards({rtc::IpAddr::v4(127, 0, 0, 1), 9});
    ASSERT_TRUE(ip) << to_text(ip.error());
    EXPECT_EQ(*ip, rtc::IpAddr::v4(127, 0, 0, 1));
}

// In a network namespace of its own the machine has only a loopback that is
// down: no route to the documentation block, so the connect step fails.
TEST(LocalIpTest, NoRouteIsAnIoError) {
    if (!test::require_conditions({test::missing_user_namespaces()}))
        return;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        std::string text = "unshare falhou";
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            auto ip = discover_local_ip();
            text = ip ? "ip " + ip->to_string() : to_text(ip.error());
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(text.starts_with("E/S: ") ||
                text == "configuração: sem rota padrão para descobrir o IP local")
        << text;
}

}  // namespace
}  // namespace zel::transport
