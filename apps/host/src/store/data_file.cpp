#include "store/data_file.hpp"

#include <fmt/format.h>

#include "zel/base/atomic_file.hpp"
#include "zel/base/os_error.hpp"
#include "zel/platform/private_dir.hpp"
#include "zel/platform/synced_file.hpp"

namespace kesto::host {
namespace fs = std::filesystem;

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_whole_file(
    const fs::path& path, std::size_t max_bytes) {
    // The configuration may stand behind a link its owner placed.
    auto read = zel::platform::read_regular_file(path, max_bytes, zel::platform::FinalLink::Follow);
    if (read) return std::move(*read);
    if (read.error().text == zel::platform::kFileTooLarge) {
        return std::unexpected(fmt::format("{} de {} bytes", zel::platform::kFileTooLarge, max_bytes));
    }
    return std::unexpected(zel::platform::to_text(read.error()));
}

std::expected<std::vector<std::uint8_t>, std::string> read_fd_whole(int fd, std::size_t max_bytes) {
    auto read = zel::platform::read_regular_fd(fd, max_bytes);
    if (read) return std::move(*read);
    if (read.error().text == zel::platform::kFileTooLarge) {
        return std::unexpected(fmt::format("{} de {} bytes", zel::platform::kFileTooLarge, max_bytes));
    }
    return std::unexpected(zel::platform::to_text(read.error()));
}

std::expected<void, std::string> secret_file_write(const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
    // Owner-only whatever the umask: the same step writes the protected secrets.
    if (auto written = zel::platform::write_fresh_file(path, bytes, 0600); !written) {
        return std::unexpected(fmt::format("{}: {}", path.string(), zel::platform::to_text(written.error())));
    }
    return {};
}

std::expected<void, std::string> secret_file_write_atomic(const fs::path& dir,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> bytes) {
    if (const auto ec = zel::platform::create_private_directories(dir)) {
        return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(ec)));
    }
    // "<name>.tmp" beside the file, and no flush of the folder: the
    // folder's own texts and steps, as they have always been.
    constexpr zel::base::ReplaceOptions kOptions{.tmp_prefix = "", .sync_folder = false};
    const auto replaced = zel::base::replace_file(dir, name, bytes, 0600, kOptions);
    if (replaced)
        return {};
    const auto& e = replaced.error();
    if (e.step != zel::base::FileWriteError::Step::Write) {
        return std::unexpected(fmt::format("{}: {}", name, zel::base::os_error_text(e.code)));
    }
    const fs::path tmp = dir / fmt::format("{}{}.tmp", kOptions.tmp_prefix, name);
    return std::unexpected(
        fmt::format("{}: {}", tmp.string(), zel::platform::to_text(zel::platform::to_io_error(e))));
}

}  // namespace kesto::host
