#pragma once
// One-time challenges that device-signed messages answer: what each is
// bound to, how long it lives, and how issuing fails.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

using ChallengeId = std::array<std::uint8_t, 16>;
using DeviceId = std::array<std::uint8_t, 16>;
using TenantId = std::array<std::uint8_t, 16>;
using PairingId = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kMaxChallengeValiditySecs = 120;

// What a challenge is bound to. The tag is also the purpose number of the
// statement that answers it.
struct ChallengeBinding {
    enum class Tag : std::uint8_t { DeviceAuth = 0, Pairing = 1, PairingAccept = 2, Rotation = 3 };

    Tag tag = Tag::Pairing;
    DeviceId device_id{};  // PairingAccept and Rotation
    Kid kid{};             // all but Pairing

    static ChallengeBinding device_auth(const Kid& kid) { return {Tag::DeviceAuth, {}, kid}; }
    static ChallengeBinding pairing() { return {Tag::Pairing, {}, {}}; }
    static ChallengeBinding pairing_accept(const DeviceId& device, const Kid& kid) {
        return {Tag::PairingAccept, device, kid};
    }
    static ChallengeBinding rotation(const DeviceId& device, const Kid& kid) {
        return {Tag::Rotation, device, kid};
    }

    std::uint8_t purpose() const noexcept { return static_cast<std::uint8_t>(tag); }

    friend bool operator==(const ChallengeBinding&, const ChallengeBinding&) = default;
};

// e.g. PairingAccept { device_id: [1, 2, ...], kid: [...] }, or Pairing.
std::string debug_text(const ChallengeBinding& binding);
std::ostream& operator<<(std::ostream& out, const ChallengeBinding& binding);

struct Challenge {
    ChallengeId challenge_id{};
    crypto::SecureArray<32> nonce;  // zeroed with every copy that is discarded
    std::uint64_t issued_at = 0;
    std::uint64_t exp = 0;
    ChallengeBinding binding;

    // Validity 1 to 120 s and an expiry that fits 64 bits, else
    // InvalidValidity; Rng when the generator fails.
    [[nodiscard]] static std::expected<Challenge, ChallengeError> issue(
        const ChallengeBinding& binding, std::uint64_t now, std::uint64_t validity_secs,
        const RandomFill& random = system_random());
};

// Challenge { challenge_id: "...", binding: ..., issued_at: n, exp: n }; no nonce.
std::string debug_text(const Challenge& challenge);
std::ostream& operator<<(std::ostream& out, const Challenge& challenge);

}  // namespace zel::identity
