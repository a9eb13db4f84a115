#include "zel/update/package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "file_io.hpp"
#include "private_dir.hpp"
#include "sha256.hpp"
#include "zel/base/hex.hpp"
#include "zel/base/log.hpp"
#include "zel/base/try.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/update/swap.hpp"

namespace zel::update {
namespace {

bool digest_matches(const identity::Bytes32& digest, const identity::ManifestArtifact& artifact) {
    return crypto::constant_time_equal(digest, artifact.sha256);
}

}  // namespace

std::filesystem::path staging_dir(const Updater& updater) {
    return updater.update_dir() / "staging";
}

std::string hex_lower_32(const identity::Bytes32& bytes) {
    return base::hex_text(bytes);
}

PackageFiles package_file_names(const Updater& updater, const identity::Bytes32& sha256) {
    const std::string name = hex_lower_32(sha256);
    const auto dir = staging_dir(updater);
    return {dir / (name + ".part"), dir / (name + ".pkg")};
}

namespace {

// The open file's verdict, read from its start in chunks: the same as for
// the whole file in memory, without a copy of the package there.
std::expected<void, UpdateError> verify_open_package(int fd,
                                                     const identity::ManifestArtifact& artifact) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) != artifact.size)
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));

    auto read = sha256_of_fd(fd, artifact.size);
    if (!read)
        return std::unexpected(UpdateError::io_error(read.error()));
    if (read->size != artifact.size)
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));
    if (!digest_matches(read->sha256, artifact))
        return std::unexpected(UpdateError::package_rejected(kDigestMismatch));
    return {};
}

}  // namespace

std::expected<void, UpdateError> verify_package(const std::filesystem::path& path,
                                                const identity::ManifestArtifact& artifact) {
    const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(UpdateError::io_error(last_error()));
    return verify_open_package(file.get(), artifact);
}

std::expected<OpenedPackage, UpdateError> open_verified_package(
    const std::filesystem::path& path, const identity::ManifestArtifact& artifact,
    std::uint32_t account) {
    OpenedPackage opened{
        base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), {}};
    if (!opened.fd.valid())
        return std::unexpected(UpdateError::io_error(last_error()));
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0)
        return std::unexpected(UpdateError::io_error(last_error()));
    // Only a file of the service's own, that no one else may change, is
    // ever moved into the executable's place.
    if (!S_ISREG(st.st_mode) || st.st_uid != account || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(UpdateError::io_error(
            path.filename().string(), std::make_error_code(std::errc::operation_not_permitted)));
    ZEL_TRY_VOID(verify_open_package(opened.fd.get(), artifact));
    opened.identity = FileIdentity{st.st_dev, st.st_ino};
    return opened;
}

std::expected<std::vector<std::uint8_t>, UpdateError> read_verified_package(
    const std::filesystem::path& path, const identity::ManifestArtifact& artifact) {
    const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(UpdateError::io_error(last_error()));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(UpdateError::io_error(last_error()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            UpdateError::io_error(std::make_error_code(std::errc::invalid_argument)));
    if (static_cast<std::uint64_t>(st.st_size) != artifact.size)
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(artifact.size));
    const ssize_t got = read_full(file.get(), bytes.data(), bytes.size());
    if (got < 0)
        return std::unexpected(UpdateError::io_error(last_error()));
    if (static_cast<std::size_t>(got) != bytes.size())
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));
    // One byte past the size tells a file that grew while it was read.
    std::uint8_t extra = 0;
    const ssize_t past = read_full(file.get(), &extra, 1);
    if (past < 0)
        return std::unexpected(UpdateError::io_error(last_error()));
    if (past > 0)
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));
    ZEL_TRY_VOID(check_package_bytes(bytes, artifact));
    return bytes;
}

std::expected<void, UpdateError> check_package_bytes(std::span<const std::uint8_t> body,
                                                     const identity::ManifestArtifact& artifact) {
    if (body.size() != artifact.size)
        return std::unexpected(UpdateError::package_rejected(kSizeMismatch));
    Sha256 digest;
    digest.update(body);
    if (!digest_matches(digest.finish(), artifact))
        return std::unexpected(UpdateError::package_rejected(kDigestMismatch));
    return {};
}

std::expected<std::filesystem::path, UpdateError> ensure_staging_dir(const Updater& updater) {
    ZEL_TRY_VOID(ensure_private_dir(updater.update_dir(), updater.account(), StaleDir::Refuse));
    auto dir = staging_dir(updater);
    ZEL_TRY_VOID(ensure_private_dir(dir, updater.account(), StaleDir::Recreate));
    return dir;
}

std::expected<std::optional<std::filesystem::path>, UpdateError> find_reusable_package(
    const Updater& updater, const identity::ManifestArtifact& artifact) {
    ZEL_TRY_VOID(ensure_staging_dir(updater));
    const auto files = package_file_names(updater, artifact.sha256);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(files.pkg, ec)))
        return std::nullopt;
    if (!is_private_file(files.pkg, updater.account())) {
        // Planted or opened up: never installed, fetched again.
        std::filesystem::remove_all(files.pkg, ec);
        if (ec)
            return std::unexpected(
                UpdateError::io_error(updater.shown_text(files.pkg.string()), ec));
        return std::nullopt;
    }
    // A damaged one stays until a good download replaces it.
    if (!verify_package(files.pkg, artifact))
        return std::nullopt;
    return files.pkg;
}

