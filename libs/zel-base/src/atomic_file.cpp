#include "zel/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "zel/base/unique_fd.hpp"

namespace zel::base {
namespace {

using Step = FileWriteError::Step;

std::unexpected<FileWriteError> failed(Step step, int code = errno) {
    return std::unexpected(FileWriteError{step, code});
}

}  // namespace

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return std::unexpected(0);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> sync_folder(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0 || fd.close() != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, FileWriteError> write_fresh_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     unsigned mode) {
    // A file, symlink or FIFO left or planted at the path goes first: the
    // new file is always our own fresh one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failed(Step::Write);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
    if (!fd.valid())
        return failed(Step::Write);
    // The umask may have taken bits from the mode asked for.
    std::expected<void, int> done;
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        done = std::unexpected(errno);
    if (done)
        done = write_all(fd.get(), bytes);
    if (done && (::fsync(fd.get()) != 0 || fd.close() != 0))
        done = std::unexpected(errno);
    if (done)
        return {};
    // Half a file never stays behind at the name.
    fd.reset();
    ::unlink(path.c_str());
    return failed(Step::Write, done.error());
}

std::expected<void, FileWriteError> replace_file(const std::filesystem::path& dir,
                                                 std::string_view name,
                                                 std::span<const std::uint8_t> bytes, unsigned mode,
                                                 ReplaceOptions options) {
    const auto tmp = dir / (std::string(options.tmp_prefix) + std::string(name) + ".tmp");
    const auto target = dir / name;
    if (auto written = write_fresh_file(tmp, bytes, mode); !written)
        return written;
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(tmp.c_str());
        return failed(Step::Rename, code);
    }
    // The rename itself lasts only once the folder is on the disk.
    if (!options.sync_folder)
        return {};
    if (auto synced = sync_folder(dir); !synced)
        return failed(Step::SyncFolder, synced.error());
    return {};
}

}  // namespace zel::base
