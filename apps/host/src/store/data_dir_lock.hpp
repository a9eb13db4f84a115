#pragma once
// An exclusive lock on the data folder, held for a whole `pair` run so that
// two runs never pair with each other's key. The system drops it when the
// process ends, however it ends.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "zel/base/unique_fd.hpp"

namespace kesto::host {

class DataDirLock {
  public:
    // Creates the folder (owner-only) when missing. Another holder: the
    // run ends at once with "outro pareamento em andamento em {dir}".
    [[nodiscard]] static std::expected<DataDirLock, std::string> acquire(
        const std::filesystem::path& dir);

    DataDirLock(DataDirLock&&) noexcept = default;
    DataDirLock& operator=(DataDirLock&&) = delete;

  private:
    explicit DataDirLock(zel::base::UniqueFd fd) : fd_(std::move(fd)) {}
    zel::base::UniqueFd fd_;
};

}  // namespace kesto::host
