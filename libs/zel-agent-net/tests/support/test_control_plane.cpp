#include "test_control_plane.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zel/crypto/random.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/device.hpp"
#include "memory_pairing_store.hpp"
#include "pairing_audit.hpp"
#include "zel/json/reader.hpp"
#include "zel/json/value.hpp"
#include "zel/proto/base64url.hpp"

namespace zel::testsupport {
namespace {

using namespace zel::identity;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string rfc3339(std::uint64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> member(const std::string& body, std::string_view name) {
    auto v = json::parse_value(body);
    if (!v || !v->as_object())
        return std::nullopt;
    for (const auto& m : *v->as_object())
        if (m.name == name && m.value.as_string())
            return std::string(*m.value.as_string());
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> b64(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // Any length: decode by the length the text implies.
    const std::size_t n = text->size() * 3 / 4;
    auto bytes = proto::decode_base64url_exact(*text, n);
    if (!bytes)
        return std::nullopt;
    return *bytes;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> b64_array(const std::optional<std::string>& text) {
    auto bytes = b64(text);
    if (!bytes || bytes->size() != N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::string challenge_json(const Challenge& c) {
    return fmt::format(R"({{"challenge_id":"{}","nonce":"{}","expires_at":"{}"}})",
                       proto::encode_base64url(c.challenge_id),
                       proto::encode_base64url(std::span<const std::uint8_t>(c.nonce.data(), 32)),
                       rfc3339(c.exp));
}

TestReply refused(const PairingError& e) {
    if (e.kind == PairingErrorKind::Challenge || e.kind == PairingErrorKind::BadSignature ||
        e.kind == PairingErrorKind::KidMismatch || e.kind == PairingErrorKind::WeakKey)
        return TestReply::http(401);
    return TestReply::json(400, problem_body(400, "pairing.refused"));
}

}  // namespace

std::string host_config_for(TestControlPlane& plane, std::string_view data_dir,
                            std::string_view host_ip) {
    return fmt::format(R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}","signaling":"{1}"}},)"
                       R"("trust":{{"authz_root_public_key":"{2}"}},"data_dir":"{3}",)"
                       R"("network":{{"host_ips":["{4}"]}},"video":{{"max_fps":30}}}})",
                       plane.origin(), plane.signaling().url(),
                       proto::encode_base64url(plane.authz_root_public_key().bytes()), data_dir, host_ip);
}

std::string problem_body(unsigned status, std::string_view code) {
    return fmt::format(
        R"({{"type":"about:blank","title":"recusado","status":{},"code":"{}","trace_id":"trace-0001"}})",
        status, code);
}

crypto::Ed25519SigningKey seeded_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return crypto::Ed25519SigningKey::from_seed(s);
}

struct TestControlPlane::Impl {
    crypto::Ed25519SigningKey root = seeded_key(0xA1);
    crypto::Ed25519SigningKey authz_key = seeded_key(0xA2);
    std::unique_ptr<TestSignalingRelay> relay;

    std::string key_list_body() const {
        identity::AuthzKeyList list;
        const auto now = unix_now();
        list.issued_at = now - 60;
        list.not_after = now + 10 * 86'400;
        list.entries.push_back(identity::AuthzKeyEntry::make(
            authz_key.public_key().bytes(), identity::KeyState::Active, now + 20 * 86'400));
        const auto bytes = identity::sign_authz_key_list(list, root);
        return fmt::format(R"({{"signed_list":"{}","not_after":"{}","keys":[]}})",
                           proto::encode_base64url(bytes), rfc3339(list.not_after));
    }

    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    std::shared_ptr<MemoryPairingAudit> audit = std::make_shared<MemoryPairingAudit>();
    std::optional<PairingService> service;
    std::unique_ptr<TestHttpsServer> server;
    mutable std::recursive_mutex mutex;
    Hook hook;
    std::map<std::string, DeviceTokenClaims> tokens;
    TestPki pki;
    std::optional<UpdateManifestReply> manifest;
    std::map<std::string, std::vector<std::uint8_t>> files;

    std::optional<DeviceTokenClaims> claims_of(const TestRequest& r) {
        auto h = r.header("authorization");
        if (!h.starts_with("Bearer "))
            return std::nullopt;
        auto it = tokens.find(h.substr(7));
        if (it == tokens.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<PairingId> pairing_id_of(std::string_view target) {
        constexpr std::string_view prefix = "/v1/agent/pairings/";
        auto rest = target.substr(prefix.size());
        return b64_array<16>(std::string(rest.substr(0, 22)));
    }

    TestReply serve(const TestRequest& r) {
        std::lock_guard lock(mutex);
        if (hook)
            if (auto reply = hook(r))
                return *reply;
        const auto now = unix_now();
        const std::string& t = r.target;
        if (r.method == "GET" && t == "/v1/auth/authz-keys")
            return TestReply::json(200, key_list_body());
        if (r.method == "GET" && (t == "/v1/agent/update-manifest" ||
                                  t.starts_with("/v1/agent/update-manifest?"))) {
            auto claims = claims_of(r);
            if (!claims)
                return TestReply::http(401);
            if (claims->restricted)
                return TestReply::json(403, problem_body(403, "token.scope"));
            if (!manifest)
                return TestReply::http(404);
            return TestReply::json(
                200, fmt::format(R"({{"current_version_revoked":{},"manifest":"{}"}})",
                                 manifest->current_version_revoked ? "true" : "false",
                                 proto::encode_base64url(manifest->manifest)));
        }
        if (r.method == "GET")
            if (auto file = files.find(t); file != files.end()) {
                return TestReply::http(200, std::string(file->second.begin(), file->second.end()),
                                       {}, "application/octet-stream");
            }
        if (r.method == "POST" && t == "/v1/agent/auth/challenges") {
            auto purpose = member(r.body, "purpose");
            ChallengeBinding binding = ChallengeBinding::pairing();
            if (purpose == "device-auth") {
                auto kid = b64_array<32>(member(r.body, "kid"));
                if (!kid)
                    return TestReply::json(400, problem_body(400, "request.invalid"));
                binding = ChallengeBinding::device_auth(*kid);
            } else if (purpose != "device-pairing") {
                return TestReply::json(400, problem_body(400, "request.invalid"));
            }
            auto c = service->issue_challenge(binding, now, 60);
            if (!c)
                return refused(c.error());
            return TestReply::json(201, challenge_json(*c));
        }
        if (r.method == "POST" && t == "/v1/agent/auth/tokens") {
            auto bytes = b64(member(r.body, "cose_sign1"));
            if (!bytes)
                return TestReply::json(400, problem_body(400, "request.invalid"));
            auto grant = service->authenticate_device(*bytes, now);
            if (!grant)
                return refused(grant.error());
            auto raw = crypto::random_array<32>();
            const std::string token = proto::encode_base64url(*raw);
            tokens[token] =
                DeviceTokenClaims{grant->device_id, grant->kid, grant->key_seq, grant->restricted};
            std::string body = fmt::format(
                R"({{"access_token":"{}","token_type":"Bearer","expires_at":"{}","device_id":"{}","tenant_id":"{}","restricted":{})",
                token, rfc3339(now + 300), proto::encode_base64url(grant->device_id),
                proto::encode_base64url(grant->tenant_id), grant->restricted ? "true" : "false");
            if (grant->restricted)
                body += fmt::format(R"(,"tenant_display":"{}")", grant->tenant_display);
            return TestReply::json(200, body + "}");
        }
        if (r.method == "POST" && t == "/v1/agent/device/challenges") {
            auto claims = claims_of(r);
            if (!claims)
                return TestReply::http(401);
            if (member(r.body, "purpose") != "device-pairing-accept")
                return TestReply::json(400, problem_body(400, "request.invalid"));
            auto c = service->issue_token_challenge(2, *claims, now, 60);
            if (!c)
                return refused(c.error());
            return TestReply::json(201, challenge_json(*c));
        }
        if (r.method == "POST" && t == "/v1/agent/pairings") {
            auto bytes = b64(member(r.body, "pairing_proof"));
            if (!bytes)
                return TestReply::json(400, problem_body(400, "request.invalid"));
            auto submitted = service->submit_pairing(*bytes, now);
            if (!submitted)
                return refused(submitted.error());
            return TestReply::json(202,
                                   fmt::format(R"({{"pairing_id":"{}"}})",
                                               proto::encode_base64url(submitted->pairing_id)));
        }
        if (t.starts_with("/v1/agent/pairings/")) {
            auto id = pairing_id_of(t);
            if (!id)
                return TestReply::http(404);
            const std::string tail = t.substr(std::string_view("/v1/agent/pairings/").size() + 22);
            if (r.method == "GET" && tail.empty()) {
                std::uint64_t a = 0, b = 0;
                for (int i = 0; i < 8; ++i) {
                    a = (a << 8) | (*id)[static_cast<std::size_t>(i)];
                    b = (b << 8) | (*id)[static_cast<std::size_t>(i + 8)];
                }
                auto view = service->pairing_state(a, b);
                if (!view)
                    return TestReply::http(404);
                const char* status =
                    view->status == PairingStatus::Pending ? "pending" : "confirmed";
                return TestReply::json(200, fmt::format(R"({{"status":"{}"}})", status));
            }
            auto claims = claims_of(r);
            if (!claims)
                return TestReply::http(401);
            if (r.method == "POST" && tail == "/acceptance") {
                auto bytes = b64(member(r.body, "acceptance"));
                if (!bytes)
                    return TestReply::json(400, problem_body(400, "request.invalid"));
                auto accepted = service->accept_locally(*bytes, *id, *claims, now);
                if (!accepted)
                    return refused(accepted.error());
                return TestReply::http(204);
            }
            if (r.method == "POST" && tail == "/refusal") {
                if (auto done = service->refuse_locally(*id, *claims); !done)
                    return refused(done.error());
                return TestReply::http(204);
            }
        }
        return TestReply::http(404);
    }
};

TestControlPlane::TestControlPlane(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
    impl_->pki = pki;
    impl_->server = std::make_unique<TestHttpsServer>(
        pki, [impl = impl_.get()](const TestRequest& r) { return impl->serve(r); });
    std::array<std::uint8_t, 32> pepper{};
    pepper.fill(0x5a);
    // The server already runs: its requests read the service under the lock.
    std::lock_guard lock(impl_->mutex);
    impl_->service.emplace(PairingService::create(
        impl_->store, impl_->audit, impl_->server->origin(), pepper, PairingCodePolicy{}));
}

TestControlPlane::~TestControlPlane() {
    impl_->relay.reset();
    impl_->server.reset();  // stop serving before the service goes
}

crypto::Ed25519PublicKey TestControlPlane::authz_root_public_key() const {
    return impl_->root.public_key();
}

std::vector<std::uint8_t> TestControlPlane::sign_authorization(const identity::SessionAuthz& authz,
                                                               std::string_view audience) const {
    auto bytes = identity::sign_session_authz(authz, impl_->authz_key, audience);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TestSignalingRelay& TestControlPlane::signaling() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->relay) {
        impl_->relay = std::make_unique<TestSignalingRelay>(
            impl_->pki, [impl = impl_.get()](std::string_view token) {
                std::lock_guard inner(impl->mutex);
                return impl->tokens.contains(std::string(token));
            });
    }
    return *impl_->relay;
}

std::string TestControlPlane::origin() const {
    return impl_->server->origin();
}

const TestHttpsServer& TestControlPlane::server() const {
    return *impl_->server;
}

std::expected<ConfirmationRecord, PairingError> TestControlPlane::confirm(
    std::string_view code, std::uint64_t fingerprint_value, const TenantId& tenant,
    std::string_view tenant_display) {
    std::lock_guard lock(impl_->mutex);
    return impl_->service->confirm_pairing(code, fingerprint_value, tenant, tenant_display,
                                           unix_now());
}

void TestControlPlane::set_hook(Hook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hook = std::move(hook);
}

void TestControlPlane::enroll_device(const crypto::Ed25519SigningKey& key, bool accept) {
    std::lock_guard lock(impl_->mutex);
    auto& service = *impl_->service;
    const std::string audience = impl_->server->origin();
    const auto now = unix_now();
    const auto nonce_of = [](const Challenge& c) {
        ChallengeNonce out{};
        std::copy(c.nonce.data(), c.nonce.data() + 32, out.begin());
        return out;
    };
    // A code of the key's own, so that several devices never share one.
    constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    const auto public_key = key.public_key().bytes();
    std::string code;
    for (std::size_t k = 0; k < 10; ++k)
        code += kAlphabet[public_key[k] % 32];
    const auto kid = kid_of_public_key(key.public_key());

    const auto challenge = service.issue_challenge(ChallengeBinding::pairing(), now, 60).value();
    const PairingProof proof{challenge.challenge_id, nonce_of(challenge),
                             normalize_pairing_code(code).value(), public_key};
    const auto submitted =
        service.submit_pairing(sign_pairing_proof(proof, key, audience).value().to_bytes(), now)
            .value();
    TenantId tenant{};
    tenant.fill(0x70);
    const auto confirmed =
        service.confirm_pairing(code, pairing_fingerprint_value(kid), tenant, "Acme Ltda", now)
            .value();
    if (!accept)
        return;
    DeviceTokenClaims claims{confirmed.device_id, kid, 0, true};
    const auto accept_challenge = service.issue_token_challenge(2, claims, now, 60).value();
    const PairingAcceptance acceptance{accept_challenge.challenge_id, nonce_of(accept_challenge),
                                       kid, confirmed.device_id, tenant};
    (void)service
        .accept_locally(sign_pairing_acceptance(acceptance, key, audience).value().to_bytes(),
                        submitted.pairing_id, claims, now)
        .value();
}

void TestControlPlane::set_update_manifest(std::optional<UpdateManifestReply> reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->manifest = std::move(reply);
}

void TestControlPlane::set_file(std::string target, std::vector<std::uint8_t> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[std::move(target)] = std::move(body);
}

std::size_t TestControlPlane::count(std::string_view method, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : impl_->server->requests())
        if (r.method == method && r.target.starts_with(prefix))
            ++n;
    return n;
}

}  // namespace zel::testsupport
