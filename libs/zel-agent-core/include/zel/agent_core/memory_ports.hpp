#pragma once
// In-memory ports and the production clock. The host modes use only
// SystemClock; tests use the rest.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "zel/agent_core/ports.hpp"

namespace zel::agent_core {

// Monotonic time since the clock was built, and the system's Unix seconds.
class SystemClock final : public Clock {
  public:
    SystemClock();
    Instant now() const override;
    std::uint64_t now_unix() const override;
    asio::awaitable<void> wait_until(Instant when) override;

  private:
    std::chrono::steady_clock::time_point origin_;
};

// A clock that moves only when told. Waiters are woken by advance(); call it
// from the thread that runs the io_context, or between its polls.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Instant now = Instant{0}, std::uint64_t unix_secs = 0);
    Instant now() const override;
    std::uint64_t now_unix() const override;
    asio::awaitable<void> wait_until(Instant when) override;

    // Moves both scales by `by` (Unix seconds by its whole seconds).
    void advance(Instant by);
    void set_unix(std::uint64_t unix_secs);

  private:
    struct Waiter {
        Instant when;
        asio::steady_timer* timer;
    };
    void wake_due();

    mutable std::mutex mutex_;
    Instant now_;
    Instant unix_;
    std::list<Waiter> waiters_;
};

class MemoryEpochMarks final : public EpochMarksPort {
  public:
    explicit MemoryEpochMarks(proto::EpochMarks marks = {}) : marks_(marks) {}
    proto::EpochMarks load() override;
    [[nodiscard]] std::expected<void, PortError> save(const proto::EpochMarks& marks) override;

  private:
    std::mutex mutex_;
    proto::EpochMarks marks_;
};

class MemoryJournal final : public JournalPort {
  public:
    void record(JournalEvent event) override;
    std::vector<JournalEvent> events() const;
    // The text forms, in order.
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<JournalEvent> events_;
};

}  // namespace zel::agent_core
