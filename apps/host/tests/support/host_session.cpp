/*
 * Plays the operator's half of a host session over the signalling relay and reads key and pointer
 * state back from the X server. A session runs in two steps under one session id:
 * request_and_authorize answers the host's challenge with a signed authorization, then offer
 * trades SDP and returns a countersigned context. Both steps use operator_key_, so the key named
 * in the authorization is the one that countersigns. The pairing confirmation runs separately,
 * from inside the status poll's wait.
 */
#include "host_session.hpp"

#include <cstdlib>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/identity/context.hpp"
#include "zel/identity/cose_sign1.hpp"

namespace kesto::host::test {

namespace proto = zel::proto;
namespace identity = zel::identity;
using namespace std::chrono_literals;

// Built on the first call and shared by later ones, so callers in one process see the same keys
// and certificates.
const zel::testsupport::TestPki& pki() {
    static const auto value = zel::testsupport::make_test_pki();
    return value;
}

// The same seed gives the same key on every run; OperatorSide relies on this for its own key,
// seeded(60).
zel::crypto::Ed25519SigningKey seeded(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return zel::crypto::Ed25519SigningKey::from_seed(s);
}

std::array<std::uint8_t, 16> b16(std::uint8_t v) {
    std::array<std::uint8_t, 16> b{};
    b.fill(v);
    return b;
}

bool OperatorSide::request_and_authorize(const proto::SessionId& id) {
        relay_.send(proto::Message{proto::SessionRequest{id, proto::Scope::Host, std::nullopt}});
        auto challenge = expect<proto::AuthorizationChallenge>(id);
        if (!challenge) return false;
        identity::SessionAuthz a;
        a.authz_id = b16(0x31);
        a.session_id = id.bytes();
        a.scope = identity::AuthzScope::Host;
        a.access_type = identity::AccessType::Supervised;
        // Backdated five seconds, and the other times count from it: exp falls 115 seconds after
        // now, renew_by 595 and the reservation's end 895.
        a.iat = static_cast<std::uint64_t>(std::time(nullptr)) - 5;
        a.exp = a.iat + 120;
        // Ties the authorization to this challenge, which is why it can't be built before the
        // challenge arrives.
        a.nonce_agent = challenge->nonce_agent;
        a.operator_ = identity::AuthzOperator{
            b16(4), operator_key_.public_key().bytes(), display};
        a.tenant_id = device_.tenant_id;
        a.device = identity::AuthzDeviceHost{
            device_.device_id, identity::kid_of_public_key(device_.signing_key.public_key()), 1};
        a.permissions_max = {"keyboard", "mouse", "view"};
        a.offered_methods = {"password"};
        a.min_auth_method = "password";
        a.proto_ver_min = 1;
        a.operator_authz_epoch = 1;
        a.reservation = identity::Reservation{b16(8), a.iat + 900};
        a.renew_by = a.iat + 600;
        a.opaque_id = b16(10);
        a.tenant_epoch = 1;
        return relay_.send(proto::Message{proto::Authorization{id, plane_.sign_authorization(a, audience_)}});
    }


std::optional<std::string> OperatorSide::offer(const proto::SessionId& id, std::string sdp) {
        relay_.send(proto::Message{proto::SdpOffer{id, *proto::Sdp::make(std::move(sdp)), b16(0x0F)}});
        auto answer = expect<proto::SdpAnswer>(id);
        // Each wait has its own 60-second limit, and this one runs even if the answer never came.
        auto context = expect<proto::SessionContext>(id);
        if (!answer || !context) return std::nullopt;
        auto cose = identity::CoseSign1::parse(context->cose_sign1);
        if (!cose) return std::nullopt;
        // The operator signs the payload bytes exactly as the host sent them, not a re-encoded
        // copy.
        auto signed_back = identity::countersign_session_context(cose->payload, operator_key_);
        if (!signed_back) return std::nullopt;
        relay_.send(proto::Message{proto::SessionContext{id, proto::Role::Operator, signed_back->to_bytes()}});
        return std::string(answer->sdp.view());
    }


bool key_down(xcb_connection_t* c, xcb_keycode_t code) {
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (!reply) return false;
    // The reply is a bitmap with one bit per keycode: code 38 is byte 4, bit 6.
    const bool down = (reply->keys[code / 8] >> (code % 8)) & 1;
    std::free(reply);
    return down;
}

std::pair<int, int> pointer(xcb_connection_t* c, xcb_window_t root) {
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (!reply) return {-1, -1};
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
}

// Ignores the requested duration and waits 20 ms, so polling stays quick. A failed confirm leaves
// confirmed_ false, and the next wait tries again.
boost::asio::awaitable<void> OperatorConfirms::sleep_for(std::chrono::milliseconds) {
        if (!confirmed_) {
            const std::string text = shown_.str();
            const auto code_at = text.find("Código de pareamento: ");
            const auto fp_at = text.find("Impressão digital da chave: ");
            if (code_at != std::string::npos && fp_at != std::string::npos) {
                // Offsets count UTF-8 bytes, not letters: "ã" takes two, making this label 29
                // bytes, and "ó" makes the code's label 23. With its three hyphens erased, the
                // 19-character fingerprint leaves 16 hex digits, which just fit 64 bits.
                std::string hex = text.substr(fp_at + 29, 19);
                std::erase(hex, '-');
                identity::TenantId tenant;
                tenant.fill(0x70);
                confirmed_ = plane_
                                 .confirm(text.substr(code_at + 23, 11),
                                          std::stoull(hex, nullptr, 16), tenant, "Acme Ltda")
                                 .has_value();
            }
        }
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
        co_await t.async_wait(boost::asio::use_awaitable);
    }


}  // namespace kesto::host::test
