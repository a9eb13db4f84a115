#include "zel/base/unique_fd.hpp"

#include <unistd.h>

namespace zel::base {

int UniqueFd::close() noexcept {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace zel::base
