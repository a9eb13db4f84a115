#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file_io.hpp"
#include "sha256.hpp"
#include "zel/update/file_ops.hpp"

namespace zel::update {
namespace {

constexpr std::size_t kChunk = 1 << 20;

// A fresh file of this process at `to`: created here, never found.
std::expected<base::UniqueFd, std::error_code> create_fresh(const std::filesystem::path& to,
                                                            mode_t mode) {
    base::UniqueFd out{
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777)};
    if (out.get() < 0)
        return std::unexpected(last_error());
    // The umask has no say in the mode of what becomes the executable.
    if (::fchmod(out.get(), mode & 07777) != 0)
        return std::unexpected(last_error());
    return out;
}

// All of `in` from its start into `out`, flushed to the disk and closed.
FileOps::Result copy_all(int in, base::UniqueFd& out) {
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(in, buf.get(), kChunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(last_error());
        if (n == 0)
            break;
        at += n;
        if (auto put = base::write_all(out.get(), {buf.get(), static_cast<std::size_t>(n)}); !put)
            return std::unexpected(to_error_code(put.error()));
    }
    if (::fsync(out.get()) != 0)
        return std::unexpected(last_error());
    return close_checked(out);
}

class SystemFileOps final : public FileOps {
  public:
    std::expected<FileIdentity, std::error_code> identify(
        const std::filesystem::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(last_error());
        return FileIdentity{st.st_dev, st.st_ino};
    }

    std::expected<bool, std::error_code> same_content(const std::filesystem::path& a,
                                                      const std::filesystem::path& b) override {
        base::UniqueFd fa{::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (fa.get() < 0)
            return std::unexpected(last_error());
        base::UniqueFd fb{::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (fb.get() < 0)
            return std::unexpected(last_error());
        struct stat sa {
        }, sb{};
        if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0)
            return std::unexpected(last_error());
        if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
            return false;
        const auto ba = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
        const auto bb = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
        for (;;) {
            const ssize_t na = read_full(fa.get(), ba.get(), kChunk);
            const ssize_t nb = read_full(fb.get(), bb.get(), kChunk);
            if (na < 0 || nb < 0)
                return std::unexpected(last_error());
            if (na != nb || std::memcmp(ba.get(), bb.get(), static_cast<std::size_t>(na)) != 0)
                return false;
            if (na == 0)
                return true;
        }
    }

    std::expected<FileDigest, std::error_code> digest(const std::filesystem::path& path) override {
        base::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (fd.get() < 0)
            return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(last_error());
        if (!S_ISREG(st.st_mode))
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        auto sha = sha256_of_fd(fd.get());
        if (!sha)
            return std::unexpected(sha.error());
        return FileDigest{FileIdentity{st.st_dev, st.st_ino}, sha->sha256};
    }

    Result remove(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(last_error());
        return {};
    }

    Result remove_all(const std::filesystem::path& path) override {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec)
            return std::unexpected(ec);
        return {};
    }

    Result rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_error());
        return {};
    }

    Result link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::link(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_error());
        return {};
    }

    Result copy_synced(const std::filesystem::path& from,
                       const std::filesystem::path& to) override {
        base::UniqueFd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (in.get() < 0)
            return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(in.get(), &st) != 0)
            return std::unexpected(last_error());
        if (!S_ISREG(st.st_mode))
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        auto out = create_fresh(to, st.st_mode);
        if (!out)
            return std::unexpected(out.error());
        return copy_all(in.get(), *out);
    }

    Result copy_fd_synced(int from, const std::filesystem::path& to, mode_t mode) override {
        auto out = create_fresh(to, mode);
        if (!out)
            return std::unexpected(out.error());
        return copy_all(from, *out);
    }

    Result sync_dir(const std::filesystem::path& dir) override { return update::sync_dir(dir); }
};

}  // namespace

FileOps& system_file_ops() {
    static SystemFileOps ops;
    return ops;
}

}  // namespace zel::update
