#pragma once
// Records the agent stores for itself: "device.json" (indented) and
// "marks.json" (compact).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zel/proto/read_error.hpp"

namespace zel::proto {

// Identifiers held as texts; the device identity decodes and tests them.
struct DeviceRecord {
    std::string device_id;
    std::string tenant_id;
    std::string kid;
    std::optional<std::string> tenant_display;

    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct EpochMarks {
    std::uint64_t device_epoch = 0;
    std::uint64_t tenant_epoch = 0;

    friend bool operator==(const EpochMarks&, const EpochMarks&) = default;
};

[[nodiscard]] std::expected<DeviceRecord, ReadError> parse_device_record(std::string_view bytes);
// Undeclared members are skipped (a newer writer may add some).
[[nodiscard]] std::expected<EpochMarks, ReadError> parse_epoch_marks(std::string_view bytes);

std::string write_device_record(const DeviceRecord& record);
std::string write_epoch_marks(const EpochMarks& marks);

}  // namespace zel::proto
