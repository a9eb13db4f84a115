#pragma once
// The 32-byte key of one helper launch: it keys the channel's handshake and
// reaches the helper inside its bootstrap. Zeroed when released; shown only
// as "Secret(..)".

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zel/crypto/random.hpp"
#include "zel/crypto/secure_bytes.hpp"

namespace zel::ipc {

inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::string_view kSecretDebug = "Secret(..)";

class Secret {
  public:
    explicit Secret(std::span<const std::uint8_t, kSecretSize> bytes) noexcept : bytes_(bytes) {}

    std::span<const std::uint8_t, kSecretSize> bytes() const noexcept { return bytes_.span(); }

    friend bool operator==(const Secret&, const Secret&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Secret&);

  private:
    crypto::SecureArray<kSecretSize> bytes_;
};

// 32 bytes from the operating system's generator.
[[nodiscard]] std::expected<Secret, crypto::RandomError> secret_random();
// 64 lower-case hexadecimal digits.
std::string secret_to_hex(const Secret& secret);
// 64 hexadecimal digits of either case, white space around them ignored.
[[nodiscard]] std::optional<Secret> secret_from_hex(std::string_view text);

}  // namespace zel::ipc

template <>
struct fmt::formatter<zel::ipc::Secret> : fmt::formatter<std::string_view> {
    auto format(const zel::ipc::Secret&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::ipc::kSecretDebug, ctx);
    }
};
