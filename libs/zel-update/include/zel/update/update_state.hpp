#pragma once
// "update-state.json": the anti-rollback mark, the releases that were rolled
// back, and where an installation stands. It outlives processes and
// versions: the new executable reads what the old one wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "zel/identity/signed_types.hpp"
#include "zel/update/file_ops.hpp"
#include "zel/update/update_error.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {

namespace phase {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
// The executables are being exchanged; written before the first rename.
struct Swapping {
    std::uint64_t seq = 0;
    std::uint64_t prev_seq = 0;
    friend bool operator==(const Swapping&, const Swapping&) = default;
};
// The new version is in place and must confirm its health.
struct PendingHealth {
    std::uint64_t seq = 0;
    std::uint64_t prev_seq = 0;
    std::uint32_t attempts = 0;
    friend bool operator==(const PendingHealth&, const PendingHealth&) = default;
};
}  // namespace phase

using Phase = std::variant<phase::Idle, phase::Swapping, phase::PendingHealth>;

// The old build as the swap named it ".prev": its file and the SHA-256 of
// the bytes of the file renamed there. Only the digest tells that build from
// another file: a remount gives the device a new number, and a freed inode's
// number is handed out again at once.
struct PrevFile {
    FileIdentity file;
    std::optional<identity::Bytes32> sha256 = std::nullopt;  // absent from older builds
    friend bool operator==(const PrevFile&, const PrevFile&) = default;
};

struct UpdateState {
    std::uint64_t manifest_seq = 0;          // newest manifest accepted so far
    std::uint64_t manifest_iat = 0;          // its issued-at, Unix seconds
    std::vector<std::uint64_t> failed_seqs;  // rolled back: never installed again
    Phase phase = phase::Idle{};
    // The ".prev" that the swap under way made, saved with Swapping and kept
    // through PendingHealth and the rollback, up to its last save: a rollback
    // puts back that build only, never another file that appeared under its
    // name, and a start after a rollback killed midway knows that build at
    // the executable's path. Absent when Idle, and in what a build without
    // it wrote.
    std::optional<PrevFile> prev_file = std::nullopt;
    // The release that the last rollback left at the executable's path: it
    // found no ".prev", or one that was not the swap's, and put nothing back.
    // Cleared by the next swap.
    std::optional<std::uint64_t> not_restored_seq = std::nullopt;
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

inline constexpr std::string_view kStateFileName = "update-state.json";

// The strict reader: every member required, none undeclared or repeated,
// numbers that fit their type, only white space after the object. The
// error is the JSON reader's message.
[[nodiscard]] std::expected<UpdateState, std::string> parse_update_state(std::string_view text);
// Indented by two spaces, members in declaration order, no final newline.
std::string write_update_state(const UpdateState& state);

// The default state when the file does not exist; Io when it cannot be
// read, or when the folder belongs to another account or others may write
// it; State "diário ilegível: {}" when it does not parse.
[[nodiscard]] std::expected<UpdateState, UpdateError> load_update_state(
    const std::filesystem::path& update_dir, std::uint32_t account = current_account());
// Creates the folder owner-only when missing (refusing one that another
// account owns or may write), then replaces the file atomically.
[[nodiscard]] std::expected<void, UpdateError> save_update_state(
    const UpdateState& state, const std::filesystem::path& update_dir,
    std::uint32_t account = current_account());
[[nodiscard]] std::expected<UpdateState, UpdateError> updater_state(const Updater& updater);

// Atomic replacement of dir/name: writes dir/.{name}.tmp, flushes it to the
// disk, renames it over dir/name and flushes the folder. On a failure before
// the rename the old file is untouched.
[[nodiscard]] std::expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& dir, std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace zel::update
