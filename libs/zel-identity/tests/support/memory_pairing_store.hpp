#pragma once
// An in-memory PairingStore for test control planes: one lock around maps
// of challenges, pending pairings, devices and keys.

#include <map>
#include <mutex>

#include "pairing_service.hpp"

namespace zel::identity {

class MemoryPairingStore final : public PairingStore {
  public:
    // Submissions under one code beyond this many are Saturated.
    static constexpr std::size_t kMaxSubmissionsPerCode = 8;

    explicit MemoryPairingStore(RandomFill random = system_random());

    [[nodiscard]] std::expected<Challenge, ChallengeError> consume_challenge(const ChallengeId& id,
                                                               std::uint8_t purpose,
                                                               std::uint64_t now) override;
    [[nodiscard]] std::expected<Challenge, ChallengeError> issue_challenge(const ChallengeBinding& binding,
                                                             std::uint64_t now,
                                                             std::uint64_t validity_secs) override;
    std::optional<ActiveKey> active_key(const Kid& kid) override;
    std::optional<PublicKeyBytes> find_device_key(const Kid& kid) override;
    std::optional<StoredDevice> device_record(const DeviceId& device_id) override;
    bool public_key_used(const PublicKeyBytes& public_key) override;
    [[nodiscard]] std::expected<void, PairingError> revoke_key(const Kid& kid) override;
    std::expected<DeviceRevocation, PairingError> revoke_device(const DeviceId& device_id) override;
    [[nodiscard]] std::expected<DeviceTokenGrant, PairingError> grant_device_token(
        const ChallengeId& challenge_id, const Kid& kid, std::uint64_t now) override;
    [[nodiscard]] std::expected<RotationRecord, PairingError> rotate_key(
        const ChallengeId& challenge_id, const DeviceId& device_id, const Kid& current_kid,
        std::uint64_t current_key_seq, const PublicKeyBytes& new_key, std::uint64_t now) override;
    [[nodiscard]] std::expected<SubmissionRecord, PairingError> submit_pairing(
        const CodeLookupKey& lookup_key, const PublicKeyBytes& device_public_key,
        const ChallengeId& challenge_id, const PairingId& proposed_pairing_id, std::uint64_t expiry,
        std::uint64_t now) override;
    [[nodiscard]] std::expected<PairingView, PairingError> pairing_by_code(const CodeLookupKey& lookup_key,
                                                             std::uint64_t now) override;
    [[nodiscard]] std::expected<ConfirmationRecord, PairingError> confirm_pairing(
        const CodeLookupKey& lookup_key, std::uint64_t fingerprint_value, const TenantId& tenant_id,
        std::string_view tenant_display, const DeviceId& proposed_device_id,
        std::uint64_t acceptance_deadline, std::uint64_t now) override;
    [[nodiscard]] std::expected<LocalAnswerRecord, PairingError> accept_locally(
        const ChallengeId& challenge_id, const PairingId& pairing, const DeviceId& device_id,
        const Kid& kid, const TenantId& tenant_id, std::uint64_t now) override;
    [[nodiscard]] std::expected<LocalAnswerRecord, PairingError> refuse_locally(const PairingId& pairing,
                                                                  const DeviceTokenClaims& claims,
                                                                  const Kid& kid,
                                                                  std::uint64_t key_seq) override;
    [[nodiscard]] std::expected<PairingView, PairingError> pairing_state(std::uint64_t a,
                                                           std::uint64_t b) override;
    AcceptanceExpiry expire_acceptances(std::uint64_t now) override;

  private:
    enum class KeyState : std::uint8_t { Active, Historical, Revoked };
    struct StoredKey {
        PublicKeyBytes public_key{};
        DeviceId device_id{};
        std::uint64_t key_seq = 0;
        KeyState state = KeyState::Active;
    };
    struct StoredChallenge {
        Challenge challenge;
        bool used = false;
    };
    struct Device {
        StoredDevice record;
        PairingId pairing_id{};
        std::string tenant_display;
        std::uint64_t acceptance_deadline = 0;
    };
    struct Pairing {
        PairingId pairing_id{};
        CodeLookupKey lookup_key{};
        PublicKeyBytes device_public_key{};
        std::uint64_t expires_at = 0;
        PairingStatus status = PairingStatus::Pending;
        bool contested = false;
        std::size_t submissions = 0;
        std::optional<DeviceId> device_id;
    };

    PairingView view_of(const Pairing& pairing) const;
    Pairing* live_pairing_by_code(const CodeLookupKey& lookup_key, std::uint64_t now);

    std::mutex mutex_;
    RandomFill random_;
    std::map<ChallengeId, StoredChallenge> challenges_;
    std::map<PairingId, Pairing> pairings_;
    std::map<CodeLookupKey, PairingId> codes_;
    std::map<DeviceId, Device> devices_;
    std::map<Kid, StoredKey> keys_;
};

}  // namespace zel::identity
