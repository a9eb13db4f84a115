#pragma once
// A device API of the tests' own: the loopback HTTPS server in front of the
// pairing service on its in-memory store. It issues challenges, verifies
// device-signed messages, mints device tokens and lets the test play the
// operator who confirms a code.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "test_https_server.hpp"
#include "test_signaling_relay.hpp"
#include "pairing_service.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/session_authz.hpp"

namespace zel::testsupport {

class TestControlPlane {
  public:
    // `audience` of the service; empty: the server's own origin.
    explicit TestControlPlane(const TestPki& pki);
    ~TestControlPlane();

    std::string origin() const;
    const TestHttpsServer& server() const;

    // The operator enters the code shown by the device and the fingerprint.
    std::expected<identity::ConfirmationRecord, identity::PairingError> confirm(
        std::string_view code, std::uint64_t fingerprint_value, const identity::TenantId& tenant,
        std::string_view tenant_display);

    // Called before each request is served; an answer given here replaces
    // the service's (to inject errors). Runs on the server's thread.
    using Hook = std::function<std::optional<TestReply>(const TestRequest&)>;
    void set_hook(Hook hook);

    // The key-list service: a list signed by the root key below, naming the
    // authorization key, valid for ten days.
    crypto::Ed25519PublicKey authz_root_public_key() const;
    // A session authorization signed with the listed key for `audience`.
    std::vector<std::uint8_t> sign_authorization(const identity::SessionAuthz& authz,
                                                 std::string_view audience) const;
    // The signalling service; it admits the device tokens minted here.
    TestSignalingRelay& signaling();

    // A device paired in-process as the pair command and an operator would
    // do it; `accept` false leaves it awaiting the local acceptance, so its
    // tokens are restricted.
    void enroll_device(const crypto::Ed25519SigningKey& key, bool accept = true);

    // The update-manifest operation: the signed manifest and the revocation
    // flag it answers with (to a full device token only); none: 404.
    struct UpdateManifestReply {
        std::vector<std::uint8_t> manifest;
        bool current_version_revoked = false;
    };
    void set_update_manifest(std::optional<UpdateManifestReply> reply);
    // A file served on GET `target` without credentials (release packages).
    void set_file(std::string target, std::vector<std::uint8_t> body);

    // Requests whose target starts with `prefix`.
    std::size_t count(std::string_view method, std::string_view prefix) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A problem body of the device API with the given status and code.
std::string problem_body(unsigned status, std::string_view code);

// The text of a host.json that points the host at `plane` (its device API,
// key list and signalling), keeps its data in `data_dir` and offers
// `host_ip` alone to operators; video at 30 frames/s at most.
std::string host_config_for(TestControlPlane& plane, std::string_view data_dir,
                            std::string_view host_ip);

}  // namespace zel::testsupport
