#include "store/secret_store.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "store/data_file.hpp"
#include "zel/base/os_error.hpp"

namespace kesto::host {
namespace fs = std::filesystem;
using zel::crypto::SecureArray;
using zel::crypto::SecureBytes;

namespace {

constexpr std::string_view kBadName = "nome de segredo inválido";

}  // namespace

bool is_valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

DpapiSecretStore::DpapiSecretStore(fs::path dir)
    : DpapiSecretStore(std::move(dir), zel::platform::DataProtection::for_current_account()) {}

DpapiSecretStore::DpapiSecretStore(fs::path dir, zel::platform::DataProtection protection)
    : dir_(std::move(dir)), protection_(std::move(protection)) {}

std::expected<std::optional<SecureBytes>, std::string> DpapiSecretStore::get(
    std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(std::string(kBadName));
    auto read = read_whole_file(dir_ / name, kSecretFileLimit);
    if (!read) return std::unexpected(fmt::format("ler {}: {}", name, read.error()));
    if (!*read) return std::optional<SecureBytes>{};
    std::vector<std::uint8_t>& sealed = **read;
    auto plain = protection_.unprotect(sealed);
    zel::crypto::secure_zero(sealed);
    if (!plain) return std::unexpected(fmt::format("DPAPI (abrir): {}", plain.error().text));
    return std::optional<SecureBytes>(std::move(*plain));
}

std::expected<void, std::string> DpapiSecretStore::put(std::string_view name,
                                                       std::span<const std::uint8_t> bytes) const {
    if (!is_valid_secret_name(name)) return std::unexpected(std::string(kBadName));
    auto sealed = protection_.protect(bytes);
    if (!sealed) return std::unexpected(fmt::format("DPAPI (proteger): {}", sealed.error().text));
    return secret_file_write_atomic(dir_, name, *sealed);
}

std::expected<void, std::string> DpapiSecretStore::check_protection() const {
    if (auto sealed = protection_.protect({}); !sealed) {
        return std::unexpected(fmt::format("DPAPI (proteger): {}", sealed.error().text));
    }
    return {};
}

std::expected<void, std::string> DpapiSecretStore::remove(std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(std::string(kBadName));
    std::error_code ec;
    fs::remove(dir_ / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("apagar {}: {}", name, zel::base::os_error_text(ec)));
    }
    return {};
}

std::expected<std::optional<SecureArray<32>>, std::string> load_secret_key32(
    const SecretStore& store, std::string_view name) {
    auto got = store.get(name);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::optional<SecureArray<32>>{};
    const SecureBytes& bytes = **got;
    if (bytes.size() != 32) return std::unexpected(fmt::format("{}: segredo corrompido", name));
    return std::optional<SecureArray<32>>(
        SecureArray<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
}

}  // namespace kesto::host
