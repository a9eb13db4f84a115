#pragma once
// The one error of device identity and pairing: device-signed messages, the
// https origin rule, pairing codes and challenges, and the pairing service
// with its store. Plain values with fixed Portuguese texts.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "zel/identity/context_error.hpp"

namespace zel::identity {

// Why issuing or consuming a challenge failed.
enum class [[nodiscard]] ChallengeError : std::uint8_t{
    Unknown, Expired, PurposeMismatch, Consumed, InvalidValidity, Duplicate, Rng,
};

std::string_view to_text(ChallengeError error) noexcept;
std::string_view debug_name(ChallengeError error) noexcept;
std::ostream& operator<<(std::ostream& out, ChallengeError error);

enum class PairingErrorKind : std::uint8_t {
    Malformed,
    NotCanonical,
    InvalidFormat,  // with a fixed text
    WrongPurpose,
    BadSignature,
    KidMismatch,
    Challenge,  // with a ChallengeError
    ChallengeMismatch,
    KeyUnknown,
    KeyNotActive,
    WeakKey,
    DeviceMismatch,
    TenantMismatch,
    DeviceRevoked,
    NotAccepted,
    NotAwaitingAcceptance,
    AcceptanceExpired,
    StaleToken,
    KeySeq,
    KeyReused,
    InvalidCode,
    CodePolicy,
    InvalidAudience,
    PairingUnknown,
    PairingClosed,
    PairingContested,
    FingerprintMismatch,
    PolicyOutOfBounds,
    Conflict,
    Rng,
};

// The fixed texts InvalidFormat carries; never text from the input.
namespace format_text {
inline constexpr std::string_view kNotAMap = "payload não é mapa";
inline constexpr std::string_view kFmtVer = "fmt_ver não suportado";
inline constexpr std::string_view kMissingLabel = "rótulo ausente";
inline constexpr std::string_view kUnexpectedType = "tipo inesperado";
inline constexpr std::string_view kUnexpectedSize = "tamanho inesperado";
inline constexpr std::string_view kUnknownLabel = "rótulo desconhecido";
inline constexpr std::string_view kRotationPayloadsDiffer = "payloads de rotação divergentes";
}  // namespace format_text

struct [[nodiscard]] PairingError {
    PairingErrorKind kind = PairingErrorKind::Malformed;
    std::string detail;                                  // InvalidFormat only
    ChallengeError challenge = ChallengeError::Unknown;  // Challenge only

    static PairingError of(PairingErrorKind kind) { return {kind, {}, ChallengeError::Unknown}; }
    static PairingError invalid_format(std::string_view text) {
        return {PairingErrorKind::InvalidFormat, std::string(text), ChallengeError::Unknown};
    }
    static PairingError of_challenge(ChallengeError error) {
        return {PairingErrorKind::Challenge, {}, error};
    }

    friend bool operator==(const PairingError&, const PairingError&) = default;
};

// The display text, e.g. "formato do payload inválido: rótulo ausente" or
// "desafio: desafio expirado".
std::string to_text(const PairingError& error);
inline std::string display_pairing_error(const PairingError& error) {
    return to_text(error);
}

// The diagnostic form: KeyUnknown, InvalidFormat("tipo inesperado"),
// Challenge(Expired).
std::string debug_text(const PairingError& error);
std::ostream& operator<<(std::ostream& out, const PairingError& error);

// The one mapping from the CBOR/COSE core's errors.
PairingError pairing_error_from(const ContextError& error);

}  // namespace zel::identity
