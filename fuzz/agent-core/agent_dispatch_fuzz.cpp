// Input: lines. A line starting with '#' is a control line: "#t<n>" moves the
// clock n seconds, "#a<flags>" answers the latest challenge with a signed
// authorization (flags pick unattended access, a renewal's prev_authz_id, a
// repeated id), "#c"/"#d"/"#s" deliver Connected, Disconnected, Stopped.
// Any other line is decoded as a signalling message and delivered.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel/agent_core/agent.hpp"
#include "zel/agent_core/memory_ports.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/session_authz.hpp"

namespace {

using namespace zel;
using namespace zel::agent_core;

constexpr std::uint64_t kUnix = 1'700'000'000;
constexpr std::string_view kAudience = "https://signal.example.com";

crypto::Ed25519SigningKey key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return crypto::Ed25519SigningKey::from_seed(s);
}

class Port final : public SignalingPort {
  public:
    explicit Port(asio::any_io_executor ex) : events_(ex, 4096) {}
    asio::awaitable<std::expected<void, PortError>> send(proto::Message m) override {
        if (const auto* c = m.get_if<proto::AuthorizationChallenge>()) {
            last_challenge = *c;
        }
        ++sent;
        co_return std::expected<void, PortError>{};
    }
    asio::awaitable<std::optional<F5Event>> recv() override {
        boost::system::error_code ec;
        auto ev = co_await events_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return std::nullopt;
        co_return ev;
    }
    bool push(F5Event e) { return events_.try_send(boost::system::error_code{}, std::move(e)); }
    void close() { events_.close(); }
    std::optional<proto::AuthorizationChallenge> last_challenge;
    std::size_t sent = 0;

  private:
    asio::experimental::channel<void(boost::system::error_code, F5Event)> events_;
};

class Source final : public KeyListSource {
  public:
    explicit Source(ByteVec list) : list_(std::move(list)) {}
    asio::awaitable<std::expected<ByteVec, PortError>> fetch() override { co_return list_; }

  private:
    ByteVec list_;
};

class Refuse final : public ConsentPort {
  public:
    std::optional<std::vector<std::string>> ask(const ConsentRequest&, std::stop_token) override {
        return std::nullopt;
    }
};

struct Keys {
    crypto::Ed25519SigningKey root = key(1);
    crypto::Ed25519SigningKey cp = key(2);
    crypto::Ed25519SigningKey device = key(3);
    ByteVec list = [this] {
        identity::AuthzKeyList l;
        l.issued_at = kUnix - 10;
        l.not_after = kUnix + 20 * 86'400;
        l.entries = {identity::AuthzKeyEntry::make(
            cp.public_key().bytes(), identity::KeyState::Active, kUnix + 20 * 86'400)};
        return identity::sign_authz_key_list(l, root);
    }();
};

const Keys& keys() {
    static const Keys k;
    return k;
}

ByteVec authorization(const proto::AuthorizationChallenge& c, std::uint64_t now, unsigned flags,
                      std::uint8_t serial) {
    identity::SessionAuthz a;
    a.authz_id.fill(static_cast<std::uint8_t>((flags & 4) ? 1 : serial));
    a.session_id = c.session_id.bytes();
    a.access_type =
        (flags & 1) ? identity::AccessType::Unattended : identity::AccessType::Supervised;
    a.iat = now;
    a.exp = now + 120;
    a.nonce_agent = c.nonce_agent;
    a.operator_.display = {"Ana", "ana@example.com", "Suporte"};
    a.tenant_id.fill(7);
    std::array<std::uint8_t, 16> device_id{};
    device_id.fill(9);
    a.device = identity::AuthzDeviceHost{
        device_id, identity::kid_of_public_key(keys().device.public_key()), 1};
    a.permissions_max = {"keyboard", "mouse"};
    a.offered_methods = {"password"};
    a.min_auth_method = "password";
    a.proto_ver_min = 1;
    a.reservation.expires_at = now + 900;
    a.renew_by = now + 2 + (flags >> 3) % 700;
    if (flags & 2) {
        std::array<std::uint8_t, 16> prev{};
        prev.fill(static_cast<std::uint8_t>(serial - 1));
        a.prev_authz_id = prev;
    }
    auto bytes = identity::sign_session_authz(a, keys().cp, kAudience);
    return bytes ? *bytes : ByteVec{1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>(Instant{0}, kUnix);
    auto context = std::make_shared<AgentContext>();
    context->audience = std::string(kAudience);
    std::array<std::uint8_t, 16> device_id{}, tenant{};
    device_id.fill(9);
    tenant.fill(7);
    context->device = std::make_shared<DeviceIdentity>(
        DeviceIdentity{device_id, tenant, std::nullopt, keys().device});
    context->policy.allow_unattended = true;
    context->clock = clock;
    context->consent = std::make_shared<Refuse>();
    context->journal = std::make_shared<MemoryJournal>();
    context->marks = std::make_shared<MemoryEpochMarks>();
    context->trust = std::make_shared<TrustStore>(keys().root.public_key(),
                                                  std::make_shared<Source>(keys().list), nullptr);
    auto port = std::make_shared<Port>(io.get_executor());
    bool done = false;
    asio::co_spawn(io, agent_run(context, port),
                   [&](std::exception_ptr e, std::expected<void, AgentError>) {
                       if (e)
                           std::abort();  // nothing may escape the loop
                       done = true;
                   });
    auto poll = [&] {
        io.restart();
        io.poll();
    };
    poll();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::uint8_t serial = 1;
    while (!input.empty() && !done) {
        const auto nl = input.find('\n');
        const auto line = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
        if (line.size() >= 2 && line[0] == '#') {
            const unsigned arg = line.size() > 2 ? static_cast<unsigned char>(line[2]) : 0;
            switch (line[1]) {
                case 't':
                    clock->advance(std::chrono::seconds(arg));
                    break;
                case 'a':
                    if (port->last_challenge)
                        port->push(proto::Message(
                            proto::Authorization{port->last_challenge->session_id,
                                                 authorization(*port->last_challenge,
                                                               clock->now_unix(), arg, ++serial)}));
                    break;
                case 'c':
                    port->push(F5Connected{});
                    break;
                case 'd':
                    port->push(F5Disconnected{});
                    break;
                case 's':
                    port->push(F5Stopped{});
                    break;
                default:
                    break;
            }
        } else if (auto m = proto::decode_message(line, 65536)) {
            port->push(std::move(*m));
        }
        poll();
    }
    // A refused consent is answered on a thread; let every session end.
    port->close();
    for (int i = 0; i < 10000 && !done; ++i)
        poll();
    return 0;
}
