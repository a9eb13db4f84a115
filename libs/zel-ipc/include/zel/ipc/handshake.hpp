#pragma once
// The three-frame handshake: each side proves that it holds the launch's
// secret, bound to both fresh nonces and to the helper's session and process.
// It derives no key; the pipe's access rules guard what follows.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zel/ipc/ipc_error.hpp"
#include "zel/ipc/secret.hpp"
#include "zel/platform/named_pipe.hpp"

namespace zel::ipc {

inline constexpr std::string_view kIpcDomainLabel = "kesto/host-ipc-auth/v1";
static_assert(kIpcDomainLabel.size() == 22);

inline constexpr std::uint8_t kIpcVersion = 0x01;
inline constexpr std::uint8_t kTypeServerHello = 1;
inline constexpr std::uint8_t kTypeClientProof = 2;
inline constexpr std::uint8_t kTypeServerProof = 3;

using Nonce = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 32>;

enum class ProofRole { Client, Server };

// HMAC-SHA-256 keyed by the secret over label, 0, role, 0, nonce_s, nonce_c,
// session id and pid (102 bytes).
Proof ipc_proof(const Secret& secret, ProofRole role, const Nonce& nonce_s, const Nonce& nonce_c,
                std::uint32_t session_id, std::uint32_t pid);

// Every byte pair is compared; false at once for a length other than 32.
bool proof_ct_eq(const Proof& expected, std::span<const std::uint8_t> received);

[[nodiscard]] std::expected<void, IpcError> ipc_handshake_server(platform::ByteStream& stream,
                                                                 const Secret& secret,
                                                                 std::uint32_t session_id,
                                                                 std::uint32_t helper_pid);
[[nodiscard]] std::expected<void, IpcError> ipc_handshake_client(platform::ByteStream& stream,
                                                                 const Secret& secret,
                                                                 std::uint32_t session_id,
                                                                 std::uint32_t own_pid);

}  // namespace zel::ipc
