#pragma once
// What the service hands a freshly started helper on its standard input:
// the pipe's name, the launch's secret and the session it was started in.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zel/ipc/ipc_error.hpp"
#include "zel/ipc/secret.hpp"

namespace zel::ipc {

inline constexpr std::uint8_t kBootstrapVersion = 1;
inline constexpr std::size_t kBootstrapMaxBytes = 4096;

struct Bootstrap {
    std::uint8_t v = kBootstrapVersion;
    std::string pipe;
    Secret secret;
    std::uint32_t session = 0;
    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// Compact JSON, members v, pipe, secret (64 lower-case digits), session.
std::string bootstrap_json(const Bootstrap& bootstrap);

// The strict reader, then v = 1, a valid pipe name and a secret of 64
// hexadecimal digits; anything else is BadFrame "bootstrap inválido".
[[nodiscard]] std::expected<Bootstrap, IpcError> bootstrap_deserialize(
    std::span<const std::uint8_t> bytes);

// "Bootstrap { v: 1, pipe: \"...\", secret: Secret(..), session: 1 }"
std::string debug_form(const Bootstrap& bootstrap);

}  // namespace zel::ipc
