// A device-auth proof under an unknown kid must cost what one under a known
// kid costs (the decoy verification), so that timing does not tell which
// kids the control plane knows. Both proofs here answer no held challenge,
// so each run does the same envelope, payload and signature work.

#include <benchmark/benchmark.h>

#include <memory>

#include "zel/identity/device/device_message.hpp"
#include "memory_pairing_store.hpp"
#include "pairing_service.hpp"

namespace {

using namespace zel::identity;

constexpr std::string_view kAudience = "https://agent.kesto.example";
constexpr std::uint64_t kNow = 1'700'000'000;

zel::crypto::Ed25519SigningKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return zel::crypto::Ed25519SigningKey::from_seed(seed);
}

struct Setup {
    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    std::shared_ptr<MemoryPairingAudit> audit = std::make_shared<MemoryPairingAudit>();
    zel::crypto::Ed25519SigningKey device = key_of(0x31);
    PairingService service = PairingService::create(store, audit, std::string(kAudience),
                                                    std::array<std::uint8_t, 32>{}, {});

    Setup() {
        const auto c = service.issue_challenge(ChallengeBinding::pairing(), kNow, 120).value();
        ChallengeNonce nonce{};
        std::copy(c.nonce.data(), c.nonce.data() + 32, nonce.begin());
        const PairingProof proof{c.challenge_id, nonce,
                                 normalize_pairing_code("K7Q2MX9ZTB").value(),
                                 device.public_key().bytes()};
        (void)service.submit_pairing(sign_pairing_proof(proof, device, kAudience)->to_bytes(),
                                     kNow);
        (void)service.confirm_pairing(
            "K7Q2MX9ZTB", pairing_fingerprint_value(kid_of_public_key(device.public_key())), {},
            "Acme", kNow);
    }

    std::vector<std::uint8_t> proof_by(const zel::crypto::Ed25519SigningKey& key) const {
        const DeviceAuthProof proof{{}, {}, kid_of_public_key(key.public_key())};
        return sign_device_auth_proof(proof, key, kAudience)->to_bytes();
    }
};

void run(benchmark::State& state, bool known) {
    Setup setup;
    const auto stranger = key_of(0x77);
    const auto bytes = setup.proof_by(known ? setup.device : stranger);
    for (auto _ : state) {
        auto result = setup.service.authenticate_device(bytes, kNow);
        benchmark::DoNotOptimize(result);
        setup.audit->lock().events.clear();
    }
}

void BM_AuthenticateKnownKid(benchmark::State& state) {
    run(state, true);
}
void BM_AuthenticateUnknownKid(benchmark::State& state) {
    run(state, false);
}

BENCHMARK(BM_AuthenticateKnownKid);
BENCHMARK(BM_AuthenticateUnknownKid);

}  // namespace
