/*
 * Builds an Updater once its release keys pass two checks, and rewrites text so the update folder
 * appears under its shown path.
 */
#include "zel/update/updater.hpp"

#include <unistd.h>

#include <algorithm>

namespace zel::update {

std::uint32_t current_account() {
    // The effective user id, which differs from the real one in a setuid process.
    return static_cast<std::uint32_t>(::geteuid());
}

std::string Updater::shown_text(std::string text) const {
    const std::string held = update_dir_.string();
    // An empty held path would match at every position, so the loop below would never run out of
    // matches.
    if (shown_update_dir_.empty() || held.empty())
        return text;
    const std::string shown = shown_update_dir_.string();
    // Searching resumes after the inserted path, so a shown path that contains the held one is not
    // replaced again: with held "/d" and shown "/m/d", "/d/x" becomes "/m/d/x" and the search goes
    // on from "/x".
    for (auto at = text.find(held); at != std::string::npos;
         at = text.find(held, at + shown.size()))
        text.replace(at, held.size(), shown);
    return text;
}

std::expected<Updater, UpdateError> updater_new(std::vector<ReleaseKey> release_keys,
                                                std::span<const identity::Bytes32> authz_keys,
                                                BuildIdentity build, std::filesystem::path exe_dir,
                                                std::string exe_name,
                                                std::filesystem::path update_dir,
                                                std::uint32_t account) {
    if (release_keys.empty())
        return std::unexpected(UpdateError::disabled());
    // One key may not serve both as release key and authz key; a single shared key refuses the
    // whole set.
    for (const auto& key : release_keys)
        if (std::find(authz_keys.begin(), authz_keys.end(), key.bytes()) != authz_keys.end())
            return std::unexpected(UpdateError::key_clash());
    Updater u;
    u.release_keys_ = std::move(release_keys);
    u.identity_ = std::move(build);
    u.exe_dir_ = std::move(exe_dir);
    u.exe_name_ = std::move(exe_name);
    u.update_dir_ = std::move(update_dir);
    u.account_ = account;
    return u;
}

}  // namespace zel::update
