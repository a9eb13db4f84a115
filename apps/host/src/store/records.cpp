#include "store/records.hpp"

#include <fmt/format.h>

#include "store/data_file.hpp"
#include "zel/base/os_error.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace fs = std::filesystem;
using zel::proto::DeviceRecord;
using zel::proto::EpochMarks;

namespace {

constexpr std::string_view kDeviceFile = "device.json";
constexpr std::string_view kMarksFile = "marks.json";
constexpr std::string_view kKeyListFile = "authz-keys.cose";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::expected<std::optional<DeviceRecord>, std::string> load_device_record(const fs::path& data_dir) {
    auto read = read_whole_file(data_dir / kDeviceFile, kRecordFileLimit);
    if (!read) return std::unexpected(fmt::format("{}: {}", kDeviceFile, read.error()));
    if (!*read) return std::optional<DeviceRecord>{};
    auto record = zel::proto::parse_device_record(text_of(**read));
    if (!record) return std::unexpected(fmt::format("{} inválido: {}", kDeviceFile, record.error().text));
    return std::optional<DeviceRecord>(std::move(*record));
}

std::expected<void, std::string> save_device_record(const DeviceRecord& record,
                                                    const fs::path& data_dir) {
    return write_data_file(data_dir, kDeviceFile, bytes_of(zel::proto::write_device_record(record)));
}

std::expected<DeviceIds, std::string> device_record_ids(const DeviceRecord& record) {
    auto device_id = zel::proto::decode_base64url_array<16>(record.device_id);
    auto tenant_id = device_id ? zel::proto::decode_base64url_array<16>(record.tenant_id)
                               : decltype(device_id)(std::unexpect, device_id.error());
    if (!device_id || !tenant_id) {
        return std::unexpected(fmt::format("{}: identificador inválido", kDeviceFile));
    }
    return DeviceIds{*device_id, *tenant_id};
}

EpochMarks MarksStore::current_marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
}

std::expected<void, std::string> MarksStore::save_marks(const EpochMarks& marks) {
    std::lock_guard lock(mutex_);
    const EpochMarks merged{std::max(marks_.device_epoch, marks.device_epoch),
                            std::max(marks_.tenant_epoch, marks.tenant_epoch)};
    if (auto r = write_data_file(data_dir_, kMarksFile, bytes_of(zel::proto::write_epoch_marks(merged)));
        !r) {
        return r;
    }
    marks_ = merged;
    return {};
}

std::expected<std::shared_ptr<MarksStore>, std::string> load_marks(const fs::path& data_dir) {
    auto read = read_whole_file(data_dir / kMarksFile, kRecordFileLimit);
    if (!read) return std::unexpected(fmt::format("{}: {}", kMarksFile, read.error()));
    if (!*read) return std::make_shared<MarksStore>(data_dir, EpochMarks{});
    auto marks = zel::proto::parse_epoch_marks(text_of(**read));
    if (!marks) return std::unexpected(fmt::format("{}: {}", kMarksFile, marks.error().text));
    return std::make_shared<MarksStore>(data_dir, *marks);
}

std::optional<std::vector<std::uint8_t>> KeyListCache::read_key_list_cache() const {
    auto read = read_whole_file(data_dir_ / kKeyListFile, kKeyListFileLimit);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

void KeyListCache::write_key_list_cache(std::span<const std::uint8_t> bytes) const {
    (void)write_data_file(data_dir_, kKeyListFile, bytes);
}

}  // namespace kesto::host
