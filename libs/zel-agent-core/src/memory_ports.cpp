#include "zel/agent_core/memory_ports.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zel::agent_core {

namespace {
bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace

SystemClock::SystemClock() : origin_(std::chrono::steady_clock::now()) {}

Instant SystemClock::now() const {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now() - origin_);
}

std::uint64_t SystemClock::now_unix() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<void> SystemClock::wait_until(Instant when) {
    const auto delay = when - now();
    if (delay <= Instant::zero())
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

ManualClock::ManualClock(Instant now, std::uint64_t unix_secs)
    : now_(now), unix_(std::chrono::seconds(unix_secs)) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::uint64_t ManualClock::now_unix() const {
    std::lock_guard lock(mutex_);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(unix_).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void ManualClock::set_unix(std::uint64_t unix_secs) {
    std::lock_guard lock(mutex_);
    unix_ = std::chrono::seconds(unix_secs);
}

void ManualClock::advance(Instant by) {
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        unix_ += by;
    }
    wake_due();
}

void ManualClock::wake_due() {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) {
        if (now_ >= w.when)
            w.timer->cancel();
    }
}

asio::awaitable<void> ManualClock::wait_until(Instant when) {
    for (;;) {
        if (now() >= when)
            co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        std::list<Waiter>::iterator it;
        {
            std::lock_guard lock(mutex_);
            it = waiters_.insert(waiters_.end(), Waiter{when, &timer});
        }
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(mutex_);
            waiters_.erase(it);
        }
        if (cancelled(co_await asio::this_coro::cancellation_state))
            co_return;
    }
}

proto::EpochMarks MemoryEpochMarks::load() {
    std::lock_guard lock(mutex_);
    return marks_;
}

std::expected<void, PortError> MemoryEpochMarks::save(const proto::EpochMarks& marks) {
    std::lock_guard lock(mutex_);
    marks_ = marks;
    return {};
}

void MemoryJournal::record(JournalEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<JournalEvent> MemoryJournal::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> MemoryJournal::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_)
        out.push_back(journal_text(e));
    return out;
}

}  // namespace zel::agent_core
