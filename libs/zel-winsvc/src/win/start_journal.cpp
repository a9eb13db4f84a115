#include "zel/winsvc/win/start_journal.hpp"

#include <limits>

#include "zel/json/reader.hpp"
#include "zel/json/writer.hpp"
#include "zel/platform/private_dir.hpp"
#include "zel/platform/synced_file.hpp"

namespace zel::winsvc {
namespace {

constexpr json::Field kFields[] = {{"running", true}, {"starts", true}, {"unclean", true}};
constexpr json::Record kRecord{"struct Journal", kFields};

// Far above the 60-odd bytes of a real journal.
constexpr std::size_t kJournalFileLimit = 4096;

template <class T>
T saturating_increment(T value) {
    return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& data_dir) { return data_dir; }

std::string journal_json(const Journal& journal) {
    json::Writer w(json::Style::Compact, 64);
    w.begin_object();
    w.key("running");
    w.boolean(journal.running);
    w.key("starts");
    w.u64(journal.starts);
    w.key("unclean");
    w.u64(journal.unclean);
    w.end_object();
    return w.take();
}

Journal journal_load(const std::filesystem::path& dir) {
    // The data folder's guards: no link, a regular file, a bound, no wait on
    // a FIFO. Any failure, a read error included, is the default.
    const auto bytes = platform::read_regular_file(dir / kJournalFileName, kJournalFileLimit);
    if (!bytes || !*bytes) return {};
    Journal journal;
    json::Reader r{std::span<const std::uint8_t>(**bytes)};
    auto read = r.read_record(kRecord, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0: return r.read(journal.running);
            case 1: return r.read(journal.starts);
            default: return r.read(journal.unclean);
        }
    });
    if (!read || !r.finish()) return {};
    return journal;
}

std::expected<void, platform::IoError> journal_save(const std::filesystem::path& dir, const Journal& journal) {
    // The data directory also holds the device key: made owner-only.
    if (const auto ec = platform::create_private_directories(dir))
        return std::unexpected(platform::IoError::os(ec.value()));
    const std::string text = journal_json(journal);
    return platform::replace_file_synced(
        dir, kJournalFileName, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<StartMark, platform::IoError> journal_mark_start(const std::filesystem::path& dir) {
    Journal journal = journal_load(dir);
    if (journal.running) journal.unclean = saturating_increment(journal.unclean);
    journal.running = true;
    journal.starts = saturating_increment(journal.starts);
    if (auto saved = journal_save(dir, journal); !saved) return std::unexpected(saved.error());
    return StartMark{journal, crash_delay(journal.unclean)};
}

std::expected<void, platform::IoError> journal_mark_clean_stop(const std::filesystem::path& dir) {
    Journal journal = journal_load(dir);
    journal.running = false;
    journal.unclean = 0;
    return journal_save(dir, journal);
}

std::chrono::seconds crash_delay(std::uint32_t unclean) {
    if (unclean == 0) return std::chrono::seconds{0};
    const std::uint32_t exponent = unclean < 6 ? unclean : 6;
    const std::int64_t delay = std::int64_t{1} << exponent;
    return std::chrono::seconds{delay < 60 ? delay : 60};
}

}  // namespace zel::winsvc
