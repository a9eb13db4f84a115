#pragma once
// A file replaced atomically: written whole to "." + name + ".tmp" in the
// same folder, flushed to the disk (FlushFileBuffers), renamed over the file
// and the folder flushed. A reader never sees half a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "zel/platform/io_error.hpp"

namespace zel::platform {

// A temporary file left by a failed write is overwritten by the next one.
// A new file gets `mode` (before the umask).
[[nodiscard]] std::expected<void, IoError> replace_file_synced(const std::filesystem::path& dir,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> bytes,
                                                               unsigned mode = 0600);

}  // namespace zel::platform
