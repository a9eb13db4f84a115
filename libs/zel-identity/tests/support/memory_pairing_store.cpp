#include "memory_pairing_store.hpp"

namespace zel::identity {
namespace {

template <typename T>
std::expected<T, PairingError> fail(PairingErrorKind kind) {
    return std::unexpected(PairingError::of(kind));
}

constexpr std::uint8_t kDeviceRevokedState = 2;

}  // namespace

MemoryPairingStore::MemoryPairingStore(RandomFill random) : random_(std::move(random)) {}

std::expected<Challenge, ChallengeError> MemoryPairingStore::issue_challenge(
    const ChallengeBinding& binding, std::uint64_t now, std::uint64_t validity_secs) {
    auto challenge = Challenge::issue(binding, now, validity_secs, random_);
    if (!challenge)
        return challenge;
    const std::lock_guard guard(mutex_);
    if (challenges_.contains(challenge->challenge_id))
        return std::unexpected(ChallengeError::Duplicate);
    challenges_.emplace(challenge->challenge_id, StoredChallenge{*challenge, false});
    return challenge;
}

std::expected<Challenge, ChallengeError> MemoryPairingStore::consume_challenge(
    const ChallengeId& id, std::uint8_t purpose, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    const auto it = challenges_.find(id);
    if (it == challenges_.end())
        return std::unexpected(ChallengeError::Unknown);
    if (now > it->second.challenge.exp)
        return std::unexpected(ChallengeError::Expired);
    if (it->second.challenge.binding.purpose() != purpose)
        return std::unexpected(ChallengeError::PurposeMismatch);
    if (it->second.used)
        return std::unexpected(ChallengeError::Consumed);
    it->second.used = true;
    return it->second.challenge;
}

std::optional<ActiveKey> MemoryPairingStore::active_key(const Kid& kid) {
    const std::lock_guard guard(mutex_);
    const auto it = keys_.find(kid);
    if (it == keys_.end() || it->second.state != KeyState::Active)
        return std::nullopt;
    return ActiveKey{it->second.key_seq, it->second.device_id};
}

std::optional<PublicKeyBytes> MemoryPairingStore::find_device_key(const Kid& kid) {
    const std::lock_guard guard(mutex_);
    const auto it = keys_.find(kid);
    if (it == keys_.end())
        return std::nullopt;
    return it->second.public_key;
}

std::optional<StoredDevice> MemoryPairingStore::device_record(const DeviceId& device_id) {
    const std::lock_guard guard(mutex_);
    const auto it = devices_.find(device_id);
    if (it == devices_.end())
        return std::nullopt;
    return it->second.record;
}

bool MemoryPairingStore::public_key_used(const PublicKeyBytes& public_key) {
    const std::lock_guard guard(mutex_);
    for (const auto& [kid, key] : keys_) {
        if (key.public_key == public_key)
            return true;
    }
    for (const auto& [id, pairing] : pairings_) {
        if (pairing.status == PairingStatus::Pending && pairing.device_public_key == public_key)
            return true;
    }
    return false;
}

std::expected<void, PairingError> MemoryPairingStore::revoke_key(const Kid& kid) {
    const std::lock_guard guard(mutex_);
    const auto it = keys_.find(kid);
    if (it == keys_.end())
        return std::unexpected(PairingError::of(PairingErrorKind::KeyUnknown));
    it->second.state = KeyState::Revoked;
    return {};
}

std::expected<DeviceRevocation, PairingError> MemoryPairingStore::revoke_device(
    const DeviceId& device_id) {
    const std::lock_guard guard(mutex_);
    const auto it = devices_.find(device_id);
    if (it == devices_.end())
        return fail<DeviceRevocation>(PairingErrorKind::DeviceMismatch);
    it->second.record.state = kDeviceRevokedState;
    DeviceRevocation answer{device_id, 0};
    for (auto& [kid, key] : keys_) {
        if (key.device_id == device_id && key.state != KeyState::Revoked) {
            key.state = KeyState::Revoked;
            ++answer.revoked_keys;
        }
    }
    return answer;
}

std::expected<DeviceTokenGrant, PairingError> MemoryPairingStore::grant_device_token(
    const ChallengeId&, const Kid& kid, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    const auto key = keys_.find(kid);
    if (key == keys_.end() || key->second.state != KeyState::Active)
        return fail<DeviceTokenGrant>(PairingErrorKind::KeyNotActive);
    const auto device = devices_.find(key->second.device_id);
    if (device == devices_.end())
        return fail<DeviceTokenGrant>(PairingErrorKind::DeviceMismatch);
    const auto& record = device->second.record;
    if (record.state != kDeviceAwaitingAcceptance && record.state != kDeviceAccepted)
        return fail<DeviceTokenGrant>(PairingErrorKind::DeviceRevoked);
    return DeviceTokenGrant{device->first,
                            record.tenant_id,
                            device->second.tenant_display,
                            kid,
                            record.key_seq,
                            record.state == kDeviceAwaitingAcceptance,
                            now};
}

std::expected<RotationRecord, PairingError> MemoryPairingStore::rotate_key(
    const ChallengeId&, const DeviceId& device_id, const Kid& current_kid,
    std::uint64_t current_key_seq, const PublicKeyBytes& new_key, std::uint64_t) {
    const std::lock_guard guard(mutex_);
    const auto device = devices_.find(device_id);
    if (device == devices_.end())
        return fail<RotationRecord>(PairingErrorKind::DeviceMismatch);
    auto& record = device->second.record;
    const auto current = keys_.find(current_kid);
    if (record.kid != current_kid || record.key_seq != current_key_seq || current == keys_.end() ||
        current->second.state != KeyState::Active)
        return fail<RotationRecord>(PairingErrorKind::Conflict);
    const Kid new_kid = kid_of_public_key(new_key);
    if (keys_.contains(new_kid))
        return fail<RotationRecord>(PairingErrorKind::KeyReused);
    current->second.state = KeyState::Historical;
    record.kid = new_kid;
    record.key_seq = current_key_seq + 1;
    keys_.emplace(new_kid, StoredKey{new_key, device_id, record.key_seq, KeyState::Active});
    return RotationRecord{device_id, new_kid, record.key_seq};
}

MemoryPairingStore::Pairing* MemoryPairingStore::live_pairing_by_code(
    const CodeLookupKey& lookup_key, std::uint64_t now) {
    const auto code = codes_.find(lookup_key);
    if (code == codes_.end())
        return nullptr;
    const auto it = pairings_.find(code->second);
    if (it == pairings_.end())
        return nullptr;
    if (it->second.status == PairingStatus::Pending && now > it->second.expires_at) {
        it->second.status = PairingStatus::Expired;
        codes_.erase(code);
        return nullptr;
    }
    return &it->second;
}

PairingView MemoryPairingStore::view_of(const Pairing& p) const {
    return PairingView{p.pairing_id, kid_of_public_key(p.device_public_key), p.status, p.expires_at,
                       p.device_id};
}

std::expected<SubmissionRecord, PairingError> MemoryPairingStore::submit_pairing(
    const CodeLookupKey& lookup_key, const PublicKeyBytes& device_public_key, const ChallengeId&,
    const PairingId& proposed_pairing_id, std::uint64_t expiry, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    if (auto* existing = live_pairing_by_code(lookup_key, now)) {
        if (existing->status != PairingStatus::Pending)
            return SubmissionRecord{existing->pairing_id, SubmissionOutcome::CodeClosed};
        if (existing->submissions >= kMaxSubmissionsPerCode)
            return SubmissionRecord{existing->pairing_id, SubmissionOutcome::Saturated};
        ++existing->submissions;
        if (existing->device_public_key == device_public_key)
            return SubmissionRecord{existing->pairing_id, SubmissionOutcome::Resubmitted};
        // Two devices behind one code: neither may be confirmed.
        existing->contested = true;
        return SubmissionRecord{existing->pairing_id, SubmissionOutcome::Contested};
    }
    if (pairings_.contains(proposed_pairing_id))
        return fail<SubmissionRecord>(PairingErrorKind::Conflict);
    Pairing pairing;
    pairing.pairing_id = proposed_pairing_id;
    pairing.lookup_key = lookup_key;
    pairing.device_public_key = device_public_key;
    pairing.expires_at = expiry;
    pairing.submissions = 1;
    pairings_.emplace(proposed_pairing_id, pairing);
    codes_[lookup_key] = proposed_pairing_id;
    return SubmissionRecord{proposed_pairing_id, SubmissionOutcome::New};
}

std::expected<PairingView, PairingError> MemoryPairingStore::pairing_by_code(
    const CodeLookupKey& lookup_key, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    const auto* pairing = live_pairing_by_code(lookup_key, now);
    if (pairing == nullptr)
        return fail<PairingView>(PairingErrorKind::PairingUnknown);
    return view_of(*pairing);
}

std::expected<ConfirmationRecord, PairingError> MemoryPairingStore::confirm_pairing(
    const CodeLookupKey& lookup_key, std::uint64_t fingerprint_value, const TenantId& tenant_id,
    std::string_view tenant_display, const DeviceId& proposed_device_id,
    std::uint64_t acceptance_deadline, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    auto* pairing = live_pairing_by_code(lookup_key, now);
    if (pairing == nullptr)
        return fail<ConfirmationRecord>(PairingErrorKind::PairingUnknown);
    if (pairing->status != PairingStatus::Pending)
        return fail<ConfirmationRecord>(PairingErrorKind::PairingClosed);
    if (pairing->contested)
        return fail<ConfirmationRecord>(PairingErrorKind::PairingContested);
    const Kid kid = kid_of_public_key(pairing->device_public_key);
    if (pairing_fingerprint_value(kid) != fingerprint_value)
        return fail<ConfirmationRecord>(PairingErrorKind::FingerprintMismatch);
    if (devices_.contains(proposed_device_id) || keys_.contains(kid))
        return fail<ConfirmationRecord>(PairingErrorKind::Conflict);
    Device device;
    device.record = StoredDevice{tenant_id, kid, 0, kDeviceAwaitingAcceptance};
    device.pairing_id = pairing->pairing_id;
    device.tenant_display = std::string(tenant_display);
    device.acceptance_deadline = acceptance_deadline;
    devices_.emplace(proposed_device_id, device);
    keys_.emplace(kid,
                  StoredKey{pairing->device_public_key, proposed_device_id, 0, KeyState::Active});
    pairing->status = PairingStatus::Confirmed;
    pairing->device_id = proposed_device_id;
    return ConfirmationRecord{pairing->pairing_id, proposed_device_id, tenant_id,
                              std::string(tenant_display), acceptance_deadline};
}

std::expected<LocalAnswerRecord, PairingError> MemoryPairingStore::accept_locally(
    const ChallengeId&, const PairingId& pairing_id, const DeviceId& device_id, const Kid&,
    const TenantId& tenant_id, std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    const auto pairing = pairings_.find(pairing_id);
    if (pairing == pairings_.end())
        return fail<LocalAnswerRecord>(PairingErrorKind::PairingUnknown);
    if (pairing->second.device_id != device_id)
        return fail<LocalAnswerRecord>(PairingErrorKind::DeviceMismatch);
    auto& device = devices_.at(device_id);
    if (device.record.state != kDeviceAwaitingAcceptance)
        return fail<LocalAnswerRecord>(PairingErrorKind::NotAwaitingAcceptance);
    if (now > device.acceptance_deadline)
        return fail<LocalAnswerRecord>(PairingErrorKind::AcceptanceExpired);
    device.record.state = kDeviceAccepted;
    pairing->second.status = PairingStatus::Accepted;
    return LocalAnswerRecord{pairing_id, device_id, tenant_id};
}

std::expected<LocalAnswerRecord, PairingError> MemoryPairingStore::refuse_locally(
    const PairingId& pairing_id, const DeviceTokenClaims& claims, const Kid&, std::uint64_t) {
    const std::lock_guard guard(mutex_);
    const auto pairing = pairings_.find(pairing_id);
    if (pairing == pairings_.end())
        return fail<LocalAnswerRecord>(PairingErrorKind::PairingUnknown);
    if (pairing->second.device_id != claims.device_id)
        return fail<LocalAnswerRecord>(PairingErrorKind::DeviceMismatch);
    auto& device = devices_.at(claims.device_id);
    if (device.record.state != kDeviceAwaitingAcceptance)
        return fail<LocalAnswerRecord>(PairingErrorKind::NotAwaitingAcceptance);
    device.record.state = kDeviceRevokedState;
    for (auto& [kid, key] : keys_) {
        if (key.device_id == claims.device_id)
            key.state = KeyState::Revoked;
    }
    pairing->second.status = PairingStatus::Refused;
    return LocalAnswerRecord{pairing_id, claims.device_id, device.record.tenant_id};
}

std::expected<PairingView, PairingError> MemoryPairingStore::pairing_state(std::uint64_t a,
                                                                           std::uint64_t b) {
    PairingId id{};
    for (std::size_t i = 0; i < 8; ++i) {
        id[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
        id[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
    }
    const std::lock_guard guard(mutex_);
    const auto it = pairings_.find(id);
    if (it == pairings_.end())
        return fail<PairingView>(PairingErrorKind::PairingUnknown);
    return view_of(it->second);
}

AcceptanceExpiry MemoryPairingStore::expire_acceptances(std::uint64_t now) {
    const std::lock_guard guard(mutex_);
    AcceptanceExpiry answer;
    for (auto& [device_id, device] : devices_) {
        if (device.record.state != kDeviceAwaitingAcceptance || now <= device.acceptance_deadline)
            continue;
        device.record.state = kDeviceRevokedState;
        for (auto& [kid, key] : keys_) {
            if (key.device_id == device_id)
                key.state = KeyState::Revoked;
        }
        if (auto p = pairings_.find(device.pairing_id); p != pairings_.end())
            p->second.status = PairingStatus::Expired;
        answer.ids.push_back(device.pairing_id);
    }
    return answer;
}

}  // namespace zel::identity
