#pragma once
// The error of every verifier of control-plane objects: key list, session
// authorization and the Parvel objects.

#include <cstdint>
#include <string>
#include <string_view>

#include "zel/identity/signed_types.hpp"

namespace zel::identity {

enum class AuthzErrorKind : std::uint8_t {
    Malformed,
    NotCanonical,
    Invalid,
    BadSignature,
    UnknownKid,
    KeyListExpired,
    FormatVersion,
};

struct [[nodiscard]] AuthzError {
    AuthzErrorKind kind;
    std::string text;  // only for Invalid: the fixed text of the failing rule

    static AuthzError of(AuthzErrorKind kind) { return AuthzError{kind, {}}; }
    static AuthzError invalid(std::string_view text) {
        return AuthzError{AuthzErrorKind::Invalid, std::string(text)};
    }
    bool operator==(const AuthzError&) const = default;
};

// "autorização inválida: campo obrigatório ausente", "assinatura inválida", ...
std::string to_text(const AuthzError& error);

// Diagnostic form: `Invalid("...")` or the bare variant name.
std::string debug_text(const AuthzError& error);

// One conversion for every lower-level failure of the envelope, the
// deterministic reader and the field-taking family.
AuthzError authz_error_from(const ContextError& error);

}  // namespace zel::identity
