#pragma once
// The system's file steps with a test's hand on them: every step that
// changes the disk is recorded, may be failed, and may run a hook just
// before or after it (to stop the process there, or to let a watcher look).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zel/update/file_ops.hpp"

namespace zel::update::testing {

struct FileStep {
    std::string op;  // "remove", "remove_all", "rename", "link", "copy", "write", "sync"
    std::filesystem::path from;
    std::filesystem::path to;  // empty for one-path steps
};

class ScriptedFileOps final : public FileOps {
  public:
    std::vector<FileStep> steps;
    // Fails step number `fail_at` (0-based, in `steps` order) with `fail_with`.
    std::optional<std::size_t> fail_at;
    std::error_code fail_with = std::make_error_code(std::errc::io_error);
    // Refusals of the kind a file system without hard links or a package on
    // another file system give.
    bool no_links = false;
    bool cross_device_from_staging = false;
    std::function<void(const FileStep&, std::size_t index)> before;
    std::function<void(const FileStep&, std::size_t index)> after;

    std::expected<FileIdentity, std::error_code> identify(const std::filesystem::path& p) override {
        return real().identify(p);
    }
    std::expected<bool, std::error_code> same_content(const std::filesystem::path& a,
                                                      const std::filesystem::path& b) override {
        return real().same_content(a, b);
    }
    // A read: not a step.
    std::expected<FileDigest, std::error_code> digest(const std::filesystem::path& p) override {
        return real().digest(p);
    }
    Result remove(const std::filesystem::path& p) override {
        return step({"remove", p, {}}, [&] { return real().remove(p); });
    }
    Result remove_all(const std::filesystem::path& p) override {
        return step({"remove_all", p, {}}, [&] { return real().remove_all(p); });
    }
    Result rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
        return step({"rename", a, b}, [&]() -> Result {
            if (cross_device_from_staging && a.parent_path().filename() == "staging")
                return std::unexpected(std::make_error_code(std::errc::cross_device_link));
            return real().rename(a, b);
        });
    }
    Result link(const std::filesystem::path& a, const std::filesystem::path& b) override {
        return step({"link", a, b}, [&]() -> Result {
            if (no_links)
                return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
            return real().link(a, b);
        });
    }
    Result copy_synced(const std::filesystem::path& a, const std::filesystem::path& b) override {
        return step({"copy", a, b}, [&] { return real().copy_synced(a, b); });
    }
    Result copy_fd_synced(int from, const std::filesystem::path& to, mode_t mode) override {
        return step({"write", to, {}}, [&] { return real().copy_fd_synced(from, to, mode); });
    }
    Result sync_dir(const std::filesystem::path& d) override {
        return step({"sync", d, {}}, [&] { return real().sync_dir(d); });
    }

    // "link kesto-host kesto-host.prev" with file names only.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : steps) {
            std::string line = s.op + " " + s.from.filename().string();
            if (!s.to.empty())
                line += " " + s.to.filename().string();
            out.push_back(line);
        }
        return out;
    }

  private:
    static FileOps& real() { return system_file_ops(); }
    template <typename F>
    Result step(FileStep s, F&& run) {
        const std::size_t index = steps.size();
        steps.push_back(s);
        if (before)
            before(s, index);
        Result r = (fail_at && *fail_at == index) ? Result(std::unexpected(fail_with)) : run();
        if (after)
            after(s, index);
        return r;
    }
};

}  // namespace zel::update::testing
