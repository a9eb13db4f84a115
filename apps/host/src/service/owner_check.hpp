#pragma once
// What the service trusts on disk: its configuration and its data folder
// only when its own account or root owns them and no other account may
// write them (group or others), as sshd's StrictModes does. The service runs
// with the rights of its account; a file another account can change would
// let that account steer it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace kesto::host {

// Success for a missing path (its reader reports that, or it is created
// owner-only); otherwise "{path}: pertence a outra conta (uid {})",
// "{path}: gravável por outras contas (modo {:04o})" or "{path}: {os error}".
// A link is judged by what it points at.
[[nodiscard]] std::expected<void, std::string> check_owned_by_service(
    const std::filesystem::path& path, uid_t account);

}  // namespace kesto::host
