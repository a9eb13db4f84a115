#pragma once
// The service's journal of its own starts and stops, "service-state.json" in
// the data directory: a start that finds the last run still marked running
// counts an unclean end, and unclean ends in a row make the next start wait
// longer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zel/platform/io_error.hpp"

namespace zel::winsvc {

inline constexpr std::string_view kJournalFileName = "service-state.json";

struct Journal {
    bool running = false;
    std::uint64_t starts = 0;
    std::uint32_t unclean = 0;
    friend bool operator==(const Journal&, const Journal&) = default;
};

struct StartMark {
    Journal journal;                  // as written
    std::chrono::seconds crash_delay;  // to wait before going on
};

// The directory the journal lives in: the data directory itself.
std::filesystem::path journal_path(const std::filesystem::path& data_dir);

// {"running":true,"starts":1,"unclean":0}
std::string journal_json(const Journal& journal);

// The strict reading; any failure, a missing file, a link, a FIFO, an
// oversized file or a read error included, gives the default journal.
Journal journal_load(const std::filesystem::path& dir);

// Through a fresh ".service-state.json.tmp" (a link planted there is
// removed, never followed), flushed, then renamed over the file.
[[nodiscard]] std::expected<void, platform::IoError> journal_save(const std::filesystem::path& dir,
                                                                  const Journal& journal);

[[nodiscard]] std::expected<StartMark, platform::IoError> journal_mark_start(const std::filesystem::path& dir);
[[nodiscard]] std::expected<void, platform::IoError> journal_mark_clean_stop(const std::filesystem::path& dir);

// 0 for no unclean end, else min(2^min(u, 6), 60) s.
std::chrono::seconds crash_delay(std::uint32_t unclean);

}  // namespace zel::winsvc
