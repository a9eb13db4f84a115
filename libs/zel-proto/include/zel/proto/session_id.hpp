#pragma once
// The 16-byte session identifier of the signalling contract, written as 22
// base64url characters. Compared in constant time.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zel/proto/base64url.hpp"

namespace zel::proto {

class SessionId {
  public:
    SessionId() = default;
    explicit SessionId(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Exactly the canonical 22-character text; anything else does not decode.
    [[nodiscard]] static std::expected<SessionId, Base64Error> from_text(std::string_view text);

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::string text() const { return encode_base64url(bytes_); }

    friend bool operator==(const SessionId& a, const SessionId& b);

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zel::proto
