// Nothing the control plane or the device reads may crash or leak: every
// input ends in a value or a PairingError / ContextError.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "zel/identity/device/device_message.hpp"
#include "zel/identity/device/https_origin.hpp"
#include "memory_pairing_store.hpp"
#include "operator_objects.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "pairing_service.hpp"

namespace {

using namespace zel::identity;

constexpr std::string_view kAudience = "https://agent.kesto.example";
constexpr std::uint64_t kNow = 1'700'000'000;

struct World {
    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    std::shared_ptr<MemoryPairingAudit> audit = std::make_shared<MemoryPairingAudit>();
    zel::crypto::Ed25519SigningKey device;
    PairingService service;
    DeviceTokenClaims claims;

    static zel::crypto::Ed25519SigningKey make_key() {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x31);
        return zel::crypto::Ed25519SigningKey::from_seed(seed);
    }

    World()
        : device(make_key()),
          service(PairingService::create(store, audit, std::string(kAudience),
                                         std::array<std::uint8_t, 32>{}, PairingCodePolicy{})) {
        // A device paired and waiting for its local acceptance.
        const auto c = service.issue_challenge(ChallengeBinding::pairing(), kNow, 120).value();
        ChallengeNonce nonce{};
        std::copy(c.nonce.data(), c.nonce.data() + 32, nonce.begin());
        const PairingProof proof{c.challenge_id, nonce,
                                 normalize_pairing_code("K7Q2MX9ZTB").value(),
                                 device.public_key().bytes()};
        (void)service.submit_pairing(sign_pairing_proof(proof, device, kAudience)->to_bytes(),
                                     kNow);
        const auto kid = kid_of_public_key(device.public_key());
        const auto confirmed =
            service.confirm_pairing("K7Q2MX9ZTB", pairing_fingerprint_value(kid), {}, "Acme", kNow);
        claims = {confirmed->device_id, kid, 0, true};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::span<const std::uint8_t> input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)canonical_https_origin(text);
    (void)normalize_pairing_code(text);
    (void)require_canonical_pairing_code(text);
    (void)CodeAlphabet::create(text);
    (void)code_lookup_key(world.service, text);
    (void)world.service.pairing_by_code(text, kNow);

    (void)decode_device_auth_proof(input);
    (void)decode_pairing_proof(input);
    (void)decode_pairing_acceptance(input);
    (void)decode_rotation_statement(input);
    (void)decode_operator_key(input);
    (void)decode_signaling_token(input);
    (void)decode_operator_auth(input);
    if (auto m = SignedDeviceMessage::from_bytes(input))
        (void)m->kid();

    // Raw envelopes, then the input as a payload under a good signature so
    // that the steps after verification are reached too.
    (void)world.service.authenticate_device(input, kNow);
    (void)world.service.submit_pairing(input, kNow);
    (void)world.service.accept_locally(input, {}, world.claims, kNow);
    const auto half = size / 2;
    (void)world.service.rotate_key(input.first(half), input.subspan(half), world.claims, kNow);

    const std::vector<std::uint8_t> payload(input.begin(), input.end());
    const auto auth =
        sign_device_message(payload, DeviceMessageKind::DeviceAuth, world.device, kAudience);
    (void)world.service.authenticate_device(auth.to_bytes(), kNow);
    const auto accept = sign_device_message(payload, DeviceMessageKind::DevicePairingAccept,
                                            world.device, kAudience);
    (void)world.service.accept_locally(accept.to_bytes(), {}, world.claims, kNow);
    const auto pairing =
        sign_device_message(payload, DeviceMessageKind::DevicePairing, world.device, kAudience);
    (void)world.service.submit_pairing(pairing.to_bytes(), kNow);

    const auto& pk = world.device.public_key().bytes();
    (void)verify_operator_key(input, pk, kAudience);
    (void)verify_signaling_token(input, pk, kAudience);
    (void)verify_operator_auth(input, pk, kAudience);

    // The audit only grows; keep the run's memory flat.
    world.audit->lock().events.clear();
    return 0;
}
