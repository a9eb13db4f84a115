// A descriptor that closes with its owner, for the file work of this layer.
#pragma once

#include <unistd.h>

namespace zel::platform {

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { (void)close(); }
    int get() const { return fd_; }
    // What close(2) said, for writers that must know the data reached the file.
    int close() {
        const int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

}  // namespace zel::platform
