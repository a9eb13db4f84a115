#pragma once
// A file descriptor that closes with its owner, on every path out.

namespace zel::base {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes `fd` as it is: a negative value (a failed open) owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held, if any, and holds `fd`. A failed close of a
    // descriptor that is let go leaves nothing to do.
    void reset(int fd = -1) noexcept {
        (void)close();
        fd_ = fd;
    }
    // What close(2) said (0 when nothing was held), for writers that must
    // know the data reached the file. The descriptor is gone either way.
    int close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace zel::base
