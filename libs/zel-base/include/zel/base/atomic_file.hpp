#pragma once
// Whole-file writes that a reader never sees half done: the bytes go to a
// fresh temporary in the same folder, flushed to the disk, which is then
// renamed over the file. Owner-only whatever the umask; no symbolic link at
// either name is ever followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace zel::base {

// The step that failed and the system's error code; code 0 means a write
// took no byte.
struct FileWriteError {
    enum class Step : std::uint8_t {
        Write,       // the fresh file (the temporary, when replacing)
        Rename,      // the temporary over the file
        SyncFolder,  // the folder, so that the rename lasts
    };
    Step step = Step::Write;
    int code = 0;
    friend bool operator==(const FileWriteError&, const FileWriteError&) = default;
};

// Writes every byte to `fd`, again after a signal; the error is the
// system's code, 0 when a write took no byte.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

// Flushes a folder's entries (a rename, a new name) to the disk.
[[nodiscard]] std::expected<void, int> sync_folder(const std::filesystem::path& dir);

// Writes every byte to a fresh file with exactly `mode`, flushes it and
// closes it. Whatever stood at the path before, a symbolic link or a FIFO
// included, is removed first, never followed; a write that fails removes
// what it began.
[[nodiscard]] std::expected<void, FileWriteError> write_fresh_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode = 0600);

struct ReplaceOptions {
    // The temporary is `tmp_prefix + name + ".tmp"` in the same folder, so
    // one file has one writer at a time; a temporary that a crash left is
    // replaced by the next write.
    std::string_view tmp_prefix = ".";
    // Flushes the folder after the rename; without it the rename may not
    // survive a power loss, though no reader sees half a file either way.
    bool sync_folder = true;
};

[[nodiscard]] std::expected<void, FileWriteError> replace_file(const std::filesystem::path& dir,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> bytes,
                                                               unsigned mode = 0600,
                                                               ReplaceOptions options = {});

}  // namespace zel::base
