// The name lookups' getent processes that a process of the tests started.
#pragma once

#include <sys/types.h>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kesto::host::test {

// The getent processes among the children of `pid`'s threads (any thread
// may have forked one).
inline std::vector<pid_t> lookups_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::ifstream comm(fmt::format("/proc/{}/comm", child));
            std::string name;
            if (std::getline(comm, name) && name == "getent")
                out.push_back(child);
        }
    }
    return out;
}

}  // namespace kesto::host::test
