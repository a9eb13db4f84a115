#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file_io.hpp"
#include "zel/update/file_ops.hpp"

namespace zel::update {
namespace {

constexpr std::size_t kChunk = 1 << 20;

class SystemFileOps final : public FileOps {
  public:
    std::expected<FileIdentity, std::error_code> identify(
        const std::filesystem::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::unexpected(last_error());
        return FileIdentity{st.st_dev, st.st_ino};
    }

    std::expected<bool, std::error_code> same_content(const std::filesystem::path& a,
                                                      const std::filesystem::path& b) override {
        base::UniqueFd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fa.get() < 0)
            return std::unexpected(last_error());
        base::UniqueFd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fb.get() < 0)
            return std::unexpected(last_error());
        struct stat sa {
        }, sb{};
        if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0)
            return std::unexpected(last_error());
        if (sa.st_size != sb.st_size)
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
        base::UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
        if (in.get() < 0)
            return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(in.get(), &st) != 0)
            return std::unexpected(last_error());
        base::UniqueFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                  st.st_mode & 07777)};
        if (out.get() < 0)
            return std::unexpected(last_error());
        // An existing file keeps its old mode through O_CREAT.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0)
            return std::unexpected(last_error());
        const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
        for (;;) {
            const ssize_t n = read_full(in.get(), buf.get(), kChunk);
            if (n < 0)
                return std::unexpected(last_error());
            if (n == 0)
                break;
            if (auto put = base::write_all(out.get(), {buf.get(), static_cast<std::size_t>(n)});
                !put)
                return std::unexpected(to_error_code(put.error()));
        }
        if (::fsync(out.get()) != 0)
            return std::unexpected(last_error());
        return close_checked(out);
    }

    Result write_synced(std::span<const std::uint8_t> bytes, const std::filesystem::path& to,
                        mode_t mode) override {
        base::UniqueFd out{
            ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (out.get() < 0)
            return std::unexpected(last_error());
        // An existing file keeps its old mode through O_CREAT.
        if (::fchmod(out.get(), mode) != 0)
            return std::unexpected(last_error());
        if (auto put = base::write_all(out.get(), bytes); !put)
            return std::unexpected(to_error_code(put.error()));
        if (::fsync(out.get()) != 0)
            return std::unexpected(last_error());
        return close_checked(out);
    }

    Result sync_dir(const std::filesystem::path& dir) override { return update::sync_dir(dir); }
};

}  // namespace

FileOps& system_file_ops() {
    static SystemFileOps ops;
    return ops;
}

}  // namespace zel::update
