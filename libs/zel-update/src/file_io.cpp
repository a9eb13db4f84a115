#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel::update {

ssize_t read_full(int fd, std::uint8_t* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path) {
    base::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.get() < 0)
        return std::unexpected(last_error());
    std::vector<std::uint8_t> data;
    struct stat st {};
    if (::fstat(f.get(), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[16384];
    for (;;) {
        const ssize_t n = read_full(f.get(), buf, sizeof buf);
        if (n < 0)
            return std::unexpected(last_error());
        data.insert(data.end(), buf, buf + n);
        if (static_cast<std::size_t>(n) < sizeof buf)
            return data;
    }
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes,
                                                      mode_t mode) {
    if (auto written = base::write_fresh_file(path, bytes, mode); !written)
        return std::unexpected(to_error_code(written.error()));
    return {};
}

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
    if (auto synced = base::sync_folder(dir); !synced)
        return std::unexpected(to_error_code(synced.error()));
    return {};
}

}  // namespace zel::update
