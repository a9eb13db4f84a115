#pragma once
// A bounded queue between two operating-system threads: the sender never
// waits (a full queue refuses the item), the receiver waits with a time
// limit. Each end closes when its handle goes, which the other end sees:
// the receiver after it has taken what was queued, the sender at its next
// offer or liveness check.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zel::base {

struct QueueClosed {
    friend bool operator==(const QueueClosed&, const QueueClosed&) = default;
};

template <class T>
class ThreadQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<T> items;
        std::size_t capacity = 1;
        bool sender_closed = false;
        bool receiver_closed = false;
    };

  public:
    enum class Offer { Accepted, Full, Closed };

    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        // Never waits. A closed receiver drops the item.
        Offer try_send(T item) {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_closed)
                return Offer::Closed;
            if (state_->items.size() >= state_->capacity)
                return Offer::Full;
            state_->items.push_back(std::move(item));
            state_->ready.notify_one();
            return Offer::Accepted;
        }
        bool receiver_alive() const {
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_closed;
        }
        void close() {
            if (!state_)
                return;
            std::lock_guard lock(state_->mutex);
            state_->sender_closed = true;
            state_->ready.notify_all();
        }

      private:
        friend class ThreadQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The oldest item; nothing when none came within `wait` or `stop` was
        // requested first; QueueClosed once the sender has gone and the queue
        // is empty.
        template <class Rep, class Period>
        [[nodiscard]] std::expected<std::optional<T>, QueueClosed> receive_for(
            std::chrono::duration<Rep, Period> wait, std::stop_token stop = {}) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_for(lock, stop, wait, [&] {
                return !state_->items.empty() || state_->sender_closed;
            });
            if (!state_->items.empty()) {
                std::optional<T> item(std::move(state_->items.front()));
                state_->items.pop_front();
                return item;
            }
            if (state_->sender_closed)
                return std::unexpected(QueueClosed{});
            return std::optional<T>{};
        }
        // Waits without a time limit.
        [[nodiscard]] std::expected<T, QueueClosed> receive() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->sender_closed; });
            if (state_->items.empty())
                return std::unexpected(QueueClosed{});
            T item(std::move(state_->items.front()));
            state_->items.pop_front();
            return item;
        }
        std::size_t size() const {
            std::lock_guard lock(state_->mutex);
            return state_->items.size();
        }
        // Drops what is queued; the sender's next offer sees Closed.
        void close() {
            if (!state_)
                return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            state_->items.clear();
        }

      private:
        friend class ThreadQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // `capacity` 0 counts as 1.
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity == 0 ? 1 : capacity;
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace zel::base
