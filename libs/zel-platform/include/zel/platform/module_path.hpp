#pragma once
// The path of the running program's own executable.

#include <expected>
#include <filesystem>
#include <string>

namespace zel::platform {

// The system's message and " (os error <code>)" when it cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace zel::platform
