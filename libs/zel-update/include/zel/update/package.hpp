#pragma once
// Release packages between download and installation: the staging folder,
// the names derived from the digest, and the rule that a package is used
// only when its size and SHA-256 match the manifest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/base/unique_fd.hpp"
#include "zel/identity/update.hpp"
#include "zel/update/file_ops.hpp"
#include "zel/update/update_error.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {

// update folder / "staging"
std::filesystem::path staging_dir(const Updater& updater);

// 64 lower-case hexadecimal digits, in byte order.
std::string hex_lower_32(const identity::Bytes32& bytes);

struct PackageFiles {
    std::filesystem::path part;  // being written; never installed
    std::filesystem::path pkg;   // passed verification on disk
};
PackageFiles package_file_names(const Updater& updater, const identity::Bytes32& sha256);

// Io when the file cannot be read; PackageRejected "tamanho diferente do
// manifesto" (the digest is then not computed) or "SHA-256 diferente do
// manifesto". Reads at most size + 1 bytes.
[[nodiscard]] std::expected<void, UpdateError> verify_package(
    const std::filesystem::path& path, const identity::ManifestArtifact& artifact);

// The package open for its installation, verified from that descriptor: a
// regular file (never a link) of `account` that no one else may write.
// What is moved or copied into the executable's place is this file.
struct OpenedPackage {
    base::UniqueFd fd;
    FileIdentity identity;
};
[[nodiscard]] std::expected<OpenedPackage, UpdateError> open_verified_package(
    const std::filesystem::path& path, const identity::ManifestArtifact& artifact,
    std::uint32_t account);

// The package's bytes, read once through one descriptor (never through a
// link, a regular file only) and checked as verify_package does: what is
// installed is what was verified, whatever the name points at afterwards.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, UpdateError> read_verified_package(
    const std::filesystem::path& path, const identity::ManifestArtifact& artifact);

// The same checks on a body in memory.
[[nodiscard]] std::expected<void, UpdateError> check_package_bytes(
    std::span<const std::uint8_t> body, const identity::ManifestArtifact& artifact);

// Creates the update and staging folders owner-only. A staging folder that
// another account owns or may write is replaced; an update folder like that
// is refused.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> ensure_staging_dir(
    const Updater& updater);

// The ".pkg" of an earlier check when it is still ours and verifies;
// nothing when it must be fetched again (a foreign or writable one is
// removed first).
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, UpdateError>
find_reusable_package(const Updater& updater, const identity::ManifestArtifact& artifact);

// Staging emptied of everything but `sha256`'s ".pkg": a ".part" that a
// killed process left, packages of other releases, anything else. Each
// removal is logged. Run before the free-space check, which would otherwise
// count the leftovers against the next package for good.
[[nodiscard]] std::expected<void, UpdateError> clear_staging(const Updater& updater,
                                                             const identity::Bytes32& sha256);

// Room left on the disk beyond a package: the data folder's own small files
// (start journal, update state, audit journal) must still fit once the
// package is staged.
inline constexpr std::uint64_t kFreeSpaceMargin = 16ull << 20;

// Io "{dir}: espaço livre insuficiente para o pacote ({free} bytes livres,
// {needed} necessários)" when the file system of `dir` has less than
// `package_size` + kFreeSpaceMargin free for this account.
[[nodiscard]] std::expected<void, UpdateError> check_free_space(const std::filesystem::path& dir,
                                                                std::uint64_t package_size);

// The room one update asks for, before anything is fetched or moved: the
// package (unless `already_staged`) and the margin on the staging folder's
// file system; and where the install will copy the package beside the
// executable rather than rename it (install_renames_from_staging, tried
// here), the package's size on the executable's file system as well, on top
// of the staging need when that is the same file system through another
// mount. The text names the folder that lacks it, staging as the
// configuration names it.
[[nodiscard]] std::expected<void, UpdateError> check_room_for_update(const Updater& updater,
                                                                     std::uint64_t package_size,
                                                                     bool already_staged);

// Checks the body in memory, then writes the ".part", flushes it, verifies
// it again from the disk, makes it executable and renames it to the ".pkg".
// Nothing is written for a body that fails the checks, and a ".part" whose
// writing or any later step fails is removed: a full disk is given back.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> stage_package(
    const Updater& updater, const identity::ManifestArtifact& artifact,
    std::span<const std::uint8_t> body);

}  // namespace zel::update
