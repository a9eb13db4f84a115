/*
 * Finds a user's locale settings and returns them as "NAME=value" strings. session_locale() tries
 * the environments of the session's processes first, taking the first one that yields a setting,
 * and falls back to .config/locale.conf in the home directory. Both sources are read through a
 * bounded, owner-checked file read and then split into name and value views. One shared step picks
 * the known variables and drops values that are not plausible locale names, so unreadable or
 * unsuitable input ends as an empty list.
 */
#include "zel/platform/user_locale.hpp"
#include "zel/base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zel::platform {
namespace {

// An environment is a few KiB; a locale.conf a few lines.
constexpr std::size_t kEnvironBound = 256 * 1024;
constexpr std::size_t kLocaleFileBound = 4096;
// Enough processes to meet the session's own; a session is not a fork bomb's.
constexpr std::size_t kProcessesTried = 256;


// The whole of a regular file of `owner` under `dir`, at most `bound` bytes:
// no symlink followed, and a FIFO or a device cannot hold the open.
std::optional<std::string> read_guarded(int dir, const char* name, uid_t owner, std::size_t bound) {
    base::UniqueFd fd(
        ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        static_cast<std::uint64_t>(st.st_size) > bound)
        return std::nullopt;
    // /proc reports a size of 0: the bound holds while reading too.
    std::string text(bound + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::explicit_bzero(text.data(), text.size());
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > bound) {
        ::explicit_bzero(text.data(), text.size());
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

using Setting = std::pair<std::string_view, std::string_view>;

// Output follows the order of kLocaleVariables, not of the input, with at most one entry per
// listed name. The views in found point into the caller's text; the returned strings are copies.
std::vector<std::string> settings_in_order(const std::vector<Setting>& found) {
    std::vector<std::string> out;
    for (const std::string_view name : kLocaleVariables) {
        // The last one counts, as for a shell reading the same lines.
        std::optional<std::string_view> value;
        for (const auto& [n, v] : found)
            if (n == name)
                value = v;
        // Validity is checked after the last value is chosen: LANG=C followed by LANG=a/b yields
        // no LANG at all, not the earlier C.
        if (value && is_locale_name(*value))
            out.push_back(fmt::format("{}={}", name, *value));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Accepts 1 to 64 characters from a fixed ASCII set, so pt_BR.UTF-8 and ca_ES@valencia pass while
// spaces, slashes, quotes and line breaks do not. The explicit ranges do not depend on the
// process's own locale.
bool is_locale_name(std::string_view value) {
    if (value.empty() || value.size() > 64)
        return false;
    for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '@' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Splits a NUL-separated block at the first '=' of each entry, so a value may itself contain '='.
// Entries without one are skipped, and a last entry without a NUL is still read.
std::vector<std::string> environment_locale(std::string_view block) {
    std::vector<Setting> found;
    while (!block.empty()) {
        const auto end = block.find('\0');
        const std::string_view entry = block.substr(0, end);
        // find() returns npos for the last entry; adding 1 to that would wrap to 0 and the loop
        // would never end.
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            found.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return settings_in_order(found);
}

std::vector<std::string> locale_conf_settings(std::string_view text) {
    std::vector<Setting> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view value = trim(line.substr(eq + 1));
        // Removes one matching pair of quotes: "C.UTF-8" in quotes becomes C.UTF-8. The size test
        // keeps a lone quote, which is both front and back, from being taken as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        found.emplace_back(trim(line.substr(0, eq)), value);
    }
    return settings_in_order(found);
}

// Returns the settings of the first process that has any; settings from several processes are not
// merged.
std::vector<std::string> processes_locale(std::span<const pid_t> pids, uid_t uid) {
    for (const pid_t pid : pids) {
        if (pid <= 0)
            continue;
        // The open directory stays tied to this process: if it exits and its number is reused, the
        // read through it fails instead of reaching the newcomer.
        base::UniqueFd dir(::open(fmt::format("/proc/{}", pid).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0)
            continue;
        // The file's owner is the process's: one of another account is not asked.
        auto block = read_guarded(dir.get(), "environ", uid, kEnvironBound);
        if (!block)
            continue;
        auto settings = environment_locale(*block);
        // The rest of that environment is the user's business.
        ::explicit_bzero(block->data(), block->size());
        if (!settings.empty())
            return settings;
    }
    return {};
}

std::vector<std::string> user_locale_file(const SessionUser& user) {
    // The home directory is the user database's; below it nothing is followed.
    base::UniqueFd home(::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0)
        return {};
    base::UniqueFd config(
        ::openat(home.get(), ".config", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (config.get() < 0)
        return {};
    // The owner check applies here too: a locale.conf that belongs to another account is ignored.
    auto text = read_guarded(config.get(), "locale.conf", user.uid, kLocaleFileBound);
    if (!text)
        return {};
    return locale_conf_settings(*text);
}

std::vector<std::string> session_locale(const SessionUser& user) {
    if (user.session_cgroup) {
        std::vector<pid_t> pids;
        std::ifstream procs(*user.session_cgroup);
        // The limit counts parsed pids, not lines. If the file cannot be opened, the loop does not
        // run and the home directory file is used.
        for (std::string line; pids.size() < kProcessesTried && std::getline(procs, line);) {
            pid_t pid = 0;
            const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
            // The whole line must be a number: "123" is taken, while "123x" and an empty line are
            // skipped.
            if (ec == std::errc{} && end == line.data() + line.size())
                pids.push_back(pid);
        }
        if (auto settings = processes_locale(pids, user.uid); !settings.empty())
            return settings;
    }
    return user_locale_file(user);
}

}  // namespace zel::platform
