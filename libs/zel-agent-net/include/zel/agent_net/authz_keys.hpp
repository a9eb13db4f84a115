#pragma once
// The key-list service's answer: the signed authorization-key list, still
// unverified, as the trust store takes it.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/agent_net/net_error.hpp"

namespace zel::agent_net {

inline constexpr std::size_t kAuthzKeysBodyLimit = 65536;

// A 200 body (`ListaChavesAutorizacao`): the bytes of `signed_list`, or
// Protocol("authz-keys: ...").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NetError> read_authz_keys_body(
    std::span<const std::uint8_t> body);

// Judges a complete answer, body already read within its limit.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NetError> judge_authz_keys_answer(
    std::uint16_t status, std::span<const std::uint8_t> body);

}  // namespace zel::agent_net
