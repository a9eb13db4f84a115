#include "pairing_audit.hpp"

#include <fmt/format.h>

#include <ostream>

#include "zel/base/hex.hpp"

namespace zel::identity {

std::string_view debug_name(SubmissionOutcome outcome) noexcept {
    switch (outcome) {
        case SubmissionOutcome::New:
            return "New";
        case SubmissionOutcome::Resubmitted:
            return "Resubmitted";
        case SubmissionOutcome::Contested:
            return "Contested";
        case SubmissionOutcome::CodeClosed:
            return "CodeClosed";
        case SubmissionOutcome::Saturated:
            return "Saturated";
    }
    return "New";
}

std::ostream& operator<<(std::ostream& out, SubmissionOutcome outcome) {
    return out << debug_name(outcome);
}

using Event = PairingAuditEvent;

Event Event::verification_failed(DevicePurpose purpose, PairingError error) {
    Event e;
    e.kind = Kind::VerificationFailed;
    e.purpose = purpose;
    e.error = std::move(error);
    return e;
}
Event Event::pairing_submitted(const PairingId& pairing_id, SubmissionOutcome outcome) {
    Event e;
    e.kind = Kind::PairingSubmitted;
    e.id = pairing_id;
    e.outcome = outcome;
    return e;
}
Event Event::pairing_confirmed(const PairingId& pairing_id, const DeviceId& device_id) {
    Event e;
    e.kind = Kind::PairingConfirmed;
    e.id = pairing_id;
    e.id2 = device_id;
    return e;
}
Event Event::confirm_refused(PairingError error) {
    Event e;
    e.kind = Kind::ConfirmRefused;
    e.error = std::move(error);
    return e;
}
Event Event::fingerprint_mismatch() {
    Event e;
    e.kind = Kind::FingerprintMismatch;
    return e;
}
Event Event::confirm_on_closed_code() {
    Event e;
    e.kind = Kind::ConfirmOnClosedCode;
    return e;
}
Event Event::local_accepted(const std::array<std::uint8_t, 16>& id) {
    Event e;
    e.kind = Kind::LocalAccepted;
    e.id = id;
    return e;
}
Event Event::local_refused(const std::array<std::uint8_t, 16>& id) {
    Event e;
    e.kind = Kind::LocalRefused;
    e.id = id;
    return e;
}
Event Event::acceptance_expired(const std::array<std::uint8_t, 16>& id) {
    Event e;
    e.kind = Kind::AcceptanceExpired;
    e.id = id;
    return e;
}
Event Event::key_rotated(const DeviceId& device_id, const Kid& old_kid, const Kid& new_kid,
                         std::uint64_t seq) {
    Event e;
    e.kind = Kind::KeyRotated;
    e.id = device_id;
    e.kid = old_kid;
    e.new_kid = new_kid;
    e.seq = seq;
    return e;
}
Event Event::key_revoked(const Kid& kid) {
    Event e;
    e.kind = Kind::KeyRevoked;
    e.kid = kid;
    return e;
}
Event Event::device_revoked(const DeviceId& device_id) {
    Event e;
    e.kind = Kind::DeviceRevoked;
    e.id = device_id;
    return e;
}

std::string to_text(const PairingAuditEvent& e) {
    using base::hex_text;
    using K = Event::Kind;
    switch (e.kind) {
        case K::VerificationFailed:
            return fmt::format("VerificationFailed({}, {})", debug_name(e.purpose),
                               debug_text(e.error));
        case K::PairingSubmitted:
            return fmt::format("PairingSubmitted({}, {})", hex_text(e.id), debug_name(e.outcome));
        case K::PairingConfirmed:
            return fmt::format("PairingConfirmed({}, {})", hex_text(e.id), hex_text(e.id2));
        case K::ConfirmRefused:
            return fmt::format("ConfirmRefused({})", debug_text(e.error));
        case K::FingerprintMismatch:
            return "FingerprintMismatch";
        case K::ConfirmOnClosedCode:
            return "ConfirmOnClosedCode";
        case K::LocalAccepted:
            return fmt::format("LocalAccepted({})", hex_text(e.id));
        case K::LocalRefused:
            return fmt::format("LocalRefused({})", hex_text(e.id));
        case K::AcceptanceExpired:
            return fmt::format("AcceptanceExpired({})", hex_text(e.id));
        case K::KeyRotated:
            return fmt::format("KeyRotated({}, {} -> {}, seq {})", hex_text(e.id), hex_text(e.kid),
                               hex_text(e.new_kid), e.seq);
        case K::KeyRevoked:
            return fmt::format("KeyRevoked({})", hex_text(e.kid));
        case K::DeviceRevoked:
            return fmt::format("DeviceRevoked({})", hex_text(e.id));
    }
    return "FingerprintMismatch";
}

std::ostream& operator<<(std::ostream& out, const PairingAuditEvent& event) {
    return out << to_text(event);
}

void MemoryPairingAudit::record(const PairingAuditEvent& event) {
    const std::lock_guard guard(mutex_);
    try {
        events_.push_back(event);
    } catch (...) {
        // An audit sink has no failure; a record lost to memory exhaustion
        // must not take the verifying operation down with it.
    }
}

std::vector<PairingAuditEvent> MemoryPairingAudit::events() const {
    const std::lock_guard guard(mutex_);
    return events_;
}

MemoryPairingAudit::Locked MemoryPairingAudit::lock() {
    return Locked{std::unique_lock(mutex_), events_, false};
}

}  // namespace zel::identity
