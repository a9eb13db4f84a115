/*
 * Splits pairing into the rules, held by PairingService, and the facts, held behind the
 * PairingStore interface, with plain records passing between them. An operation reads facts,
 * applies its checks and ends in one store call that makes the change. The service's methods are
 * const and it keeps no state of its own between calls, so what concurrent callers see depends on
 * the store, the audit sink and the random source. Times are plain seconds supplied by the caller;
 * the service never reads a clock.
 */
#pragma once
// The control plane's pairing service: the verifying side of the device
// messages, the challenges they answer, the operator's confirmation of a
// code, revocations and the sweep of unanswered local acceptances. It owns
// no storage: facts come from a PairingStore, outcomes go to an audit sink.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/challenge.hpp"
#include "zel/identity/device/device_message.hpp"
#include "pairing_audit.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

using CodeLookupKey = std::array<std::uint8_t, 32>;

// Both limits are inclusive. The lifetime they bound serves twice: for a pending pairing and for
// the wait for local acceptance after confirmation.
inline constexpr std::uint64_t kMinPendingTtlSecs = 1;
inline constexpr std::uint64_t kMaxPendingTtlSecs = 600;

// What a device access token proves, as the caller decoded it.
struct DeviceTokenClaims {
    DeviceId device_id{};
    Kid kid{};
    // Must equal the sequence in the device's record, so a token issued before a key rotation is
    // no longer accepted.
    std::uint64_t key_seq = 0;
    bool restricted = false;  // still waiting for the local acceptance
};

// The store's answers.
struct ActiveKey {
    // A rotation statement has to carry this value plus one.
    std::uint64_t key_seq = 0;
    DeviceId device_id{};
};

// Stored as a plain byte, so a record may hold a number with no constant here; check_device_token
// then treats the device as revoked.
inline constexpr std::uint8_t kDeviceAwaitingAcceptance = 0;
inline constexpr std::uint8_t kDeviceAccepted = 1;  // any other state: revoked

struct StoredDevice {
    TenantId tenant_id{};
    // The device's current key. A token that names another kid is stale even if that key is still
    // active.
    Kid kid{};
    std::uint64_t key_seq = 0;
    std::uint8_t state = kDeviceAwaitingAcceptance;
};

struct DeviceTokenGrant {
    DeviceId device_id{};
    TenantId tenant_id{};
    std::string tenant_display;
    Kid kid{};
    std::uint64_t key_seq = 0;
    // Starts at the narrower right. A restricted token can answer the local acceptance but fails
    // require_full_token and cannot rotate the key.
    bool restricted = true;
    std::uint64_t issued_at = 0;
};

struct RotationRecord {
    DeviceId device_id{};
    Kid new_kid{};
    std::uint64_t key_seq = 0;
};

struct SubmissionRecord {
    PairingId pairing_id{};
    // Tells a first submission from a repeated or contested one; it goes into the audit record as
    // well as back to the caller.
    SubmissionOutcome outcome = SubmissionOutcome::New;
};

enum class PairingStatus : std::uint8_t { Pending, Confirmed, Accepted, Refused, Expired };
std::string_view to_text(PairingStatus status) noexcept;  // "pending", "confirmed", ...

struct PairingView {
    PairingId pairing_id{};
    Kid kid{};  // of the device key the proof carried
    PairingStatus status = PairingStatus::Pending;
    std::uint64_t expires_at = 0;
    // Empty until an operator confirms the code, because confirm_pairing is what creates the
    // device id.
    std::optional<DeviceId> device_id;  // once confirmed
};

struct ConfirmationRecord {
    PairingId pairing_id{};
    DeviceId device_id{};
    TenantId tenant_id{};
    std::string tenant_display;
    // The service proposes now plus the policy's lifetime; after that expire_acceptances may end
    // the pairing.
    std::uint64_t acceptance_deadline = 0;
};

// The answer to a local acceptance or refusal; `id` names the pairing.
struct LocalAnswerRecord {
    Id16 id{};
    DeviceId device_id{};
    TenantId tenant_id{};
};

struct DeviceRevocation {
    DeviceId device_id{};
    std::size_t revoked_keys = 0;
};

struct AcceptanceExpiry {
    std::vector<Id16> ids;  // pairings whose local acceptance ran out
};

// Everything the service asks of its storage. Consistency between
// concurrent callers is the store's duty: one consumer wins per challenge.
class PairingStore {
  public:
    virtual ~PairingStore() = default;

