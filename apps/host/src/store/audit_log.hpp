#pragma once
// "audit.log": one compact JSON object per journal event, {"event":...,"ts":...},
// appended and never truncated; each line is also logged under "auditoria".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zel/agent_core/journal.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/base/unique_fd.hpp"

namespace kesto::host {

class AuditLog final : public zel::agent_core::JournalPort {
public:
    using WallClock = std::function<std::uint64_t()>;  // Unix seconds

    ~AuditLog() override = default;
    void record(zel::agent_core::JournalEvent event) override;

private:
    friend std::expected<std::shared_ptr<AuditLog>, std::string> open_audit_log(
        const std::filesystem::path&, WallClock);
    AuditLog(zel::base::UniqueFd fd, WallClock clock)
        : fd_(std::move(fd)), clock_(std::move(clock)) {}

    std::mutex mutex_;
    zel::base::UniqueFd fd_;
    WallClock clock_;
};

// The line for one event, line feed included.
std::string audit_line(const zel::agent_core::JournalEvent& event, std::uint64_t ts);

// Creates the data directory when needed and opens the file for appending.
[[nodiscard]] std::expected<std::shared_ptr<AuditLog>, std::string> open_audit_log(
    const std::filesystem::path& data_dir, AuditLog::WallClock clock = {});

}  // namespace kesto::host
