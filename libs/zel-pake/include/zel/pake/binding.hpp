#pragma once
// The values that bind one exchange to one session, agent, operator key and
// authorization, and the identifiers derived from them. Every byte here is
// shared with the operator's program.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/error.hpp"

namespace zel::pake {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kBindingLabel = "kesto/pv-pake/v1";
inline constexpr std::string_view kSidLabel = "kesto/pv-pake-sid/v1";
inline constexpr std::string_view kConfirmLabel = "kesto/pv-pake-confirm/v1";
inline constexpr std::string_view kAttendanceLabel = "kesto/pv-attendance/v1";

struct PakeBinding {
    std::string public_id;
    std::string origin;
    Bytes16 session_id{};
    Bytes16 binding_nonce{};
    Bytes32 operator_key{};
    Bytes32 agent_key{};

    // Origin first, then public id; either failing gives InvalidBinding.
    [[nodiscard]] std::expected<void, PakeError> check() const;
};

bool is_binding_origin(std::string_view origin);
bool is_binding_public_id(std::string_view public_id);

// CI: the deterministic CBOR array of the binding.
std::vector<std::uint8_t> encode_binding_cbor(const PakeBinding& binding);

Bytes16 derive_pake_sid(const PakeBinding& binding, const Bytes16& nonce_operator);

crypto::SecureArray<32> derive_confirm_key(const crypto::SecureArray<64>& isk, const Bytes16& sid);

Bytes32 derive_attendance_id(std::string_view public_id);

}  // namespace zel::pake
