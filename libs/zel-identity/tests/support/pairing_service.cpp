/*
 * Checks signed device messages, device tokens and operator codes, then asks the store to act on
 * them and the audit sink to note the result. A signed operation decodes its message, settles
 * which public key applies, verifies the signature, consumes the challenge and compares it with
 * the payload, and only then lets the store change anything. That order matters, because a forged
 * message must not use up a challenge. Token checks all go through check_device_token, and codes
 * reach the store only as keyed hashes. The work of the larger operations sits in a lambda, so
 * that one place sees each early return and can audit it.
 */
#include "pairing_service.hpp"

#include <limits>

#include "zel/crypto/digest.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/base/try.hpp"

namespace zel::identity {
namespace {

// One counter for the whole process, shared by all service instances and their threads, hence
// atomic.
std::atomic<std::uint64_t> g_unknown_kids{0};

// Any fixed seed serves: the decoy only makes an unknown kid cost one real
// verification.
constexpr std::array<std::uint8_t, 32> kDecoySeed = {
    0x6b, 0x65, 0x73, 0x74, 0x6f, 0x2d, 0x64, 0x65, 0x63, 0x6f, 0x79, 0x2d, 0x6b, 0x65, 0x79, 0x01,
    0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};

// T cannot be deduced from the argument, so callers name the value type of the result they return.
template <typename T>
std::expected<T, PairingError> fail(PairingErrorKind kind) {
    return std::unexpected(PairingError::of(kind));
}

bool ct_equal(crypto::ByteView a, crypto::ByteView b) {
    return bytes_equal_ct(a, b);
}

// Every comparison runs, so the time does not tell which one failed.
template <typename... Bools>
bool all_of(Bools... checks) {
    // The bitwise and has no short circuit, unlike &&, and the arguments are evaluated before the
    // call anyway. For (true, false, true) the result goes 1, 1, 0, 0 and the answer is false; an
    // empty list gives true.
    unsigned result = 1;
    ((result &= static_cast<unsigned>(checks)), ...);
    return result != 0;
}

// The test subtracts from the maximum because a + b could wrap before it was compared. With b =
// 600 and a five below the maximum, a exceeds maximum - 600 and the maximum comes back; 1000 and
// 600 simply give 1600.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Every failure of a verifying operation leaves one audit record.
template <typename T>
std::expected<T, PairingError> audited(PairingAuditSink& audit, DevicePurpose purpose,
                                       std::expected<T, PairingError> result) {
    // A success passes through unrecorded. Operations that want one on record write it themselves
    // inside run(), where the store's answer is at hand.
    if (!result)
        audit.record(PairingAuditEvent::verification_failed(purpose, result.error()));
    return result;
}

}  // namespace

std::string_view to_text(PairingStatus status) noexcept {
    switch (status) {
        case PairingStatus::Pending:
            return "pending";
        case PairingStatus::Confirmed:
            return "confirmed";
        case PairingStatus::Accepted:
            return "accepted";
        case PairingStatus::Refused:
            return "refused";
        case PairingStatus::Expired:
            return "expired";
    }
    // Reached when the value is none of the enumerators, which a cast from a raw number can
    // produce. Leaving out a default case lets the compiler warn when a new status is not handled
    // above.
    return "pending";
}

// The language makes the first call initialise the local static exactly once, even when several
// threads arrive together. Later calls return a reference to the same key, valid for the rest of
// the program.
const PublicKeyBytes& pairing_decoy_public_key() {
    // Derived once; the signing half is wiped when the local key goes.
    static const PublicKeyBytes key = [] {
        const auto signing = crypto::Ed25519SigningKey::from_seed(kDecoySeed);
        return signing.public_key().bytes();
    }();
    return key;
}

PairingService::PairingService(std::shared_ptr<PairingStore> store,
                               std::shared_ptr<PairingAuditSink> audit, std::string audience,
                               std::span<const std::uint8_t, 32> code_pepper,
                               PairingCodePolicy policy, RandomFill random)
    : store_(std::move(store)),
      audit_(std::move(audit)),
      audience_(std::move(audience)),
      code_pepper_(code_pepper),
      policy_(std::move(policy)),
      random_(std::move(random)) {
    // The limits are applied to the stored copy, so policy() reports the lifetime really in use: 0
    // becomes 1, 3600 becomes 600, and 300 stays as it is.
    if (policy_.pending_ttl_secs < kMinPendingTtlSecs)
        policy_.pending_ttl_secs = kMinPendingTtlSecs;
    if (policy_.pending_ttl_secs > kMaxPendingTtlSecs)
        policy_.pending_ttl_secs = kMaxPendingTtlSecs;
}

PairingService PairingService::create(std::shared_ptr<PairingStore> store,
                                      std::shared_ptr<PairingAuditSink> audit, std::string audience,
                                      std::span<const std::uint8_t, 32> code_pepper,
                                      PairingCodePolicy policy, RandomFill random) {
    return PairingService(std::move(store), std::move(audit), std::move(audience), code_pepper,
                          std::move(policy), std::move(random));
}

// Relaxed order is enough because the number is a statistic and no other data is published through
// it.
std::uint64_t PairingService::unknown_kid_count() noexcept {
    return g_unknown_kids.load(std::memory_order_relaxed);
}

// Dates both a pending pairing and the deadline for the local acceptance. Saturating keeps a huge
// clock value from wrapping to a time in the past, which would make the entry expire at once.
std::uint64_t PairingService::expiry_from(std::uint64_t now) const noexcept {
    return saturating_add(now, policy_.pending_ttl_secs);
}

// A known kid returns its key unverified, and the caller must then verify the message. An unknown
// kid gets its verification here and ends in KeyUnknown. Either way one signature check is done,
// so response time does not reveal which kids exist. The kind must be the one the caller verifies
// with, or the work would differ.
std::expected<PublicKeyBytes, PairingError> PairingService::lookup_with_decoy(
    const Kid& kid, const SignedDeviceMessage& message, DeviceMessageKind kind) const {
    if (auto key = store_->find_device_key(kid))
        return *key;
    // Same work as a known kid; the outcome is thrown away.
    (void)verify_device_message(message, kind, audience_, pairing_decoy_public_key());
    g_unknown_kids.fetch_add(1, std::memory_order_relaxed);
    return fail<PublicKeyBytes>(PairingErrorKind::KeyUnknown);
}

std::expected<PublicKeyBytes, PairingError> PairingService::find_device_key(
    const Kid& kid, const SignedDeviceMessage& message) const {
    return lookup_with_decoy(kid, message, DeviceMessageKind::RotationCurrentKey);
}

// The store is given the purpose as a number and answers with the challenge it had issued.
// Matching its binding and nonce against the message is left to the caller, so a message that
// fails that comparison has already spent its challenge.
std::expected<Challenge, PairingError> PairingService::consume(const ChallengeId& id,
                                                               DevicePurpose purpose,
                                                               std::uint64_t now) const {
    auto challenge = store_->consume_challenge(id, static_cast<std::uint8_t>(purpose), now);
    if (!challenge)
        return std::unexpected(PairingError::of_challenge(challenge.error()));
    return std::move(*challenge);
}

// Returns whether the token is restricted, not whether it is valid; a bad token is an error. The
// claims are taken as already decoded and are compared with the store's present state, so a token
// stops working as soon as its key or device changes. Nothing is audited here; the calling
// operation does that.
std::expected<bool, PairingError> PairingService::check_device_token(
    const DeviceTokenClaims& claims) const {
    const auto active = store_->active_key(claims.kid);
    if (!active)
        return fail<bool>(PairingErrorKind::KeyNotActive);
    // The key must belong to the device the token names, otherwise claims could pair one device's
    // active key with another device's record.
    if (!ct_equal(active->device_id, claims.device_id))
        return fail<bool>(PairingErrorKind::DeviceMismatch);
    const auto device = store_->device_record(claims.device_id);
    if (!device)
        return fail<bool>(PairingErrorKind::DeviceMismatch);
    // Both the kid and its sequence must be the device's current ones. If the record stands at
    // key_seq 3, a token with key_seq 2 is stale even when its kid matches.
    if (!ct_equal(device->kid, claims.kid) || device->key_seq != claims.key_seq)
        return fail<bool>(PairingErrorKind::StaleToken);
    // The restricted flag must agree with the device's state in both directions. A restricted
    // token is therefore refused once the device has been accepted, and the device has to
    // authenticate again to get a full one. Any state number without a case counts as revoked, so
    // an unknown value never grants access.
    switch (device->state) {
        case kDeviceAwaitingAcceptance:
            if (!claims.restricted)
                return fail<bool>(PairingErrorKind::StaleToken);
            return true;
        case kDeviceAccepted:
            if (claims.restricted)
                return fail<bool>(PairingErrorKind::StaleToken);
            return false;
        default:
            return fail<bool>(PairingErrorKind::DeviceRevoked);
    }
}

std::expected<void, PairingError> PairingService::require_full_token(
    const DeviceTokenClaims& claims) const {
    auto restricted = check_device_token(claims);
    if (!restricted)
        return std::unexpected(restricted.error());
    // The token is genuine for this device, but the device still waits for its local acceptance,
    // so the error differs from that of a stale token.
    if (*restricted)
        return std::unexpected(PairingError::of(PairingErrorKind::NotAccepted));
    return {};
}

// Exchanges a signed proof for a token grant. Failures are audited under DeviceAuth, while a grant
// leaves no audit record here.
std::expected<DeviceTokenGrant, PairingError> PairingService::authenticate_device(
    std::span<const std::uint8_t> cose_bytes, std::uint64_t now) const {
    // ZEL_TRY leaves the enclosing function with the error when its expression fails. Inside the
    // lambda that function is run(), so the error still passes through audited() below. Moving a
    // step out of the lambda would lose its audit record.
    auto run = [&]() -> std::expected<DeviceTokenGrant, PairingError> {
        SignedDeviceMessage message;
        ZEL_TRY(message, SignedDeviceMessage::from_bytes(cose_bytes));
        DeviceAuthProof proof;
        ZEL_TRY(proof, decode_device_auth_proof(message.payload));
        const Kid header_kid = message.kid();
        PublicKeyBytes key{};
        ZEL_TRY(key, lookup_with_decoy(header_kid, message, DeviceMessageKind::DeviceAuth));
        ZEL_TRY_VOID(verify_device_message(message, DeviceMessageKind::DeviceAuth, audience_, key));
        // The header kid chose the verification key, while the payload's kid is used for
        // everything after this line. They must be equal, or a device could sign with its own key
        // and be granted a token for another.
        if (!ct_equal(proof.kid, header_kid))
            return fail<DeviceTokenGrant>(PairingErrorKind::KidMismatch);
        Challenge challenge;
        ZEL_TRY(challenge, consume(proof.challenge_id, DevicePurpose::DeviceAuth, now));
        // The nonce and kid are compared with what the store kept at issue, which ties the
        // signature to this one challenge and key.
        if (!all_of(challenge.binding.tag == ChallengeBinding::Tag::DeviceAuth,
                    ct_equal(challenge.binding.kid, proof.kid),
                    ct_equal(challenge.nonce.span(), proof.nonce)))
            return fail<DeviceTokenGrant>(PairingErrorKind::ChallengeMismatch);
        // The lookup above only had to find a key to verify with, and that key may no longer be
        // active. Asking after the signature check means the key's state is told only to someone
        // who can sign with it.
        if (!store_->active_key(proof.kid))
            return fail<DeviceTokenGrant>(PairingErrorKind::KeyNotActive);
        return store_->grant_device_token(proof.challenge_id, proof.kid, now);
    };
    return audited(*audit_, DevicePurpose::DeviceAuth, run());
}

// The device is not known yet, so the key comes from the message itself and no store lookup or
// decoy is involved. The signature proves that the sender holds that key, not who the sender is;
// the operator's confirmation of the code and fingerprint settles that.
std::expected<SubmissionRecord, PairingError> PairingService::submit_pairing(
    std::span<const std::uint8_t> cose_bytes, std::uint64_t now) const {
    auto run = [&]() -> std::expected<SubmissionRecord, PairingError> {
        SignedDeviceMessage message;
        ZEL_TRY(message, SignedDeviceMessage::from_bytes(cose_bytes));
        auto proof = decode_pairing_proof(message.payload);
        if (!proof)
            return std::unexpected(proof.error());
        ZEL_TRY_VOID(check_code_policy(policy_.alphabet, proof->code));
        // Ties the header to the embedded key: the kid must be the one derived from the public key
        // that verifies the message.
        if (!ct_equal(message.kid(), kid_of_public_key(proof->device_public_key)))
            return fail<SubmissionRecord>(PairingErrorKind::KidMismatch);
        ZEL_TRY_VOID(verify_device_message(message, DeviceMessageKind::DevicePairing, audience_,
                                           proof->device_public_key));
        Challenge challenge;
        ZEL_TRY(challenge, consume(proof->challenge_id, DevicePurpose::DevicePairing, now));
        if (!all_of(challenge.binding.tag == ChallengeBinding::Tag::Pairing,
                    ct_equal(challenge.nonce.span(), proof->nonce)))
            return fail<SubmissionRecord>(PairingErrorKind::ChallengeMismatch);
        // The store gets this keyed hash instead of the code. These bytes must have the same form
        // as those code_lookup_key hashes for a typed code, or the operator's code would never
        // find the pairing.
        const CodeLookupKey lookup_key = hmac_sha256(code_pepper_.span(), proof->code.bytes());
        const auto expiry = expiry_from(now);
        PairingId pairing_id{};
        // The id is drawn before the store is called, so a failing random source ends the
        // operation with no pairing stored. By then the challenge has been consumed, and the
        // device needs a new one to try again.
        if (!random_(pairing_id))
            return fail<SubmissionRecord>(PairingErrorKind::Rng);
        SubmissionRecord record;
        ZEL_TRY(record, store_->submit_pairing(lookup_key, proof->device_public_key,
                                               proof->challenge_id, pairing_id, expiry, now));
        // Logs the id from the store's record rather than the proposed one, since the store
        // decides which pairing the submission belongs to.
        audit_->record(PairingAuditEvent::pairing_submitted(record.pairing_id, record.outcome));
        return record;
    };
    return audited(*audit_, DevicePurpose::DevicePairing, run());
}

// Needs two proofs from the same device: a message signed with its key over a fresh challenge, and
// a restricted token. The acceptance also names the tenant, so the device agrees to one particular
// tenant.
std::expected<LocalAnswerRecord, PairingError> PairingService::accept_locally(
    std::span<const std::uint8_t> cose_bytes, const PairingId& pairing,
    const DeviceTokenClaims& claims, std::uint64_t now) const {
    auto run = [&]() -> std::expected<LocalAnswerRecord, PairingError> {
        SignedDeviceMessage message;
        ZEL_TRY(message, SignedDeviceMessage::from_bytes(cose_bytes));
        PairingAcceptance acceptance;
        ZEL_TRY(acceptance, decode_pairing_acceptance(message.payload));
        const Kid header_kid = message.kid();
        PublicKeyBytes key{};
        ZEL_TRY(key,
                lookup_with_decoy(header_kid, message, DeviceMessageKind::DevicePairingAccept));
        ZEL_TRY_VOID(
            verify_device_message(message, DeviceMessageKind::DevicePairingAccept, audience_, key));
        if (!ct_equal(acceptance.kid, header_kid))
            return fail<LocalAnswerRecord>(PairingErrorKind::KidMismatch);
        Challenge challenge;
        ZEL_TRY(challenge,
                consume(acceptance.challenge_id, DevicePurpose::DevicePairingAccept, now));
        if (!all_of(challenge.binding.tag == ChallengeBinding::Tag::PairingAccept,
                    ct_equal(challenge.binding.device_id, acceptance.device_id),
                    ct_equal(challenge.binding.kid, acceptance.kid),
                    ct_equal(challenge.nonce.span(), acceptance.nonce)))
            return fail<LocalAnswerRecord>(PairingErrorKind::ChallengeMismatch);
        // Token and signed message must speak of the same device and key; each could be valid
        // alone and still come from different devices.
        if (!all_of(ct_equal(claims.device_id, acceptance.device_id),
                    ct_equal(claims.kid, acceptance.kid)))
            return fail<LocalAnswerRecord>(PairingErrorKind::DeviceMismatch);
        bool restricted = false;
        ZEL_TRY(restricted, check_device_token(claims));
        // An unrestricted result means the device was accepted before, so there is nothing left to
        // answer.
        if (!restricted)
            return fail<LocalAnswerRecord>(PairingErrorKind::NotAwaitingAcceptance);
        const auto device = store_->device_record(acceptance.device_id);
        if (!device)
            return fail<LocalAnswerRecord>(PairingErrorKind::DeviceMismatch);
        // The tenant the device signed for must be the one on its record. A device shown a
        // different tenant than the operator confirmed is stopped here.
        if (!ct_equal(device->tenant_id, acceptance.tenant_id))
            return fail<LocalAnswerRecord>(PairingErrorKind::TenantMismatch);
        LocalAnswerRecord record;
        ZEL_TRY(record,
                store_->accept_locally(acceptance.challenge_id, pairing, acceptance.device_id,
                                       acceptance.kid, acceptance.tenant_id, now));
        audit_->record(PairingAuditEvent::local_accepted(record.id));
        return record;
    };
    return audited(*audit_, DevicePurpose::DevicePairingAccept, run());
}

// Rests on the restricted token alone, with no signed message and no challenge. Failures are
// audited under the same purpose as those of accept_locally.
std::expected<void, PairingError> PairingService::refuse_locally(
    const PairingId& pairing, const DeviceTokenClaims& claims) const {
    auto run = [&]() -> std::expected<void, PairingError> {
        bool restricted = false;
        ZEL_TRY(restricted, check_device_token(claims));
        if (!restricted)
            return std::unexpected(PairingError::of(PairingErrorKind::NotAwaitingAcceptance));
        LocalAnswerRecord record;
        ZEL_TRY(record, store_->refuse_locally(pairing, claims, claims.kid, claims.key_seq));
        audit_->record(PairingAuditEvent::local_refused(record.id));
        return {};
    };
    return audited(*audit_, DevicePurpose::DevicePairingAccept, run());
}

// Replaces a device's key with the consent of both keys: the current key authorises the change and
// the new key proves that the sender holds it. The two messages carry one identical statement and
// differ in who signed them.
std::expected<RotationRecord, PairingError> PairingService::rotate_key(
    std::span<const std::uint8_t> current_key_bytes, std::span<const std::uint8_t> new_key_bytes,
    const DeviceTokenClaims& claims, std::uint64_t now) const {
    auto run = [&]() -> std::expected<RotationRecord, PairingError> {
        SignedDeviceMessage by_current;
        SignedDeviceMessage by_new;
        ZEL_TRY(by_current, SignedDeviceMessage::from_bytes(current_key_bytes));
        ZEL_TRY(by_new, SignedDeviceMessage::from_bytes(new_key_bytes));
        // Comparing the raw bytes lets the code decode one payload and rely on it for both
        // signatures.
        if (by_current.payload != by_new.payload)
            return std::unexpected(
                PairingError::invalid_format(format_text::kRotationPayloadsDiffer));
        RotationStatement statement;
        ZEL_TRY(statement, decode_rotation_statement(by_current.payload));
        // Checked before any signature, as the statement's kid picks the key for the first message
        // and its new key verifies the second.
        if (!ct_equal(by_current.kid(), statement.current_kid))
            return fail<RotationRecord>(PairingErrorKind::KidMismatch);
        const Kid new_kid = kid_of_public_key(statement.new_public_key);
        if (!ct_equal(by_new.kid(), new_kid))
            return fail<RotationRecord>(PairingErrorKind::KidMismatch);
        PublicKeyBytes current_key{};
        ZEL_TRY(current_key, lookup_with_decoy(statement.current_kid, by_current,
                                               DeviceMessageKind::RotationCurrentKey));
        ZEL_TRY_VOID(verify_device_message(by_current, DeviceMessageKind::RotationCurrentKey,
                                           audience_, current_key));
        ZEL_TRY_VOID(verify_device_message(by_new, DeviceMessageKind::RotationNewKey, audience_,
                                           statement.new_public_key));
        Challenge challenge;
        ZEL_TRY(challenge, consume(statement.challenge_id, DevicePurpose::DeviceRotation, now));
        if (!all_of(challenge.binding.tag == ChallengeBinding::Tag::Rotation,
                    ct_equal(challenge.binding.device_id, statement.device_id),
                    ct_equal(challenge.binding.kid, statement.current_kid),
                    ct_equal(challenge.nonce.span(), statement.nonce)))
            return fail<RotationRecord>(PairingErrorKind::ChallengeMismatch);
        if (!all_of(ct_equal(claims.device_id, statement.device_id),
                    ct_equal(claims.kid, statement.current_kid)))
            return fail<RotationRecord>(PairingErrorKind::DeviceMismatch);
        bool restricted = false;
        ZEL_TRY(restricted, check_device_token(claims));
        // A device still waiting for its local acceptance may not change its key; the acceptance
        // is bound to the kid it was paired with.
        if (restricted)
            return fail<RotationRecord>(PairingErrorKind::NotAccepted);
        const auto active = store_->active_key(statement.current_kid);
        if (!active)
            return fail<RotationRecord>(PairingErrorKind::KeyNotActive);
        if (!ct_equal(active->device_id, statement.device_id))
            return fail<RotationRecord>(PairingErrorKind::DeviceMismatch);
        // The new sequence must be exactly one above the active one: with 4 active, 5 passes while
        // 4 and 6 fail. The test for the maximum comes first because adding one there would wrap
        // to 0 and let a statement with key_seq 0 through.
        if (active->key_seq == std::numeric_limits<std::uint64_t>::max() ||
            active->key_seq + 1 != statement.key_seq)
            return fail<RotationRecord>(PairingErrorKind::KeySeq);
        // A key the store has seen before cannot return through a rotation.
        if (store_->public_key_used(statement.new_public_key))
            return fail<RotationRecord>(PairingErrorKind::KeyReused);
        RotationRecord record;
        // Passes the sequence that was just checked, so the store can tell whether the key changed
        // between that read and this write.
        ZEL_TRY(record, store_->rotate_key(statement.challenge_id, statement.device_id,
                                           statement.current_kid, active->key_seq,
                                           statement.new_public_key, now));
        audit_->record(PairingAuditEvent::key_rotated(record.device_id, statement.current_kid,
                                                      record.new_kid, record.key_seq));
        return record;
    };
    return audited(*audit_, DevicePurpose::DeviceRotation, run());
}

// Takes no token, so a binding whose purpose number lies above the Pairing tag is turned away
// before the store is asked. Challenges for local acceptance and rotation have their own path in
// issue_token_challenge.
std::expected<Challenge, PairingError> PairingService::issue_challenge(
    const ChallengeBinding& binding, std::uint64_t a, std::uint64_t b) const {
    if (binding.purpose() > static_cast<std::uint8_t>(ChallengeBinding::Tag::Pairing))
        return fail<Challenge>(PairingErrorKind::WrongPurpose);
    auto challenge = store_->issue_challenge(binding, a, b);
    if (!challenge)
        return std::unexpected(PairingError::of_challenge(challenge.error()));
    return std::move(*challenge);
}

// The binding is built from the checked claims, so a device can obtain a challenge only for itself
// and its current key. Acceptance needs a restricted token and rotation a full one, the same rule
// that accept_locally and rotate_key apply when the answer arrives.
std::expected<Challenge, PairingError> PairingService::issue_token_challenge(
    std::uint8_t purpose, const DeviceTokenClaims& claims, std::uint64_t a, std::uint64_t b) const {
    ChallengeBinding binding;
    switch (purpose) {
        case static_cast<std::uint8_t>(DevicePurpose::DevicePairingAccept): {
            bool restricted = false;
            ZEL_TRY(restricted, check_device_token(claims));
            if (!restricted)
                return fail<Challenge>(PairingErrorKind::NotAwaitingAcceptance);
            binding = ChallengeBinding::pairing_accept(claims.device_id, claims.kid);
            break;
        }
        case static_cast<std::uint8_t>(DevicePurpose::DeviceRotation): {
            bool restricted = false;
            ZEL_TRY(restricted, check_device_token(claims));
            if (restricted)
                return fail<Challenge>(PairingErrorKind::NotAccepted);
            binding = ChallengeBinding::rotation(claims.device_id, claims.kid);
            break;
        }
        default:
            return fail<Challenge>(PairingErrorKind::WrongPurpose);
    }
    auto challenge = store_->issue_challenge(binding, a, b);
    if (!challenge)
        return std::unexpected(PairingError::of_challenge(challenge.error()));
    return std::move(*challenge);
}

// Normalising comes first, so that different ways of typing one code lead to one key. The policy
// is then checked on the normalised form, before any hash is made.
std::expected<CodeLookupKey, PairingError> code_lookup_key(const PairingService& service,
                                                           std::string_view code) {
    auto normalised = normalize_pairing_code(code);
    if (!normalised)
        return std::unexpected(normalised.error());
    ZEL_TRY_VOID(check_code_policy(service.policy_.alphabet, *normalised));
    return hmac_sha256(service.code_pepper_.span(), normalised->bytes());
}

std::expected<PairingView, PairingError> PairingService::pairing_by_code(std::string_view code,
                                                                         std::uint64_t now) const {
    CodeLookupKey key{};
    ZEL_TRY(key, code_lookup_key(*this, code));
    return store_->pairing_by_code(key, now);
}

// The store compares the fingerprint and closes the code; this method supplies a fresh device id
// and the deadline for the local acceptance. It does its own auditing instead of using audited(),
// because refusals have event kinds of their own.
std::expected<ConfirmationRecord, PairingError> PairingService::confirm_pairing(
    std::string_view code, std::uint64_t fingerprint_value, const TenantId& tenant_id,
    std::string_view tenant_display, std::uint64_t now) const {
    auto run = [&]() -> std::expected<ConfirmationRecord, PairingError> {
        CodeLookupKey key{};
        ZEL_TRY(key, code_lookup_key(*this, code));
        DeviceId device_id{};
        if (!random_(device_id))
            return fail<ConfirmationRecord>(PairingErrorKind::Rng);
        return store_->confirm_pairing(key, fingerprint_value, tenant_id, tenant_display, device_id,
                                       expiry_from(now), now);
    };
    auto result = run();
    if (result) {
        audit_->record(PairingAuditEvent::pairing_confirmed(result->pairing_id, result->device_id));
        return result;
    }
    // A closed code or a wrong fingerprint leaves two records, the specific one first and then the
    // general refusal. Other errors, a malformed code among them, leave just the refusal. Anyone
    // counting refusals should count the general kind.
    if (result.error().kind == PairingErrorKind::PairingClosed)
        audit_->record(PairingAuditEvent::confirm_on_closed_code());
    if (result.error().kind == PairingErrorKind::FingerprintMismatch)
        audit_->record(PairingAuditEvent::fingerprint_mismatch());
    audit_->record(PairingAuditEvent::confirm_refused(result.error()));
    return result;
}

// The record is written after the store has succeeded; a failed revocation returns its error and
// leaves no trace in the audit.
std::expected<void, PairingError> PairingService::revoke_key(const Kid& kid) const {
    ZEL_TRY_VOID(store_->revoke_key(kid));
    audit_->record(PairingAuditEvent::key_revoked(kid));
    return {};
}

std::expected<DeviceRevocation, PairingError> PairingService::revoke_device(
    const DeviceId& device_id) const {
    auto answer = store_->revoke_device(device_id);
    if (answer)
        audit_->record(PairingAuditEvent::device_revoked(device_id));
    return answer;
}

AcceptanceExpiry PairingService::expire_acceptances(std::uint64_t now) const {
    auto answer = store_->expire_acceptances(now);
    // The store has already finished the sweep, so these records follow the change. With three
    // expired pairings three events are written, and with none the log stays untouched.
    for (const auto& id : answer.ids)
        audit_->record(PairingAuditEvent::acceptance_expired(id));
    return answer;
}

std::expected<PairingView, PairingError> PairingService::pairing_state(std::uint64_t a,
                                                                       std::uint64_t b) const {
    return store_->pairing_state(a, b);
}

}  // namespace zel::identity
