#include "zel/platform/synced_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zel::platform {
namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::os(errno)); }

}  // namespace

std::expected<void, IoError> replace_file_synced(const std::filesystem::path& dir, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, unsigned mode) {
    const auto tmp = dir / ("." + std::string(name) + ".tmp");
    const auto target = dir / name;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return last_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(IoError::os(code));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(IoError::os(code));
    }
    if (::close(fd) != 0) return last_error();
    if (::rename(tmp.c_str(), target.c_str()) != 0) return last_error();
    // The rename itself lasts only once the folder is on the disk.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return last_error();
    const int synced = ::fsync(dir_fd);
    const int code = errno;
    ::close(dir_fd);
    if (synced != 0) return std::unexpected(IoError::os(code));
    return {};
}

}  // namespace zel::platform
