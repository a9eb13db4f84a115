#include "zel/base/owned_threads.hpp"

namespace zel::base {

std::string to_text(const ThreadStartError& error) {
    return error.detail;
}

}  // namespace zel::base
