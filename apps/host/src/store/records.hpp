#pragma once
// The agent's own records in the data directory: "device.json",
// "marks.json" and the cached key list "authz-keys.cose".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/proto/records.hpp"

namespace kesto::host {

// None when the computer is not paired.
[[nodiscard]] std::expected<std::optional<zel::proto::DeviceRecord>, std::string> load_device_record(
    const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, std::string> save_device_record(const zel::proto::DeviceRecord& record,
                                                    const std::filesystem::path& data_dir);

struct DeviceIds {
    std::array<std::uint8_t, 16> device_id{};
    std::array<std::uint8_t, 16> tenant_id{};
};
[[nodiscard]] std::expected<DeviceIds, std::string> device_record_ids(const zel::proto::DeviceRecord& record);

// The highest epochs seen. A stored mark never decreases; the lock also
// covers the file write, so the held marks are never ahead of the file.
class MarksStore {
public:
    MarksStore(std::filesystem::path data_dir, zel::proto::EpochMarks marks)
        : data_dir_(std::move(data_dir)), marks_(marks) {}

    zel::proto::EpochMarks current_marks() const;
    // Keeps the larger of each pair; on a failed write nothing changes.
    [[nodiscard]] std::expected<void, std::string> save_marks(const zel::proto::EpochMarks& marks);

private:
    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    zel::proto::EpochMarks marks_;
};

// Missing "marks.json" means both marks are 0. Shared by the session core
// and whoever shows the marks.
[[nodiscard]] std::expected<std::shared_ptr<MarksStore>, std::string> load_marks(const std::filesystem::path& data_dir);

// The signed key list exactly as fetched; no state in memory.
class KeyListCache {
public:
    explicit KeyListCache(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    // None on any failure: the list is fetched again.
    std::optional<std::vector<std::uint8_t>> read_key_list_cache() const;
    // A failed write is dropped: the cache is only a shortcut.
    void write_key_list_cache(std::span<const std::uint8_t> bytes) const;

private:
    std::filesystem::path data_dir_;
};

}  // namespace kesto::host
