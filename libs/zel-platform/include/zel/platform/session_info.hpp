#pragma once
// The interactive console session that the service serves, in place of the
// Windows terminal-services calls: which session is active on the console,
// and who is logged on in it (with what the helper needs to reach the
// user's desktop).
//
// Linux form: the active session of seat0 from logind (sd-login). Its id is
// the logind session name read as a number (logind names sessions after
// their audit id), the id that the pipe layer reports for a process in that
// session. A session whose name is not a number has no such id and counts
// as no console session.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zel/platform/io_error.hpp"

namespace zel::platform {

// The logged-on user of a session, as a launch needs it.
struct SessionUser {
    std::uint32_t session = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
    std::string shell;
    std::string display;                     // the session's X display, e.g. ":0"
    std::optional<std::string> xauthority;   // the X authority file, when one is known
    // The session's cgroup.procs: a process written there belongs to the
    // session (what the pipe layer checks). None: launches stay where the
    // caller is, which is the same session for a caller already in it.
    std::optional<std::filesystem::path> session_cgroup;
    // The user's own locale settings ("LANG=pt_BR.UTF-8", ...; see
    // user_locale.hpp); empty when not known, and the system's applies.
    std::vector<std::string> locale;
    friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

class SessionInfo {
  public:
    virtual ~SessionInfo() = default;
    // The active console session, or none.
    [[nodiscard]] virtual std::optional<std::uint32_t> active_console_session() = 0;
    // The user logged on in `session`; an error when there is none (a login
    // screen, an ended session).
    [[nodiscard]] virtual std::expected<SessionUser, IoError> session_user(
        std::uint32_t session) = 0;
};

// logind's view of seat0.
std::shared_ptr<SessionInfo> logind_session_info();

inline constexpr const char* kTestDisplayVariable = "KESTO_HOST_TEST_DISPLAY";

// logind's; or, when KESTO_HOST_TEST_DISPLAY is set, this process's own
// user and session on that display (where a test runs the service without
// logind; it never names another user, so nothing gains a right).
std::shared_ptr<SessionInfo> system_session_info();

// One session whose user is given: tests name their own user and their X
// server. The active session can be switched to simulate a change.
class FixedSessionInfo final : public SessionInfo {
  public:
    explicit FixedSessionInfo(SessionUser user) : user_(std::move(user)), active_(user_.session) {}
    [[nodiscard]] std::optional<std::uint32_t> active_console_session() override;
    [[nodiscard]] std::expected<SessionUser, IoError> session_user(std::uint32_t session) override;
    void set_active(std::optional<std::uint32_t> session);

  private:
    std::mutex mutex_;
    SessionUser user_;
    std::optional<std::uint32_t> active_;
};

// This process's own user and session, on `display`.
[[nodiscard]] std::expected<SessionUser, IoError> own_session_user(std::string display);

// The user database's entry of `uid`.
[[nodiscard]] std::expected<SessionUser, IoError> user_of_uid(uid_t uid);

// The supplementary groups of a user (its primary group included).
[[nodiscard]] std::expected<std::vector<gid_t>, IoError> user_groups(const SessionUser& user);

}  // namespace zel::platform
