#include "service/stop_signal.hpp"

#include <string_view>
#include <utility>

#include "zel/update/update_task.hpp"

namespace kesto::host {

namespace {
constexpr std::string_view kAgentEndedText = "núcleo do agente encerrou";
}  // namespace

std::string to_text(const StopReason& reason) {
    switch (reason.cause) {
        case StopCause::AgentEnded:
            return std::string(kAgentEndedText);
        case StopCause::AgentFailed:
            return reason.detail;
        case StopCause::UpdateApplied:
            return std::string(zel::update::kUpdateAppliedReason);
    }
    return reason.detail;
}

void StopSignal::request(StopReason reason) {
    {
        std::lock_guard lock(reason_mutex_);
        reason_ = std::move(reason);
    }
    flag_->store(true);
}

std::optional<StopReason> StopSignal::take_reason() {
    std::lock_guard lock(reason_mutex_);
    return std::exchange(reason_, std::nullopt);
}

}  // namespace kesto::host
