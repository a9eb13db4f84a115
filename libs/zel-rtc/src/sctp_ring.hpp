#pragma once
// A growable ring whose slots keep their storage when popped, so that the
// association's payload vectors are reused in steady state.

#include <cstddef>
#include <utility>
#include <vector>

namespace zel::rtc::detail {

template <typename T>
class Ring {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    // The next slot, as it was left: the caller sets every field.
    T& push_back() {
        if (size_ == buf_.size()) {
            grow();
        }
        return (*this)[size_++];
    }
    void pop_front() {
        head_ = (head_ + 1) & (buf_.size() - 1);
        --size_;
    }
    void clear() { size_ = 0; }
    // Every slot, in use or kept for reuse.
    template <typename F>
    void each_slot(F f) const {
        for (const auto& slot : buf_) {
            f(slot);
        }
    }

  private:
    void grow() {
        std::vector<T> next(buf_.empty() ? 64 : buf_.size() * 2);
        for (std::size_t i = 0; i < buf_.size(); ++i) {
            next[i] = std::move((*this)[i]);
        }
        buf_.swap(next);
        head_ = 0;
    }
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace zel::rtc::detail
