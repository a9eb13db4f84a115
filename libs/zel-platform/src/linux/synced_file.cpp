#include "zel/platform/synced_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "zel/base/atomic_file.hpp"
#include "zel/base/unique_fd.hpp"

namespace zel::platform {
namespace {

std::unexpected<IoError> os_failure(int code) { return std::unexpected(IoError::os(code)); }
std::unexpected<IoError> last_error() { return os_failure(errno); }

}  // namespace

IoError to_io_error(const base::FileWriteError& error) {
    return error.code == 0 ? IoError::write_zero() : IoError::os(error.code);
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes, FinalLink link) {
    using Result = std::optional<std::vector<std::uint8_t>>;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
    // changes nothing for a regular file.
    const int nofollow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Result{};
        return last_error();
    }
    auto read = read_regular_fd(fd.get(), max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return Result(std::move(*read));
}

std::expected<std::vector<std::uint8_t>, IoError> read_regular_fd(int fd, std::size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::fixed(IoError::Kind::Other, kNotRegularFile));
    const auto too_large = [] { return std::unexpected(IoError::fixed(IoError::Kind::Other, kFileTooLarge)); };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    // One byte more than the limit tells a file that grew meanwhile.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > max_bytes) return too_large();
            data.resize(std::min(max_bytes + 1, data.size() * 2));
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

std::expected<void, IoError> write_fresh_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              unsigned mode) {
    if (auto written = base::write_fresh_file(path, bytes, mode); !written)
        return std::unexpected(to_io_error(written.error()));
    return {};
}

std::expected<void, IoError> replace_file_synced(const std::filesystem::path& dir, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, unsigned mode) {
    if (auto replaced = base::replace_file(dir, name, bytes, mode); !replaced)
        return std::unexpected(to_io_error(replaced.error()));
    return {};
}

}  // namespace zel::platform
