#pragma once
// Folders that only their owner may enter: each folder this creates is
// owner-only (Linux: mode 0700, whatever the umask). A folder that already
// exists is left as it is.

#include <filesystem>
#include <system_error>

namespace zel::platform {

// Creates `dir` with every missing parent; success also when it exists.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace zel::platform
