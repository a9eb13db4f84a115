#pragma once
// Folders that only their owner may enter: each folder this creates is
// owner-only (Linux: mode 0700, whatever the umask). A folder that already
// exists is left as it is.
//
// No folder is made or changed by name: each missing step is made from the
// descriptor of the folder above it, opened without following a link, and
// its mode is set through that descriptor, only once it is known to be the
// folder this process made. A step that someone else made meanwhile is
// judged before anything is done in it.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "zel/base/unique_fd.hpp"

namespace zel::platform {

// Whether a step found in place of one this process was about to make (its
// own lstat; `last` for the folder asked for itself) may be gone into.
using StepJudge = std::function<bool(const struct stat& step, bool last)>;

// The default judgement: a real folder of this process's account or root
// that no one else may write (a root-owned sticky folder may be, on the way).
bool trusted_step(const struct stat& step, bool last);

// Makes each of `steps` (single names) in turn below the folder open at
// `parent`: mkdirat from the held parent, opened O_DIRECTORY|O_NOFOLLOW,
// then fchmod 0700 once it is a folder of this account. A step that exists
// (EEXIST) is opened without following a link and goes on only when `judge`
// accepts it; EPERM otherwise, and nothing is done in it. The last step,
// open.
[[nodiscard]] std::expected<base::UniqueFd, std::error_code> make_private_steps(
    int parent, std::span<const std::string> steps, const StepJudge& judge = trusted_step);

// Creates `dir` with every missing parent; success also when it exists. The
// folders that exist are found as any path is (links followed); the missing
// ones are made as make_private_steps does.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace zel::platform
