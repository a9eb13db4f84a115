#pragma once
// The turn to write to one helper: every message goes out whole while it is
// held, and shutdown may give up waiting for it after a bound, as a writer
// may be stuck behind a helper that stopped reading. A plain mutex and a
// condition rather than std::timed_mutex: libtsan of gcc 12 never sees a
// timed mutex taken with a bound (pthread_mutex_clocklock has no
// interceptor there), so the race checker could say nothing true around it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel::hub {

class WriterTurn {
  public:
    void lock() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return !held_; });
        held_ = true;
    }
    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_for(lock, bound, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

}  // namespace zel::hub
