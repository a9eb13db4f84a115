#include "config_load.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "paths.hpp"
#include "store/data_file.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/utf8.hpp"
#include "zel/identity/device/https_origin.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
using zel::proto::Config;

namespace {

std::string unreadable_text(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("não foi possível ler {}: {}", path.string(), why);
}

std::expected<Config, std::string> parse_config_bytes(const std::filesystem::path& path,
                                                      const std::vector<std::uint8_t>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (!zel::base::is_valid_utf8(text)) return std::unexpected(unreadable_text(path, "stream did not contain valid UTF-8"));

    auto config = zel::proto::parse_config(text);
    if (!config) return std::unexpected(fmt::format("configuração inválida: {}", config.error().text));
    if (auto key = parse_trust_root_key(*config); !key) return std::unexpected(key.error());
    if (auto audience = signaling_audience(*config); !audience) {
        return std::unexpected(audience.error());
    }
    if (config->servers.signaling.scheme() != "wss") {
        return std::unexpected(std::string("servers.signaling tem de ser wss://"));
    }
    return std::move(*config);
}

}  // namespace

std::string config_missing(const std::filesystem::path& path) {
    return unreadable_text(path, zel::base::os_error_text(ENOENT));
}

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
    auto read = read_whole_file(path, kConfigFileLimit);
    if (!read) return std::unexpected(unreadable_text(path, read.error()));
    if (!*read) return std::unexpected(config_missing(path));
    return parse_config_bytes(path, **read);
}

std::expected<Config, std::string> load_config_from(const std::filesystem::path& path, int fd) {
    auto read = read_fd_whole(fd, kConfigFileLimit);
    if (!read) return std::unexpected(unreadable_text(path, read.error()));
    return parse_config_bytes(path, *read);
}

std::expected<zel::crypto::Ed25519PublicKey, std::string> parse_trust_root_key(const Config& config) {
    auto bytes = zel::proto::decode_base64url_array<32>(config.trust.authz_root_public_key);
    if (!bytes) {
        return std::unexpected(
            std::string("trust.authz_root_public_key não é base64url de 32 bytes"));
    }
    auto key = zel::crypto::Ed25519PublicKey::from_bytes(*bytes);
    if (!key) {
        return std::unexpected(std::string("trust.authz_root_public_key não é uma chave Ed25519"));
    }
    return *key;
}

std::expected<std::string, std::string> signaling_audience(const Config& config) {
    const auto& url = config.servers.signaling;
    const auto host = url.host();
    if (!host || host->serialized().empty()) {
        return std::unexpected(std::string("servers.signaling sem host"));
    }
    std::string origin = "https://" + std::string(host->serialized());
    if (const auto port = url.port()) origin += fmt::format(":{}", *port);
    auto canonical = zel::identity::canonical_https_origin(origin);
    if (!canonical) return std::unexpected(std::string("origem da sinalização não canônica"));
    return std::string(*canonical);
}

std::filesystem::path config_data_dir(const Config& config) {
    return config_data_dir(config.data_dir ? std::optional<std::filesystem::path>(*config.data_dir)
                                           : std::nullopt);
}

}  // namespace kesto::host
