#pragma once
// Threads that an owner starts as it goes (a prompt, a launch, a write that
// must not hold up a loop) and keeps until they end: each raises a flag when
// its body is done, so the owner can join finished ones as it goes, and the
// owner's end stops and joins the rest. Nothing is detached. Whatever
// escapes a body is logged and ends only that thread, never the process.
// Where the owner wants a result back on its executor, BlockingCall is the
// tool; this is for bodies whose effects are their own.
//
// One owner thread calls start, prune and stop; the bodies run on their own.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/base/exception_text.hpp"

namespace zel::base {

// The system would not make a thread (or there was no memory for one).
struct ThreadStartError {
    std::string detail;  // the system's words
};
std::string to_text(const ThreadStartError& error);

class OwnedThreads {
  public:
    // `target`: the owner's log target, a literal (it is kept as a view).
    explicit OwnedThreads(std::string_view target) : target_(target) {}
    // Stops and joins what is left.
    ~OwnedThreads() { stop(); }
    OwnedThreads(OwnedThreads&&) noexcept = default;
    OwnedThreads& operator=(OwnedThreads&&) = delete;
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Starts `body()` or `body(std::stop_token)` on a thread of its own;
    // `what` names it in the line logged when something escapes it.
    template <class F>
    [[nodiscard]] std::expected<void, ThreadStartError> start(std::string_view what, F body) {
        try {
            // Room first: once the thread runs, keeping it cannot fail.
            threads_.reserve(threads_.size() + 1);
            Entry entry;
            entry.thread =
                std::jthread([target = target_, what = std::string(what), done = entry.done,
                              body = std::move(body)](std::stop_token stop) mutable {
                    run_logged(target, what, body, std::move(stop));
                    done->store(true);
                });
            threads_.push_back(std::move(entry));
        } catch (const std::exception& e) {
            return std::unexpected(ThreadStartError{e.what()});
        }
        return {};
    }

    // Joins the threads whose bodies are done (at once: they have ended).
    void prune() {
        std::erase_if(threads_, [](const Entry& e) { return e.done->load(); });
    }

    // Asks every thread to stop, without waiting.
    void request_stop() noexcept {
        for (auto& entry : threads_)
            entry.thread.request_stop();
    }

    // Asks every thread to stop, then joins them in the order they started.
    void stop() {
        request_stop();
        for (auto& entry : threads_)
            if (entry.thread.joinable())
                entry.thread.join();
        threads_.clear();
    }

    // Started and not yet joined (finished ones count until pruned).
    std::size_t size() const noexcept { return threads_.size(); }
    bool empty() const noexcept { return threads_.empty(); }

  private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    std::string_view target_;
    std::vector<Entry> threads_;
};

}  // namespace zel::base
