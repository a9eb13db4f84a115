#pragma once
// The self-update engine: what every update operation needs, fixed once
// built and shared read-only between the service body and the update task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zel/update/release_keys.hpp"
#include "zel/update/update_error.hpp"

namespace zel::update {

class Updater {
  public:
    const std::vector<ReleaseKey>& release_keys() const { return release_keys_; }
    const std::string& product() const { return identity_.product; }
    const std::string& target() const { return identity_.target; }
    std::uint64_t build_seq() const { return identity_.seq; }
    identity::ReleaseChannel channel() const { return identity_.channel; }
    const std::filesystem::path& exe_dir() const { return exe_dir_; }
    const std::string& exe_name() const { return exe_name_; }
    const std::filesystem::path& update_dir() const { return update_dir_; }
    // The account that must own the update folders and staged packages:
    // the one the service runs as.
    std::uint32_t account() const { return account_; }

    // The update folder may be reached through a held descriptor's name
    // ("/proc/self/fd/N/update"), which tells a reader of the log nothing:
    // texts name it as the configuration did.
    void show_update_dir_as(std::filesystem::path shown) { shown_update_dir_ = std::move(shown); }
    // `text` with every mention of update_dir() in the configuration's words.
    std::string shown_text(std::string text) const;

    std::filesystem::path state_path() const { return update_dir_ / "update-state.json"; }
    std::filesystem::path exe_path() const { return exe_dir_ / exe_name_; }
    std::filesystem::path prev_exe_path() const { return exe_dir_ / (exe_name_ + ".prev"); }
    std::filesystem::path failed_exe_path() const { return exe_dir_ / (exe_name_ + ".failed"); }

  private:
    friend std::expected<Updater, UpdateError> updater_new(std::vector<ReleaseKey>,
                                                           std::span<const identity::Bytes32>,
                                                           BuildIdentity, std::filesystem::path,
                                                           std::string, std::filesystem::path,
                                                           std::uint32_t);
    Updater() = default;

    std::vector<ReleaseKey> release_keys_;
    BuildIdentity identity_;
    std::filesystem::path exe_dir_;
    std::string exe_name_;
    std::filesystem::path update_dir_;
    std::filesystem::path shown_update_dir_;
    std::uint32_t account_ = 0;
};

// The effective user id of this process.
std::uint32_t current_account();

// Disabled without a release key; KeyClash when a release key equals one of
// the authorization keys (which are only compared, not kept).
[[nodiscard]] std::expected<Updater, UpdateError> updater_new(
    std::vector<ReleaseKey> release_keys, std::span<const identity::Bytes32> authz_keys,
    BuildIdentity build, std::filesystem::path exe_dir, std::string exe_name,
    std::filesystem::path update_dir, std::uint32_t account = current_account());

}  // namespace zel::update
