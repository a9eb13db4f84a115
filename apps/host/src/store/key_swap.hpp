#pragma once
// Replacing the device key while `pair` runs. A working pairing must
// survive a failed or interrupted run, so the key file in place is moved to
// "device.key.old" until the new record is saved, and every failure puts it
// back (or removes the new key when there was none before).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "store/secret_store.hpp"
#include "zel/proto/records.hpp"

namespace kesto::host {

inline constexpr std::string_view kDeviceKeyName = "device.key";
inline constexpr std::string_view kOldDeviceKeyName = "device.key.old";

// Shared by the run and its interrupt handler: every step holds one lock,
// so a rollback never interleaves with the commit.
class DeviceKeySwap {
  public:
    DeviceKeySwap(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> store);
    DeviceKeySwap(const DeviceKeySwap&) = delete;
    DeviceKeySwap& operator=(const DeviceKeySwap&) = delete;
    // A run that unwound without finishing rolls back here.
    ~DeviceKeySwap() { roll_back(); }

    // Moves the key file in place, if any, to "device.key.old".
    [[nodiscard]] std::expected<void, std::string> keep_old();
    // Stores the new key as "device.key".
    [[nodiscard]] std::expected<void, std::string> store_new(std::span<const std::uint8_t> seed);
    // Saves the record with `save_record`, then drops the old key; a failed
    // save rolls back.
    [[nodiscard]] std::expected<void, std::string> commit(
        const std::function<std::expected<void, std::string>()>& save_record);
    // Puts the old key back or removes the new one. Once only; nothing
    // after a commit. A backup that could not be put back is logged and
    // stays there for `recover_device_key`.
    void roll_back();

  private:
    void roll_back_locked();

    std::mutex mutex_;
    std::filesystem::path dir_;
    std::shared_ptr<const SecretStore> store_;
    bool had_old_ = false;
    bool stored_ = false;
    bool finished_ = false;
};

// For a run that ended with no chance to clean up (power loss, a kill): a
// kept key that belongs to the record in place is put back, any other kept
// key is removed. A kept key that cannot be read is left alone.
void recover_device_key(const std::filesystem::path& data_dir,
                        const std::optional<zel::proto::DeviceRecord>& record,
                        const SecretStore& store);

}  // namespace kesto::host
