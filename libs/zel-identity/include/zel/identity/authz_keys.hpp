#pragma once
// The authorization key list: the control-plane keys that may sign session
// and Parvel authorizations, signed by the pinned root key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zel/identity/authz_error.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity {

inline constexpr std::size_t kMaxAuthzKeys = 16;
inline constexpr std::uint64_t kMaxKeyListSpanSecs = 2'592'000;  // 30 days
inline constexpr std::uint64_t kKeyListIssueSkewSecs = 300;

enum class KeyState : std::uint8_t { Active, Retired };

struct AuthzKeyEntry {
    Bytes32 kid{};  // SHA-256 of pk
    Bytes32 pk{};
    std::uint64_t expires_at = 0;  // usable while now < expires_at
    KeyState state = KeyState::Active;

    // The entry for `pk`, its kid computed.
    static AuthzKeyEntry make(const Bytes32& pk, KeyState state, std::uint64_t expires_at);
    bool operator==(const AuthzKeyEntry&) const = default;
};

struct AuthzKeyList {
    std::vector<AuthzKeyEntry> entries;
    std::uint64_t issued_at = 0;
    std::uint64_t not_after = 0;

    // The decoded key that may verify an object naming `kid` at `now`: an
    // active, unexpired entry of a list still valid, whose pk is a point.
    [[nodiscard]] std::optional<VerifyingKey> signer_key(const Bytes32& kid,
                                                         std::uint64_t now) const;
    // True when no entry names `kid`, whatever its state or expiry.
    bool lacks_kid(const Bytes32& kid) const;

    bool operator==(const AuthzKeyList&) const = default;
};

[[nodiscard]] std::expected<AuthzKeyList, AuthzError> verify_authz_key_list(
    std::span<const std::uint8_t> bytes, const VerifyingKey& root_key, std::uint64_t now);

// Issuer side. Checks none of the rules: a list that breaks them gives bytes
// that the verifier refuses.
std::vector<std::uint8_t> sign_authz_key_list(const AuthzKeyList& list, const SigningKey& root_key);

}  // namespace zel::identity
