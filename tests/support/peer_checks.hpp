#pragma once
// Whether the real peers a program needs (a browser, an X server, user
// namespaces) are on this machine, with no test framework: the demo asks
// these too. required_peers.hpp turns a missing one into a test's skip or
// failure.

#include <optional>
#include <string>
#include <string_view>

namespace zel::test {

// True when a missing peer must fail the test rather than skip it.
bool peers_required();

// Nothing when `program` is an executable on PATH, else what is missing.
std::optional<std::string> missing_program(std::string_view program);

// Nothing when this process may make a user and network namespace (what
// `unshare -rn` does), else what is missing.
std::optional<std::string> missing_user_namespaces();

// The kind of file system `path` is on ("ext4", "tmpfs", ...), as the
// kernel names it, or its magic number in hexadecimal.
std::string file_system_of(const std::string& path);

}  // namespace zel::test
