#pragma once
// The association's events for its owner: as many as the owner allows wait
// to be taken, the rest queue behind them (and close the receive window).

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "zel/rtc/sctp.hpp"

namespace zel::rtc::detail {

class EventQueue {
  public:
    explicit EventQueue(std::size_t max_events) : max_(max_events) {}

    void push(SctpEvent e) {
        if (events_.size() < max_ && backlog_.empty()) {
            events_.push_back(std::move(e));
        } else {
            backlog_.push_back(std::move(e));
        }
    }
    std::optional<SctpEvent> pop() {
        if (events_.empty()) {
            return std::nullopt;
        }
        auto e = std::move(events_.front());
        events_.pop_front();
        if (!backlog_.empty()) {
            events_.push_back(std::move(backlog_.front()));
            backlog_.pop_front();
        }
        return e;
    }
    // Events the owner may take now.
    std::size_t size() const { return events_.size(); }
    bool full() const { return events_.size() >= max_; }

  private:
    std::size_t max_;
    std::deque<SctpEvent> events_;
    std::deque<SctpEvent> backlog_;
};

}  // namespace zel::rtc::detail
