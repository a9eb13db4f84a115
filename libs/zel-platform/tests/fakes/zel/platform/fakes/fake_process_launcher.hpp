#pragma once
// A launcher that starts nothing: it records each request and hands back a
// process that only records its termination. Its pid is the caller's own by
// default, so a test can play the launched program itself (read the stdin
// bytes it was given, connect, authenticate).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zel/platform/process_launcher.hpp"

namespace zel::platform::fakes {

class FakeProcessLauncher final : public ProcessLauncher {
  public:
    struct Child {
        std::uint32_t pid = 0;
        std::atomic<int> terminations{0};
        std::atomic<int> end_requests{0};
        std::atomic<bool> released{false};
        // What the process's death would do (close its ends), run once.
        void on_terminate(std::function<void()> hook) {
            std::lock_guard lock(mutex);
            if (terminations > 0)
                hook();
            else
                death = std::move(hook);
        }
        void terminate() {
            std::lock_guard lock(mutex);
            ++terminations;
            if (auto hook = std::exchange(death, {}))
                hook();
        }
        std::mutex mutex;
        std::function<void()> death;
    };
    struct Launch {
        LaunchRequest request;  // stdin_bytes points into `stdin_text`
        std::string stdin_text;
        std::shared_ptr<Child> child;
    };

    // What the next launches answer; none: a process.
    std::optional<IoError> fail_with;
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());

    std::expected<std::unique_ptr<ChildProcess>, IoError> launch(
        const LaunchRequest& request) override {
        std::lock_guard lock(mutex_);
        if (fail_with)
            return std::unexpected(*fail_with);
        auto child = std::make_shared<Child>();
        child->pid = pid;
        Launch record{request, std::string(request.stdin_bytes.begin(), request.stdin_bytes.end()),
                      child};
        record.request.stdin_bytes = {};
        launches_.push_back(std::move(record));
        changed_.notify_all();
        return std::make_unique<Process>(child);
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return launches_.size();
    }
    // Launch n (from 0), waiting for it up to `within`.
    template <class Duration>
    std::optional<Launch> wait_launch(std::size_t n, Duration within) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return launches_.size() > n; }))
            return std::nullopt;
        auto l = launches_[n];
        return Launch{l.request, l.stdin_text, l.child};
    }

  private:
    class Process final : public ChildProcess {
      public:
        explicit Process(std::shared_ptr<Child> child) : child_(std::move(child)) {}
        ~Process() override {
            terminate();
            child_->released = true;
        }
        std::uint32_t pid() const override { return child_->pid; }
        void terminate() override { child_->terminate(); }
        bool end_within(std::chrono::milliseconds) override {
            ++child_->end_requests;
            terminate();
            return true;
        }
        bool running() const override { return child_->terminations == 0; }

      private:
        std::shared_ptr<Child> child_;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Launch> launches_;
};

}  // namespace zel::platform::fakes
