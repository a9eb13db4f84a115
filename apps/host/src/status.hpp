#pragma once
// `status`: how the agent is set up, from the configuration and the data
// directory alone. No network, no writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace kesto::host {

// Each line is written as soon as it is known, so the lines before a
// failure stay on the screen.
[[nodiscard]] std::expected<void, std::string> print_status(const std::filesystem::path& config_path,
                                              std::ostream& out, std::uint64_t now_unix);
[[nodiscard]] std::expected<void, std::string> print_status(const std::filesystem::path& config_path);

}  // namespace kesto::host
