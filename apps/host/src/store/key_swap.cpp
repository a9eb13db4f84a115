#include "store/key_swap.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "zel/base/log.hpp"
#include "zel/base/os_error.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kesto_host::store";

// The kept key back under its own name. Until a failure here is mended the
// record's key is not where `run` and the service look for it, so it is
// said; the key stays kept aside, and the next `pair` puts it back.
void put_back_old_key(const fs::path& dir) {
    const fs::path old = dir / kOldDeviceKeyName;
    const fs::path key = dir / kDeviceKeyName;
    if (std::rename(old.c_str(), key.c_str()) == 0)
        return;
    const int code = errno;
    zel::log::warn(kTarget,
                   "chave anterior do dispositivo não reposta: fica em device.key.old até o "
                   "próximo pair",
                   {{"erro", zel::base::os_error_text(code)}});
}

}  // namespace

DeviceKeySwap::DeviceKeySwap(fs::path data_dir, std::shared_ptr<const SecretStore> store)
    : dir_(std::move(data_dir)), store_(std::move(store)) {}

std::expected<void, std::string> DeviceKeySwap::keep_old() {
    std::lock_guard lock(mutex_);
    // Moved, not read: whatever stands there is kept exactly, and the new
    // key takes its place right after.
    const fs::path key = dir_ / kDeviceKeyName;
    const fs::path old = dir_ / kOldDeviceKeyName;
    if (std::rename(key.c_str(), old.c_str()) == 0) {
        had_old_ = true;
        return {};
    }
    if (errno != ENOENT) {
        return std::unexpected(
            fmt::format("{}: {}", kOldDeviceKeyName, zel::base::os_error_text(errno)));
    }
    had_old_ = false;
    return store_->remove(kOldDeviceKeyName);  // a stale copy is no one's
}

std::expected<void, std::string> DeviceKeySwap::store_new(std::span<const std::uint8_t> seed) {
    std::lock_guard lock(mutex_);
    if (finished_)
        return std::unexpected(std::string("pareamento interrompido"));
    stored_ = true;  // a failed put may still have replaced the file
    return store_->put(kDeviceKeyName, seed);
}

std::expected<void, std::string> DeviceKeySwap::commit(
    const std::function<std::expected<void, std::string>()>& save_record) {
    std::lock_guard lock(mutex_);
    if (finished_)
        return std::unexpected(std::string("pareamento interrompido"));
    if (auto saved = save_record(); !saved) {
        roll_back_locked();
        return saved;
    }
    finished_ = true;
    // A kept key left behind belongs to no record now: the next `pair`
    // removes it.
    if (had_old_)
        (void)store_->remove(kOldDeviceKeyName);
    return {};
}

void DeviceKeySwap::roll_back() {
    std::lock_guard lock(mutex_);
    roll_back_locked();
}

void DeviceKeySwap::roll_back_locked() {
    if (finished_)
        return;
    finished_ = true;
    if (had_old_) {
        put_back_old_key(dir_);
    } else if (stored_) {
        // There was no key before: one left here has no record to go with,
        // is never used, and the next `pair` replaces it.
        (void)store_->remove(kDeviceKeyName);
    }
}

void recover_device_key(const fs::path& data_dir,
                        const std::optional<zel::proto::DeviceRecord>& record,
                        const SecretStore& store) {
    auto kept = load_secret_key32(store, kOldDeviceKeyName);
    if (!kept || !*kept)
        return;
    const auto key = zel::crypto::Ed25519SigningKey::from_seed((*kept)->span());
    const auto kid = zel::identity::kid_of_public_key(key.public_key());
    if (record && zel::proto::encode_base64url(kid) == record->kid) {
        put_back_old_key(data_dir);
    } else {
        // No one's key; one that stays is judged again at the next run.
        (void)store.remove(kOldDeviceKeyName);
    }
}

}  // namespace kesto::host
