#pragma once
// File work of the data directory: whole reads, and replacement through
// "<name>.tmp", flushed to the disk and renamed over the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kesto::host {

// The whole file; none when it or a folder on its path does not exist.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// Creates or truncates, writes every byte, flushes, closes. Errors read
// "{path}: {os error}".
[[nodiscard]] std::expected<void, std::string> secret_file_write(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Creates the folder with its parents ("diretório de dados: {}"), writes
// "<name>.tmp" and renames it over `name` ("{name}: {}"). A failure leaves
// the previous file as it was.
[[nodiscard]] std::expected<void, std::string> secret_file_write_atomic(const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> bytes);

[[nodiscard]] inline std::expected<void, std::string> write_data_file(const std::filesystem::path& dir,
                                                        std::string_view name,
                                                        std::span<const std::uint8_t> bytes) {
    return secret_file_write_atomic(dir, name, bytes);
}

}  // namespace kesto::host
