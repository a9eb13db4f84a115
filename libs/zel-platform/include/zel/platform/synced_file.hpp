#pragma once
// Files of the data folder, with its guards: a read takes only a regular
// file up to a size bound and never waits on a FIFO; a write makes a fresh
// file and never follows a symbolic link. A file replaced atomically is
// written whole to "." + name + ".tmp" in the same folder, flushed to the
// disk (FlushFileBuffers), renamed over the file and the folder flushed: a
// reader never sees half a file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel/base/atomic_file.hpp"
#include "zel/platform/io_error.hpp"

namespace zel::platform {

// The fixed texts of a read's refusals (IoError kind Other).
inline constexpr std::string_view kNotRegularFile = "não é um arquivo regular";
inline constexpr std::string_view kFileTooLarge = "arquivo acima do limite";

enum class FinalLink : std::uint8_t {
    Refuse,  // a symbolic link at the name is an error (ELOOP)
    Follow,  // a file the owner placed by a link, as a configuration may be
};

// The whole file; none when it or a folder on its path does not exist. Only
// a regular file of at most `max_bytes` is read: a directory gives EISDIR, a
// FIFO or a device kNotRegularFile without waiting on it, a larger file
// kFileTooLarge.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes, FinalLink link = FinalLink::Refuse);

// The same read from a descriptor already open (and checked) by the caller:
// what was checked is what is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_regular_fd(int fd, std::size_t max_bytes);

// Writes every byte to a fresh file with exactly `mode` (whatever the
// umask), flushes it and closes it. Whatever stood at the path before, a
// symbolic link or a FIFO included, is removed first, never followed.
[[nodiscard]] std::expected<void, IoError> write_fresh_file(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            unsigned mode = 0600);

// The system's error of a failed write, without the step that failed.
IoError to_io_error(const base::FileWriteError& error);

// Through a fresh "." + name + ".tmp". A temporary file left by a failed
// write is replaced by the next one.
[[nodiscard]] std::expected<void, IoError> replace_file_synced(const std::filesystem::path& dir,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> bytes,
                                                               unsigned mode = 0600);

}  // namespace zel::platform
