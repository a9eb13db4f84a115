#include "store/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "zel/base/log.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/unix_time.hpp"
#include "zel/json/writer.hpp"
#include "zel/platform/private_dir.hpp"
#include "zel/platform/synced_file.hpp"

namespace kesto::host {

namespace {

// Members in name order: "event" then "ts".
std::string line_for(std::string_view text, std::uint64_t ts) {
    std::string line = "{\"event\":";
    zel::json::append_quoted(line, text);
    line += fmt::format(",\"ts\":{}}}\n", ts);
    return line;
}

}  // namespace

std::string audit_line(const zel::agent_core::JournalEvent& event, std::uint64_t ts) {
    return line_for(zel::agent_core::journal_text(event), ts);
}

std::expected<std::shared_ptr<AuditLog>, std::string> open_audit_log(
    const std::filesystem::path& data_dir, AuditLog::WallClock clock) {
    if (const auto ec = zel::platform::create_private_directories(data_dir))
        return std::unexpected(fmt::format("diretório de dados: {}", zel::base::os_error_text(ec)));
    const auto path = data_dir / "audit.log";
    // Never through a link, and never a FIFO or a device put in its place.
    zel::base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return std::unexpected(fmt::format("audit.log: {}", zel::base::os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("audit.log: {}", zel::base::os_error_text(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("audit.log: {}", zel::platform::kNotRegularFile));
    if (!clock) clock = zel::base::unix_now;
    return std::shared_ptr<AuditLog>(new AuditLog(std::move(fd), std::move(clock)));
}

void AuditLog::record(zel::agent_core::JournalEvent event) {
    const std::uint64_t ts = clock_();
    const std::string text = zel::agent_core::journal_text(event);
    zel::log::info("auditoria", text);
    const std::string line = line_for(text, ts);
    std::lock_guard lock(mutex_);
    // One write per line under the lock: lines never interleave. A failed
    // write loses this line only.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace kesto::host
