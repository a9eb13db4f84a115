#pragma once
// The language a session's user has chosen, for the programs that the
// service starts in that session: the service's own locale is the
// system's, which may not be the person's.
//
// Linux form: LANG, LC_ALL and LC_MESSAGES from the environment of a
// process of that user in the session (its cgroup's processes), else from
// the user's ~/.config/locale.conf. Both belong to another account, so each
// is read with the data folder's guards: no symlink followed, a regular
// file of that user, a size bound, a non-blocking open.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/platform/session_info.hpp"

namespace zel::platform {

inline constexpr std::array<std::string_view, 3> kLocaleVariables{"LANG", "LC_ALL", "LC_MESSAGES"};

// Whether `value` reads as a locale name ("pt_BR.UTF-8", "C", "sr_RS@latin"):
// 1 to 64 characters among letters, digits, "_", ".", "@" and "-".
bool is_locale_name(std::string_view value);

// The locale settings ("LANG=pt_BR.UTF-8", ...) among the NUL-separated
// entries of an environment block, in the order of kLocaleVariables; a value
// that is not a locale name is left out.
std::vector<std::string> environment_locale(std::string_view block);

// The same from the lines of a locale.conf ("LANG=pt_BR.UTF-8", a value
// possibly in quotes; "#" starts a comment line).
std::vector<std::string> locale_conf_settings(std::string_view text);

// The locale settings of the first of `pids` that belongs to `uid` and has
// any, read from /proc/<pid>/environ; none when no process has.
std::vector<std::string> processes_locale(std::span<const pid_t> pids, uid_t uid);

// The settings of the user's ~/.config/locale.conf; none when it is
// missing, not a regular file of the user's, a symlink, or too large.
std::vector<std::string> user_locale_file(const SessionUser& user);

// The session user's locale: the processes of `user.session_cgroup`, else
// the user's locale file; none when neither says (the system's applies).
std::vector<std::string> session_locale(const SessionUser& user);

}  // namespace zel::platform