    // Called once the signature has been verified but before nonce and binding are compared. A
    // success must mean that no other caller gets the same challenge, as replay protection rests
    // on it.
    [[nodiscard]] virtual std::expected<Challenge, ChallengeError> consume_challenge(const ChallengeId& id,
                                                                       std::uint8_t purpose,
                                                                       std::uint64_t now) = 0;
    // `a` and `b` are the issue time and the validity in seconds.
    [[nodiscard]] virtual std::expected<Challenge, ChallengeError> issue_challenge(
        const ChallengeBinding& binding, std::uint64_t a, std::uint64_t b) = 0;
    // Empty means the kid is not usable now, which the service reports as KeyNotActive.
    virtual std::optional<ActiveKey> active_key(const Kid& kid) = 0;
    // Supplies the key to verify a signature with. It may answer for a key that is no longer
    // active, since the service asks active_key separately; empty means the kid is unknown.
    virtual std::optional<PublicKeyBytes> find_device_key(const Kid& kid) = 0;
    virtual std::optional<StoredDevice> device_record(const DeviceId& device_id) = 0;
    // True makes a rotation to this key fail with KeyReused.
    virtual bool public_key_used(const PublicKeyBytes& public_key) = 0;
    [[nodiscard]] virtual std::expected<void, PairingError> revoke_key(const Kid& kid) = 0;
    virtual std::expected<DeviceRevocation, PairingError> revoke_device(
        const DeviceId& device_id) = 0;
    // The last step of authentication, reached when signature, challenge and active key have all
    // been checked.
    [[nodiscard]] virtual std::expected<DeviceTokenGrant, PairingError> grant_device_token(
        const ChallengeId& challenge_id, const Kid& kid, std::uint64_t now) = 0;
    // Another rotation can land between the service's checks and this call. current_key_seq is the
    // value those checks saw, so that the store can notice the difference.
    [[nodiscard]] virtual std::expected<RotationRecord, PairingError> rotate_key(
        const ChallengeId& challenge_id, const DeviceId& device_id, const Kid& current_kid,
        std::uint64_t current_key_seq, const PublicKeyBytes& new_key, std::uint64_t now) = 0;
    // The id is a proposal. Callers and the audit use the id in the returned record.
    [[nodiscard]] virtual std::expected<SubmissionRecord, PairingError> submit_pairing(
        const CodeLookupKey& lookup_key, const PublicKeyBytes& device_public_key,
        const ChallengeId& challenge_id, const PairingId& proposed_pairing_id, std::uint64_t expiry,
        std::uint64_t now) = 0;
    [[nodiscard]] virtual std::expected<PairingView, PairingError> pairing_by_code(
        const CodeLookupKey& lookup_key, std::uint64_t now) = 0;
    // Comparing the fingerprint is the store's part. It should answer FingerprintMismatch or
    // PairingClosed where they apply, because the service writes an extra audit event for those
    // two kinds.
    [[nodiscard]] virtual std::expected<ConfirmationRecord, PairingError> confirm_pairing(
        const CodeLookupKey& lookup_key, std::uint64_t fingerprint_value, const TenantId& tenant_id,
        std::string_view tenant_display, const DeviceId& proposed_device_id,
        std::uint64_t acceptance_deadline, std::uint64_t now) = 0;
    [[nodiscard]] virtual std::expected<LocalAnswerRecord, PairingError> accept_locally(
        const ChallengeId& challenge_id, const PairingId& pairing, const DeviceId& device_id,
        const Kid& kid, const TenantId& tenant_id, std::uint64_t now) = 0;
    // The service fills kid and key_seq from the same claims, so they repeat what the claims hold.
    [[nodiscard]] virtual std::expected<LocalAnswerRecord, PairingError> refuse_locally(
        const PairingId& pairing, const DeviceTokenClaims& claims, const Kid& kid,
        std::uint64_t key_seq) = 0;
    // `a` and `b` are the two big-endian halves of the pairing id.
    [[nodiscard]] virtual std::expected<PairingView, PairingError> pairing_state(std::uint64_t a,
                                                                   std::uint64_t b) = 0;
    // Must return each pairing it expired, as the service audits exactly the ids in the answer.
    virtual AcceptanceExpiry expire_acceptances(std::uint64_t now) = 0;
};

class PairingService {
  public:
    // pending_ttl_secs of the policy is forced into 1..600.
    static PairingService create(std::shared_ptr<PairingStore> store,
                                 std::shared_ptr<PairingAuditSink> audit, std::string audience,
                                 std::span<const std::uint8_t, 32> code_pepper,
                                 PairingCodePolicy policy, RandomFill random = system_random());

    // The reference lives as long as the service does.
    const std::string& audience() const noexcept { return audience_; }
    const PairingCodePolicy& policy() const noexcept { return policy_; }

