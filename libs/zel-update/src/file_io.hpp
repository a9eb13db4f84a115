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

#include "zel/base/atomic_file.hpp"
#include "zel/base/unique_fd.hpp"

namespace zel::update {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

// The close of a written file, checked: a failed close can mean the data
// never reached it.
[[nodiscard]] inline std::expected<void, std::error_code> close_checked(base::UniqueFd& fd) {
    if (fd.close() != 0)
        return std::unexpected(last_error());
    return {};
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an
// error, with errno set.
[[nodiscard]] ssize_t read_full(int fd, std::uint8_t* buf, std::size_t size);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// A fresh file written whole (base::write_fresh_file), with the error as
// the folder's other steps give it.
[[nodiscard]] std::expected<void, std::error_code> write_whole_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

// A write that took no byte has no code of its own: it reads as an I/O error.
// A system code as an error; 0, a write that took no byte, is an I/O error.
inline std::error_code to_error_code(int code) {
    if (code == 0)
        return std::make_error_code(std::errc::io_error);
    return {code, std::system_category()};
}

inline std::error_code to_error_code(const base::FileWriteError& error) {
    return to_error_code(error.code);
}

// Makes a rename inside `dir` durable.
[[nodiscard]] std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

}  // namespace zel::update
