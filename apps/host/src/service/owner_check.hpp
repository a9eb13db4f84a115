#pragma once
// What the service trusts on disk: its configuration and its data folder
// only when they, and every folder above them up to "/", belong to its own
// account or root and no other account may write them (group or others), as
// sshd's StrictModes does. The service runs with the rights of its account;
// a file another account can change, or a folder in which another account
// can rename a step of the path, would let that account steer it.
//
// The check walks the path from "/" one step at a time through descriptors,
// never by name again, and hands back the descriptor of what it checked: the
// caller reads that, not whatever the name points at a moment later.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "zel/base/unique_fd.hpp"

namespace kesto::host {

enum class TrustedKind { File, Folder };

struct TrustRefusal {
    bool missing = false;  // a step does not exist
    std::string text;
};

// The entry at `path`, open (a file for reading, a folder as a directory)
// after every step to it passed. A root-owned folder with the sticky bit
// (such as /tmp) may be writable by others: no other account can rename or
// remove what it does not own in it, and every step must be the service's
// or root's. A link is judged by what it points at and by every step to it
// (the link itself included). Texts: "{path}: pertence a outra conta (uid
// {})", "{path}: gravável por outras contas (modo {:04o})" or "{path}: {os
// error}", naming the step that failed.
[[nodiscard]] std::expected<zel::base::UniqueFd, TrustRefusal> open_trusted(
    const std::filesystem::path& path, uid_t account, TrustedKind kind);

// A name for an open folder that every path call resolves through the
// descriptor itself ("/proc/self/fd/N"), so that files below it are reached
// from the folder that was checked even if its own name is swapped later.
std::filesystem::path held_folder_path(int fd);

}  // namespace kesto::host
