#include "zel/platform/session_info.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "zel/platform/named_pipe.hpp"
#include "zel/platform/user_locale.hpp"

namespace zel::platform {

namespace {

constexpr std::string_view kSeat = "seat0";
constexpr std::string_view kNoUser = "sessão sem usuário conectado";

// A string that sd-login allocated.
struct SdString {
    char* p = nullptr;
    SdString() = default;
    SdString(const SdString&) = delete;
    SdString& operator=(const SdString&) = delete;
    ~SdString() { std::free(p); }
    std::string_view view() const { return p ? std::string_view(p) : std::string_view(); }
};

std::optional<std::uint32_t> numeric_session(std::string_view name) {
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (name.empty() || ec != std::errc{} || end != name.data() + name.size())
        return std::nullopt;
    return id;
}

bool regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where display managers keep a user's X authority; the first that exists.
std::optional<std::string> find_xauthority(const SessionUser& user) {
    const std::filesystem::path candidates[] = {
        fmt::format("/run/user/{}/gdm/Xauthority", user.uid),
        user.home / ".Xauthority",
    };
    for (const auto& path : candidates)
        if (regular_file(path))
            return path.string();
    return std::nullopt;
}

class LogindSessionInfo final : public SessionInfo {
  public:
    std::optional<std::uint32_t> active_console_session() override {
        SdString session;
        if (::sd_seat_get_active(std::string(kSeat).c_str(), &session.p, nullptr) < 0)
            return std::nullopt;
        return numeric_session(session.view());
    }

    std::expected<SessionUser, IoError> session_user(std::uint32_t session) override {
        const auto name = std::to_string(session);
        uid_t uid = 0;
        if (int r = ::sd_session_get_uid(name.c_str(), &uid); r < 0)
            return std::unexpected(IoError::os(-r));
        // A greeter or a closing session has nobody to serve.
        SdString klass;
        if (int r = ::sd_session_get_class(name.c_str(), &klass.p); r < 0)
            return std::unexpected(IoError::os(-r));
        SdString state;
        if (int r = ::sd_session_get_state(name.c_str(), &state.p); r < 0)
            return std::unexpected(IoError::os(-r));
        if (klass.view() != "user" || state.view() == "closing")
            return std::unexpected(IoError::fixed(IoError::Kind::Other, kNoUser));
        auto user = user_of_uid(uid);
        if (!user)
            return std::unexpected(user.error());
        user->session = session;
        SdString display;
        if (::sd_session_get_display(name.c_str(), &display.p) >= 0)
            user->display = std::string(display.view());
        user->xauthority = find_xauthority(*user);
        // systemd's fixed layout of a login session's scope.
        const std::filesystem::path procs = fmt::format(
            "/sys/fs/cgroup/user.slice/user-{}.slice/session-{}.scope/cgroup.procs", uid, name);
        if (regular_file(procs))
            user->session_cgroup = procs;
        user->locale = session_locale(*user);
        return user;
    }
};

}  // namespace

std::shared_ptr<SessionInfo> logind_session_info() {
    return std::make_shared<LogindSessionInfo>();
}

std::shared_ptr<SessionInfo> system_session_info() {
    const char* display = std::getenv(kTestDisplayVariable);
    if (display == nullptr || *display == '\0')
        return logind_session_info();
    auto user = own_session_user(display);
    if (!user)
        return logind_session_info();
    return std::make_shared<FixedSessionInfo>(std::move(*user));
}

std::optional<std::uint32_t> FixedSessionInfo::active_console_session() {
    std::lock_guard lock(mutex_);
    return active_;
}

std::expected<SessionUser, IoError> FixedSessionInfo::session_user(std::uint32_t session) {
    std::lock_guard lock(mutex_);
    if (session != user_.session)
        return std::unexpected(IoError::fixed(IoError::Kind::Other, kNoUser));
    return user_;
}

void FixedSessionInfo::set_active(std::optional<std::uint32_t> session) {
    std::lock_guard lock(mutex_);
    active_ = session;
}

std::expected<SessionUser, IoError> user_of_uid(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    int r;
    while ((r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (r != 0)
        return std::unexpected(IoError::os(r));
    if (found == nullptr)
        return std::unexpected(IoError::os(ENOENT));
    SessionUser user;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name;
    user.home = pw.pw_dir;
    user.shell = pw.pw_shell;
    return user;
}

std::expected<SessionUser, IoError> own_session_user(std::string display) {
    auto user = user_of_uid(::geteuid());
    if (!user)
        return std::unexpected(user.error());
    auto session = current_session_id();
    if (!session)
        return std::unexpected(session.error());
    user->session = *session;
    user->display = std::move(display);
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth != '\0')
        user->xauthority = xauth;
    return user;
}

std::expected<std::vector<gid_t>, IoError> user_groups(const SessionUser& user) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    for (int tries = 0; tries < 8; ++tries) {
        int n = count;
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        count = n > count ? n : count * 2;
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::unexpected(IoError::os(ENOMEM));
}

}  // namespace zel::platform
