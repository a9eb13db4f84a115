#pragma once
// The one error of the signed-object core. Each variant has one fixed
// Portuguese text; Invalid, Downgrade and IdentityMismatch carry a fixed
// detail chosen where they are raised.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zel::identity {

enum class ContextErrorKind : std::uint8_t {
    Malformed,
    NotDeterministic,
    Invalid,
    BadSignature,
    Expired,
    NotYetValid,
    KeyMismatch,
    FingerprintMismatch,
    VersionOutOfRange,
    OwnNonceMissing,
    Replayed,
    Downgrade,
    IdentityMismatch,
    TranscriptMismatch,
};

struct [[nodiscard]] ContextError {
    ContextErrorKind kind;
    std::string detail;  // only for Invalid, Downgrade and IdentityMismatch

    static ContextError of(ContextErrorKind kind) { return {kind, {}}; }
    static ContextError malformed() { return of(ContextErrorKind::Malformed); }
    static ContextError not_deterministic() { return of(ContextErrorKind::NotDeterministic); }
    static ContextError invalid(std::string_view detail) {
        return {ContextErrorKind::Invalid, std::string(detail)};
    }
    static ContextError downgrade(std::string_view detail) {
        return {ContextErrorKind::Downgrade, std::string(detail)};
    }
    static ContextError identity_mismatch(std::string_view detail) {
        return {ContextErrorKind::IdentityMismatch, std::string(detail)};
    }

    friend bool operator==(const ContextError&, const ContextError&) = default;
};

// The fixed text, with the detail in place of {} where the variant has one.
std::string to_text(const ContextError& error);

// The variant name, e.g. "Malformed" or Invalid("campo obrigatório ausente").
std::string debug_text(const ContextError& error);

std::ostream& operator<<(std::ostream& out, const ContextError& error);

}  // namespace zel::identity
