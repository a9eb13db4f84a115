#include "service/owner_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zel/base/os_error.hpp"

namespace kesto::host {

namespace {

namespace fs = std::filesystem;

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;

std::string shown(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += "/" + n;
    return out.empty() ? "/" : out;
}

TrustRefusal os_refusal(const std::string& at, int code) {
    return {code == ENOENT, fmt::format("{}: {}", at, zel::base::os_error_text(code))};
}

// A step another account owns, or may write, could be renamed or replaced
// under the service. A root-owned sticky folder is the exception on the way
// down: others may write it, but not rename what is not theirs, and the next
// step is judged in its turn.
std::optional<TrustRefusal> judge(const struct stat& st, const std::string& at, uid_t account,
                                  bool last) {
    if (st.st_uid != account && st.st_uid != 0)
        return TrustRefusal{false,
                            fmt::format("{}: pertence a outra conta (uid {})", at, st.st_uid)};
    if (S_ISLNK(st.st_mode))
        return std::nullopt;  // a link's own mode means nothing
    const bool sticky_pass =
        !last && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_pass) {
        return TrustRefusal{false, fmt::format("{}: gravável por outras contas (modo {:04o})", at,
                                               st.st_mode & 07777)};
    }
    return std::nullopt;
}

std::expected<std::string, int> link_target(int link_fd) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
        if (n < 0)
            return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

fs::path held_folder_path(int fd) {
    return fs::path(fmt::format("/proc/self/fd/{}", fd));
}

std::expected<zel::base::UniqueFd, TrustRefusal> open_trusted(const fs::path& path, uid_t account,
                                                              TrustedKind kind) {
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec)
        return std::unexpected(os_refusal(path.string(), ec.value()));
    std::deque<std::string> todo;
    for (const auto& part : absolute.relative_path())
        if (!part.empty())
            todo.push_back(part.string());

    // The folders walked so far, each held open: a step is looked up in the
    // folder that was checked, never by its name from the top again.
    std::vector<zel::base::UniqueFd> held;
    std::vector<std::string> names;
    struct stat st {};
    zel::base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || ::fstat(root.get(), &st) != 0)
        return std::unexpected(os_refusal("/", errno));
    if (auto refused = judge(st, "/", account, todo.empty()))
        return std::unexpected(*refused);
    held.push_back(std::move(root));

    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        const bool last = todo.empty();
        names.push_back(name);
        const std::string at = shown(names);
        zel::base::UniqueFd next(
            ::openat(held.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() || ::fstat(next.get(), &st) != 0)
            return std::unexpected(os_refusal(at, errno));
        if (auto refused = judge(st, at, account, last))
            return std::unexpected(*refused);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return std::unexpected(os_refusal(at, ELOOP));
            auto target = link_target(next.get());
            if (!target)
                return std::unexpected(os_refusal(at, target.error()));
            names.pop_back();
            const fs::path to(*target);
            std::vector<std::string> spliced;
            for (const auto& part : to.relative_path())
                if (!part.empty())
                    spliced.push_back(part.string());
            todo.insert(todo.begin(), spliced.begin(), spliced.end());
            if (to.is_absolute()) {
                held.resize(1);
                names.clear();
            }
            continue;
        }
        if (!last && !S_ISDIR(st.st_mode))
            return std::unexpected(os_refusal(at, ENOTDIR));
        held.push_back(std::move(next));
    }

    // Opened for use through the checked descriptor itself: the same file
    // whatever its name points at by now. O_NONBLOCK: a FIFO is refused by
    // the reader, never waited on.
    const std::string at = shown(names);
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (kind == TrustedKind::Folder ? O_DIRECTORY : 0);
    zel::base::UniqueFd opened(::open(held_folder_path(held.back().get()).c_str(), flags));
    if (!opened.valid())
        return std::unexpected(os_refusal(at, errno));
    if (::fstat(opened.get(), &st) != 0)
        return std::unexpected(os_refusal(at, errno));
    if (auto refused = judge(st, at, account, true))
        return std::unexpected(*refused);
    return opened;
}

}  // namespace kesto::host
