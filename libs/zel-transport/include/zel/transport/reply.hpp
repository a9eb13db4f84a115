#pragma once
// One-shot reply slots of the driver's commands. The driver holds the
// `ReplySender` and answers at most once; the waiter holds the `ReplyWaiter`.
// A sender dropped unanswered (a closing driver drops the command) closes
// the slot, and the waiter sees `Closed`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "zel/transport/error.hpp"

namespace zel::transport {

namespace detail {
template <class T>
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
struct IsTransportExpected : std::false_type {};
template <class U>
struct IsTransportExpected<std::expected<U, TransportError>> : std::true_type {};
}  // namespace detail

// What the waiter gets: the driver's answer, with a dropped slot as Closed.
// An answer that is already an expected of TransportError is passed on as it
// stands.
template <class T>
using ReplyResult =
    std::conditional_t<detail::IsTransportExpected<T>::value, T, std::expected<T, TransportError>>;

template <class T>
class ReplySender {
  public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyChannel<T>> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            drop();
            slot_ = std::exchange(other.slot_, nullptr);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { drop(); }

    // False when the slot was already used.
    bool send(T value) {
        if (!slot_)
            return false;
        auto slot = std::exchange(slot_, nullptr);
        return slot->try_send(boost::system::error_code{}, std::move(value));
    }

    explicit operator bool() const noexcept { return slot_ != nullptr; }

  private:
    void drop() noexcept {
        if (slot_)
            std::exchange(slot_, nullptr)->close();
    }

    std::shared_ptr<detail::ReplyChannel<T>> slot_;
};

template <class T>
class ReplyWaiter {
  public:
    explicit ReplyWaiter(std::shared_ptr<detail::ReplyChannel<T>> slot) : slot_(std::move(slot)) {}

    // The answer, or Closed once the sender is dropped unanswered.
    boost::asio::awaitable<ReplyResult<T>> wait() {
        auto [ec, value] =
            co_await slot_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            co_return std::unexpected(TransportError::closed());
        co_return ReplyResult<T>(std::move(value));
    }

  private:
    std::shared_ptr<detail::ReplyChannel<T>> slot_;
};

template <class T>
struct ReplyPair {
    ReplySender<T> sender;
    ReplyWaiter<T> waiter;
};

template <class T>
ReplyPair<T> make_reply(boost::asio::any_io_executor executor) {
    auto slot = std::make_shared<detail::ReplyChannel<T>>(executor, 1);
    return ReplyPair<T>{ReplySender<T>(slot), ReplyWaiter<T>(slot)};
}

}  // namespace zel::transport
