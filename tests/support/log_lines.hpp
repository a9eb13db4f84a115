// Every log line written while it lives, for tests that look for what the
// code under test logged, now or in a moment on another thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zel/base/log.hpp"

namespace zel::test {

class LogLines {
  public:
    LogLines() {
        log::set_sink_for_testing([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            added_.notify_all();
        });
    }
    ~LogLines() { log::set_sink_for_testing({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Lines holding `part`.
    std::size_t count(std::string_view part) const { return count({part}); }
    // Lines holding every one of `parts`.
    std::size_t count(std::initializer_list<std::string_view> parts) const {
        std::lock_guard lock(mutex_);
        return count_locked(parts);
    }
    bool contains(std::string_view part) const { return count(part) > 0; }

    // Until a line holds `part`; false when none does within `limit`.
    bool wait_for(std::string_view part,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, limit, [&] { return count_locked({part}) > 0; });
    }

    // The lines, each as written.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The lines one after the other, as written.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_)
            out += line;
        return out;
    }

  private:
    std::size_t count_locked(std::initializer_list<std::string_view> parts) const {
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                return std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
                    return line.find(part) != std::string::npos;
                });
            }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

}  // namespace zel::test
