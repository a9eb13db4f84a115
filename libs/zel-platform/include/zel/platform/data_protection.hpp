#pragma once
// Data protection bound to the account the program runs under: what one
// account protects, only the same account can unprotect.
//
// Linux: authenticated encryption (XChaCha20-Poly1305) under a random
// 32-byte master key kept in an owner-only file of the account's own data
// folder ($XDG_DATA_HOME or ~/.local/share, then kesto/), made on first use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/crypto/secure_bytes.hpp"

namespace zel::platform {

// The system's error description followed by its code, as it is shown
// after "DPAPI (abrir): " or "DPAPI (proteger): ".
struct [[nodiscard]] ProtectionError {
    std::string text;
};

class DataProtection {
public:
    // The master key of the current account, at its usual place.
    static DataProtection for_current_account();
    // A master key at a chosen path (tests; another account's key).
    explicit DataProtection(std::filesystem::path key_file);

    [[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
        std::span<const std::uint8_t> plain) const;
    [[nodiscard]] std::expected<crypto::SecureBytes, ProtectionError> unprotect(
        std::span<const std::uint8_t> blob) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
};

// The usual place of the current account's master key.
std::filesystem::path default_protection_key_file();

// What protects the data on this platform, as the status report names it.
std::string_view protection_mechanism();

}  // namespace zel::platform
