#pragma once
// The command line: one mode, an optional configuration path, --force.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesto::host {

inline constexpr std::string_view kUsage =
    "uso: kesto-host [--config <arquivo.json>] <pair [--force] | run | status | service "
    "<install|uninstall|run>>";

struct CommandLine {
    std::filesystem::path config_path;
    std::string command;                    // "pair", "run", "status" or "service"
    std::optional<std::string> subcommand;  // "install", "uninstall", "run" or "helper"
    bool force = false;

    bool operator==(const CommandLine&) const = default;
};

// `args` excludes the program name. The error text is printed as it stands
// and already holds the usage text where one is due.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args, const std::filesystem::path& default_config);

// The process's own arguments (argv[0] skipped), against the default
// configuration path.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(int argc, const char* const* argv);

}  // namespace kesto::host