std::expected<void, UpdateError> clear_staging(const Updater& updater,
                                               const identity::Bytes32& sha256) {
    const auto dir = staging_dir(updater);
    const auto keep = package_file_names(updater, sha256).pkg.filename().string();
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(
            UpdateError::io_error(updater.shown_text(dir.string()), last_error()));
    // The listing reads its own descriptor; `fd` stays for the removals.
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
    if (!listing)
        return std::unexpected(
            UpdateError::io_error(updater.shown_text(dir.string()), last_error()));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == keep)
            continue;
        names.emplace_back(name);
    }
    for (const auto& name : names) {
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0) {
            std::error_code ec(errno, std::generic_category());
            // A folder: removed with its content, links inside not followed.
            if (ec.value() == EISDIR) {
                ec.clear();
                std::filesystem::remove_all(dir / name, ec);
            }
            if (ec)
                return std::unexpected(
                    UpdateError::io_error(updater.shown_text((dir / name).string()), ec));
        }
        log::info("zel_update", "arquivo deixado na preparação removido", {{"arquivo", name}});
    }
    return {};
}

namespace {

std::expected<void, UpdateError> check_room(const std::filesystem::path& dir,
                                            const std::string& shown, std::uint64_t needed) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0)
        return std::unexpected(UpdateError::io_error(shown, last_error()));
    // f_bavail: what this account may use, without the reserve for root.
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free >= needed)
        return {};
    UpdateError e = UpdateError::io_error(std::make_error_code(std::errc::no_space_on_device));
    e.text =
        fmt::format("{}: espaço livre insuficiente para o pacote ({} bytes livres, {} necessários)",
                    shown, free, needed);
    return std::unexpected(std::move(e));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t with_margin(std::uint64_t bytes) {
    return saturating_add(bytes, kFreeSpaceMargin);
}

}  // namespace

std::expected<void, UpdateError> check_free_space(const std::filesystem::path& dir,
                                                  std::uint64_t package_size) {
    return check_room(dir, dir.string(), with_margin(package_size));
}

std::expected<void, UpdateError> check_room_for_update(const Updater& updater,
                                                       std::uint64_t package_size,
                                                       bool already_staged) {
    const auto staging = staging_dir(updater);
    // A package already staged holds its room; a new one needs it.
    const std::uint64_t staged_need = already_staged ? 0 : package_size;
    ZEL_TRY_VOID(
        check_room(staging, updater.shown_text(staging.string()), with_margin(staged_need)));
    // (An executable's folder that is not there fails the swap on its own.)
    std::error_code ec;
    if (!std::filesystem::exists(updater.exe_dir(), ec) && !ec)
        return {};
    // Where one rename moves the staged file into place it takes no more
    // room; elsewhere the install copies it beside the executable.
    bool renames = false;
    ZEL_TRY(renames, install_renames_from_staging(updater));
    if (renames)
        return {};
    // The copy shares the staged package's free space when both folders lie
    // on one file system (two mounts of it, or btrfs subvolumes of one pool).
    struct stat at_staging {
    }, at_exe{};
    struct statvfs vs {
    }, ve{};
    const bool one_space =
        (::stat(staging.c_str(), &at_staging) == 0 &&
         ::stat(updater.exe_dir().c_str(), &at_exe) == 0 && at_staging.st_dev == at_exe.st_dev) ||
        (::statvfs(staging.c_str(), &vs) == 0 && ::statvfs(updater.exe_dir().c_str(), &ve) == 0 &&
         vs.f_frsize == ve.f_frsize && vs.f_blocks == ve.f_blocks && vs.f_bfree == ve.f_bfree &&
         vs.f_bavail == ve.f_bavail);
    const std::uint64_t copy = package_size;
    return check_room(updater.exe_dir(), updater.exe_dir().string(),
                      one_space ? saturating_add(with_margin(staged_need), copy) : copy);
}

std::expected<std::filesystem::path, UpdateError> stage_package(
    const Updater& updater, const identity::ManifestArtifact& artifact,
    std::span<const std::uint8_t> body) {
    ZEL_TRY_VOID(check_package_bytes(body, artifact));
    ZEL_TRY_VOID(ensure_staging_dir(updater));
    const auto files = package_file_names(updater, artifact.sha256);
    // A partial file kept on a full disk would keep the service from writing
    // its start journal: every failure from here on takes it away.
    const auto fail = [&files](UpdateError e) {
        std::error_code ignored;
        std::filesystem::remove(files.part, ignored);
        return std::unexpected(std::move(e));
    };
    if (auto w = write_whole_file(files.part, body, 0600); !w)
        return fail(UpdateError::io_error(w.error()));
    if (auto v = verify_package(files.part, artifact); !v)
        return fail(v.error());
    // The package becomes the program's executable: runnable by the
    // session helper's user, writable by the service alone.
    if (::chmod(files.part.c_str(), 0755) != 0)
        return fail(UpdateError::io_error(last_error()));
    if (::rename(files.part.c_str(), files.pkg.c_str()) != 0)
        return fail(UpdateError::io_error(last_error()));
    if (auto s = sync_dir(staging_dir(updater)); !s)
        return std::unexpected(UpdateError::io_error(s.error()));
    return files.pkg;
}

}  // namespace zel::update
