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

// Size limits of the files read whole: far above any real file, so that a
// huge file or an endless device ends at once instead of filling memory.
inline constexpr std::size_t kConfigFileLimit = 1 << 20;
inline constexpr std::size_t kRecordFileLimit = 64 << 10;  // device.json, marks.json
inline constexpr std::size_t kKeyListFileLimit = 1 << 20;
inline constexpr std::size_t kSecretFileLimit = 64 << 10;

// The whole file; none when it or a folder on its path does not exist. Only
// a regular file of at most `max_bytes` is read (a FIFO or a device is
// refused without waiting on it); the error is the text after "{name}: ".
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// The same read from a descriptor already open (and checked): what was
// checked is what is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_fd_whole(int fd, std::size_t max_bytes);

// Writes every byte to a fresh owner-only file (0600 whatever the umask),
// flushes, closes. Whatever stood at the path before, a symlink included,
// is removed first and never followed or kept. Errors read
// "{path}: {os error}".
[[nodiscard]] std::expected<void, std::string> secret_file_write(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Creates the folder with its parents, owner-only ("diretório de dados: {}"), writes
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