    // Verifying operations.
    [[nodiscard]] std::expected<bool, PairingError> check_device_token(const DeviceTokenClaims& claims) const;
    // For callers that serve accepted devices: a restricted token fails with NotAccepted, and
    // other faults give the same errors as check_device_token.
    std::expected<void, PairingError> require_full_token(const DeviceTokenClaims& claims) const;
    [[nodiscard]] std::expected<DeviceTokenGrant, PairingError> authenticate_device(
        std::span<const std::uint8_t> cose_bytes, std::uint64_t now) const;
    [[nodiscard]] std::expected<SubmissionRecord, PairingError> submit_pairing(
        std::span<const std::uint8_t> cose_bytes, std::uint64_t now) const;
    [[nodiscard]] std::expected<LocalAnswerRecord, PairingError> accept_locally(
        std::span<const std::uint8_t> cose_bytes, const PairingId& pairing,
        const DeviceTokenClaims& claims, std::uint64_t now) const;
    // Works with the token alone, unlike accept_locally, which also wants a signed message.
    [[nodiscard]] std::expected<void, PairingError> refuse_locally(const PairingId& pairing,
                                                     const DeviceTokenClaims& claims) const;
    // Both messages must hold byte for byte the same payload, one signed by the current key and
    // one by the new key.
    [[nodiscard]] std::expected<RotationRecord, PairingError> rotate_key(
        std::span<const std::uint8_t> current_key_bytes,
        std::span<const std::uint8_t> new_key_bytes, const DeviceTokenClaims& claims,
        std::uint64_t now) const;
    // A returned key says nothing about the message, which the caller still has to verify. For an
    // unknown kid the decoy verification has already run when KeyUnknown comes back.
    [[nodiscard]] std::expected<PublicKeyBytes, PairingError> find_device_key(
        const Kid& kid, const SignedDeviceMessage& message) const;

    // Administration.
    [[nodiscard]] std::expected<Challenge, PairingError> issue_challenge(const ChallengeBinding& binding,
                                                           std::uint64_t a, std::uint64_t b) const;
    // a and b go to the store unchanged, with the meaning given at PairingStore::issue_challenge.
    [[nodiscard]] std::expected<Challenge, PairingError> issue_token_challenge(std::uint8_t purpose,
                                                                 const DeviceTokenClaims& claims,
                                                                 std::uint64_t a,
                                                                 std::uint64_t b) const;
    [[nodiscard]] std::expected<PairingView, PairingError> pairing_by_code(std::string_view code,
                                                             std::uint64_t now) const;
    // The code may be given as typed, since it is normalised before the lookup.
    [[nodiscard]] std::expected<ConfirmationRecord, PairingError> confirm_pairing(std::string_view code,
                                                                    std::uint64_t fingerprint_value,
                                                                    const TenantId& tenant_id,
                                                                    std::string_view tenant_display,
                                                                    std::uint64_t now) const;
    [[nodiscard]] std::expected<void, PairingError> revoke_key(const Kid& kid) const;
    std::expected<DeviceRevocation, PairingError> revoke_device(const DeviceId& device_id) const;
    AcceptanceExpiry expire_acceptances(std::uint64_t now) const;
    // Takes the pairing id as two numbers: an id whose first eight bytes are seven zeros and a 1
    // has a = 1.
    [[nodiscard]] std::expected<PairingView, PairingError> pairing_state(std::uint64_t a, std::uint64_t b) const;

    // Messages seen under a kid the store does not know, in this process.
    static std::uint64_t unknown_kid_count() noexcept;

  private:
    // Private, so instances come from create(). The store and the audit sink must not be null, as
    // they are used without a test.
    PairingService(std::shared_ptr<PairingStore> store, std::shared_ptr<PairingAuditSink> audit,
                   std::string audience, std::span<const std::uint8_t, 32> code_pepper,
                   PairingCodePolicy policy, RandomFill random);

    [[nodiscard]] std::expected<PublicKeyBytes, PairingError> lookup_with_decoy(
        const Kid& kid, const SignedDeviceMessage& message, DeviceMessageKind kind) const;
    [[nodiscard]] std::expected<Challenge, PairingError> consume(const ChallengeId& id, DevicePurpose purpose,
                                                   std::uint64_t now) const;
    std::uint64_t expiry_from(std::uint64_t now) const noexcept;

    std::shared_ptr<PairingStore> store_;
    std::shared_ptr<PairingAuditSink> audit_;
    std::string audience_;
    // Codes are looked up by their hash under this value, so a service with another pepper cannot
    // find pairings submitted under this one.
    crypto::SecureArray<32> code_pepper_;
    PairingCodePolicy policy_;
    // Fills a buffer and returns false on failure, which the operations report as Rng rather than
    // going on with a predictable id.
    RandomFill random_;

    // A friend because it needs the pepper, which has no public accessor.
    friend std::expected<CodeLookupKey, PairingError> code_lookup_key(const PairingService&,
                                                                      std::string_view);
};

// HMAC-SHA-256 under the service's pepper over the normalised code, after
// the code and its policy were checked (InvalidCode, CodePolicy).
[[nodiscard]] std::expected<CodeLookupKey, PairingError> code_lookup_key(const PairingService& service,
                                                           std::string_view code);

// The decoy public key unknown kids are verified against.
const PublicKeyBytes& pairing_decoy_public_key();

}  // namespace zel::identity
