#pragma once
// Audit records of the pairing service, and the in-memory audit log.

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/challenge.hpp"
#include "zel/identity/device/device_message.hpp"
#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

// What a store reports for a pairing proof submitted under a code.
enum class SubmissionOutcome : std::uint8_t { New, Resubmitted, Contested, CodeClosed, Saturated };

std::string_view debug_name(SubmissionOutcome outcome) noexcept;
std::ostream& operator<<(std::ostream& out, SubmissionOutcome outcome);

struct PairingAuditEvent {
    enum class Kind : std::uint8_t {
        VerificationFailed,
        PairingSubmitted,
        PairingConfirmed,
        ConfirmRefused,
        FingerprintMismatch,
        ConfirmOnClosedCode,
        LocalAccepted,
        LocalRefused,
        AcceptanceExpired,
        KeyRotated,
        KeyRevoked,
        DeviceRevoked,
    };

    Kind kind = Kind::FingerprintMismatch;
    DevicePurpose purpose = DevicePurpose::DeviceAuth;   // VerificationFailed
    PairingError error;                                  // VerificationFailed, ConfirmRefused
    std::array<std::uint8_t, 16> id{};                   // pairing_id, device_id or the store's id
    std::array<std::uint8_t, 16> id2{};                  // PairingConfirmed: device_id
    Kid kid{};                                           // KeyRotated: old kid; KeyRevoked
    Kid new_kid{};                                       // KeyRotated
    std::uint64_t seq = 0;                               // KeyRotated
    SubmissionOutcome outcome = SubmissionOutcome::New;  // PairingSubmitted

    static PairingAuditEvent verification_failed(DevicePurpose purpose, PairingError error);
    static PairingAuditEvent pairing_submitted(const PairingId& pairing_id,
                                               SubmissionOutcome outcome);
    static PairingAuditEvent pairing_confirmed(const PairingId& pairing_id,
                                               const DeviceId& device_id);
    static PairingAuditEvent confirm_refused(PairingError error);
    static PairingAuditEvent fingerprint_mismatch();
    static PairingAuditEvent confirm_on_closed_code();
    static PairingAuditEvent local_accepted(const std::array<std::uint8_t, 16>& id);
    static PairingAuditEvent local_refused(const std::array<std::uint8_t, 16>& id);
    static PairingAuditEvent acceptance_expired(const std::array<std::uint8_t, 16>& id);
    static PairingAuditEvent key_rotated(const DeviceId& device_id, const Kid& old_kid,
                                         const Kid& new_kid, std::uint64_t seq);
    static PairingAuditEvent key_revoked(const Kid& kid);
    static PairingAuditEvent device_revoked(const DeviceId& device_id);

    friend bool operator==(const PairingAuditEvent&, const PairingAuditEvent&) = default;
};

// The event's text form, e.g. "VerificationFailed(DeviceAuth, KeyUnknown)"
// or "KeyRotated(<device>, <old> -> <new>, seq 2)".
std::string to_text(const PairingAuditEvent& event);
std::ostream& operator<<(std::ostream& out, const PairingAuditEvent& event);

class PairingAuditSink {
  public:
    virtual ~PairingAuditSink() = default;
    virtual void record(const PairingAuditEvent& event) = 0;
};

// Grows only; the owner inspects or clears it through lock().
class MemoryPairingAudit final : public PairingAuditSink {
  public:
    struct Locked {
        std::unique_lock<std::mutex> guard;
        std::vector<PairingAuditEvent>& events;
        // Standard mutexes are never poisoned; kept for callers that ask.
        bool poisoned = false;
    };

    void record(const PairingAuditEvent& event) override;
    std::vector<PairingAuditEvent> events() const;
    Locked lock();

  private:
    mutable std::mutex mutex_;
    std::vector<PairingAuditEvent> events_;
};

}  // namespace zel::identity
