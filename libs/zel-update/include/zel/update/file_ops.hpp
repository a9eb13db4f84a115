#pragma once
// The file steps of a swap and a rollback, behind one small interface so
// that tests can fail any step, stop the process between two steps or watch
// the order of renames and flushes. Production uses the system calls.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "zel/identity/signed_types.hpp"

namespace zel::update {

// Which file a name points at: two names of one file (a hard link) share it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The SHA-256 of a file's bytes and the file they were read from.
struct FileDigest {
    FileIdentity file;
    identity::Bytes32 sha256{};
};

class FileOps {
  public:
    using Result = std::expected<void, std::error_code>;
    virtual ~FileOps() = default;

    // The file that bears the name itself (a link is not followed: it is a
    // file of its own); an error when it cannot be read, which the callers
    // count as missing.
    [[nodiscard]] virtual std::expected<FileIdentity, std::error_code> identify(
        const std::filesystem::path& path) = 0;
    // Whether two files hold the same bytes (links not followed).
    [[nodiscard]] virtual std::expected<bool, std::error_code> same_content(
        const std::filesystem::path& a, const std::filesystem::path& b) = 0;
    // The regular file that bears the name (never through a link), read
    // whole through one descriptor: its SHA-256 and its identity as that
    // descriptor gives it. An error for anything else or a failed read.
    [[nodiscard]] virtual std::expected<FileDigest, std::error_code> digest(
        const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Result remove(const std::filesystem::path& path) = 0;
    // A folder with all its content.
    [[nodiscard]] virtual Result remove_all(const std::filesystem::path& path) = 0;
    // rename(2): replaces `to` in one atomic step.
    [[nodiscard]] virtual Result rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;
    // link(2): a second name for `from`; fails when `to` exists.
    [[nodiscard]] virtual Result link(const std::filesystem::path& from,
                                      const std::filesystem::path& to) = 0;
    // Creates `to`, which must not exist (O_EXCL: never a file another made,
    // never through a link), with the mode of `from`, copies the bytes and
    // flushes them to the disk.
    [[nodiscard]] virtual Result copy_synced(const std::filesystem::path& from,
                                             const std::filesystem::path& to) = 0;
    // Creates `to` as copy_synced does, with `mode`, from the whole content
    // of the open file `from` (read from its start, whatever its offset).
    [[nodiscard]] virtual Result copy_fd_synced(int from, const std::filesystem::path& to,
                                                mode_t mode) = 0;
    // Makes the renames and removals inside `dir` durable.
    [[nodiscard]] virtual Result sync_dir(const std::filesystem::path& dir) = 0;
};

FileOps& system_file_ops();

}  // namespace zel::update
