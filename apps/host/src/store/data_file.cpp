#include "store/data_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "zel/base/os_error.hpp"
#include "zel/platform/private_dir.hpp"

namespace kesto::host {
namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() {
        const int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_whole_file(
    const fs::path& path, std::size_t max_bytes) {
    using Result = std::optional<std::vector<std::uint8_t>>;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
    // changes nothing for a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Result{};
        return std::unexpected(zel::base::os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(zel::base::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(zel::base::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("não é um arquivo regular"));
    const auto too_large = [max_bytes] {
        return std::unexpected(fmt::format("arquivo acima do limite de {} bytes", max_bytes));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    // One byte more than the limit tells a file that grew meanwhile.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > max_bytes) return too_large();
            data.resize(std::min(max_bytes + 1, data.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(zel::base::os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return Result(std::move(data));
}

std::expected<void, std::string> secret_file_write(const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
    const auto fail = [&path](int e) {
        return std::unexpected(fmt::format("{}: {}", path.string(), zel::base::os_error_text(e)));
    };
    // A file, symlink or FIFO left or planted at the path goes first: the
    // new file is always our own fresh one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno);
    // Owner-only whatever the umask: the same step writes the protected secrets.
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    return {};
}

std::expected<void, std::string> secret_file_write_atomic(const fs::path& dir,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> bytes) {
    if (const auto ec = zel::platform::create_private_directories(dir)) {
        return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(ec)));
    }
    const fs::path target = dir / name;
    const fs::path tmp = dir / (std::string(name) + ".tmp");
    if (auto r = secret_file_write(tmp, bytes); !r) return r;
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        return std::unexpected(fmt::format("{}: {}", name, zel::base::os_error_text(errno)));
    }
    return {};
}

}  // namespace kesto::host
