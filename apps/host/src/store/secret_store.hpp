#pragma once
// Named secrets on disk, each under the account's data protection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/platform/data_protection.hpp"

namespace kesto::host {

// 1 to 64 bytes of a-z, 0-9, "-", "." and "_", not starting with ".": always
// one plain file name inside the folder.
bool is_valid_secret_name(std::string_view name);

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // None when the secret does not exist.
    [[nodiscard]] virtual std::expected<std::optional<zel::crypto::SecureBytes>, std::string> get(
        std::string_view name) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> put(std::string_view name,
                                                 std::span<const std::uint8_t> bytes) const = 0;
    // A missing secret counts as removed.
    [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view name) const = 0;
    // The store's kind, as the status report shows it.
    virtual std::string_view name() const = 0;
};

// One file per secret in the data directory, holding exactly the protected
// bytes; replaced through "<name>.tmp" and a rename.
class DpapiSecretStore final : public SecretStore {
public:
    explicit DpapiSecretStore(std::filesystem::path dir);
    DpapiSecretStore(std::filesystem::path dir, zel::platform::DataProtection protection);

    [[nodiscard]] std::expected<std::optional<zel::crypto::SecureBytes>, std::string> get(
        std::string_view name) const override;
    [[nodiscard]] std::expected<void, std::string> put(std::string_view name,
                                         std::span<const std::uint8_t> bytes) const override;
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view name) const override;
    // The platform's own mechanism, not the one this store is named after.
    std::string_view name() const override { return zel::platform::protection_mechanism(); }
    // Whether `put` can protect: the account's protection works (its key
    // is made here when it does not exist yet). Touches no secret file.
    [[nodiscard]] std::expected<void, std::string> check_protection() const;

  private:
    std::filesystem::path dir_;
    zel::platform::DataProtection protection_;
};

// A secret that must be exactly 32 bytes: "{name}: segredo corrompido"
// otherwise (the file stays as it is).
[[nodiscard]] std::expected<std::optional<zel::crypto::SecureArray<32>>, std::string> load_secret_key32(
    const SecretStore& store, std::string_view name);

}  // namespace kesto::host
