#pragma once
// A small disk of a test's own: a tmpfs mounted in a child process inside a
// user and mount namespace made for it (what `unshare -rm` makes), so that a
// full disk is real and nothing outside the child sees the mount.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace zel::update::testing {

// Runs `body` in a child process with a tmpfs of `bytes` (mode 0700, owned
// by the child's account, root inside the namespace) mounted on `at`, an
// existing folder; `body`'s text comes back. An error text when the
// namespace or the mount cannot be made or the child dies.
std::expected<std::string, std::string> on_small_disk(const std::filesystem::path& at,
                                                      std::uint64_t bytes,
                                                      const std::function<std::string()>& body);

// Runs `body` in a child process inside a user and mount namespace of its
// own (this account as its root), where it may mount tmpfs, overlays and
// bind mounts that nothing outside sees; `body`'s text comes back, or an
// error text as on_small_disk gives.
std::expected<std::string, std::string> in_own_mounts(const std::function<std::string()>& body);

// Inside `body`: the same tmpfs given a new size.
bool resize_small_disk(const std::filesystem::path& at, std::uint64_t bytes);

// All that a child writes to `fd` until every writer has closed it; `fd`
// is closed after.
std::string read_until_closed(int fd);

// What the file system at `path` still has free for this account.
std::uint64_t free_bytes(const std::filesystem::path& path);

}  // namespace zel::update::testing
