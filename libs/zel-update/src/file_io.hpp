#pragma once
// The file steps of the update folder, on the system calls themselves so
// that every failure keeps its error code.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace zel::update {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes on every path out; the close of a written file is checked apart.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    std::expected<void, std::error_code> close() {
        const int f = fd;
        fd = -1;
        if (::close(f) != 0)
            return std::unexpected(last_error());
        return {};
    }
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// Creates or truncates `path` (never through a symbolic link), writes all
// bytes, flushes them to the disk and closes it.
[[nodiscard]] std::expected<void, std::error_code> write_whole_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

// Makes a rename inside `dir` durable.
[[nodiscard]] std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

}  // namespace zel::update
