#include "zel/platform/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace zel::platform {

std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return {ENOTDIR, std::system_category()};
            break;
        }
        if (errno != ENOENT)
            return {errno, std::system_category()};
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;  // made meanwhile by someone else: theirs
            return {errno, std::system_category()};
        }
        // mkdir's mode passes through the umask: set it exactly.
        if (::chmod(it->c_str(), 0700) != 0)
            return {errno, std::system_category()};
    }
    return {};
}

}  // namespace zel::platform
