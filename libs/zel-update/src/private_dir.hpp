#pragma once
// Folders and files that only the service's account may change. The staged
// package later becomes the service's own executable, so nothing that
// another local account owns or may write is ever reused.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "zel/update/update_error.hpp"

namespace zel::update {

enum class StaleDir : std::uint8_t {
    Refuse,    // the folder holds state that must not be lost: fail
    Recreate,  // the folder holds only what can be fetched again: replace it
};

// Creates `dir` (and missing parents) with mode 0700. An existing folder
// must be a real folder owned by `account` that no one else may write;
// otherwise `stale` decides. Read bits for others are taken away.
[[nodiscard]] std::expected<void, UpdateError> ensure_private_dir(const std::filesystem::path& dir,
                                                                  std::uint32_t account,
                                                                  StaleDir stale);

// Whether `dir` exists; Io when it exists and is not private to `account`.
[[nodiscard]] std::expected<bool, UpdateError> check_private_dir(const std::filesystem::path& dir,
                                                                 std::uint32_t account);

// A regular file (not a link) owned by `account` that no one else may write.
bool is_private_file(const std::filesystem::path& path, std::uint32_t account);

}  // namespace zel::update
