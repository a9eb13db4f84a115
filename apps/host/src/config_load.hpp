#pragma once
// Reading "host.json" and the checks that need more than one member.

#include <expected>
#include <filesystem>
#include <string>

#include "zel/crypto/ed25519.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

// The file read as UTF-8, parsed strictly, then the root key, the
// signalling audience and the wss scheme checked, in that order.
[[nodiscard]] std::expected<zel::proto::Config, std::string> load_config(const std::filesystem::path& path);

// The same from a descriptor the caller opened and checked; `path` only
// names it in the texts. A missing file is reported by `config_missing`.
[[nodiscard]] std::expected<zel::proto::Config, std::string> load_config_from(const std::filesystem::path& path,
                                                                              int fd);
[[nodiscard]] std::string config_missing(const std::filesystem::path& path);

// The decoded, point-checked root key of the key list.
[[nodiscard]] std::expected<zel::crypto::Ed25519PublicKey, std::string> parse_trust_root_key(
    const zel::proto::Config& config);

// The https origin of the signalling host: the audience authorizations name.
[[nodiscard]] std::expected<std::string, std::string> signaling_audience(const zel::proto::Config& config);

// The data directory in use: the file's `data_dir`, else the default.
std::filesystem::path config_data_dir(const zel::proto::Config& config);

}  // namespace kesto::host
