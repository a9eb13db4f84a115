#include "service/stop_signal.hpp"

namespace kesto::host {

void StopSignal::request(std::string reason) {
    {
        std::lock_guard lock(reason_mutex_);
        reason_ = std::move(reason);
    }
    flag_->store(true);
}

std::optional<std::string> StopSignal::take_reason() {
    std::lock_guard lock(reason_mutex_);
    return std::exchange(reason_, std::nullopt);
}

}  // namespace kesto::host
