#pragma once
// How the service's own tasks end the service: a reason behind its lock and
// a flag that the helper manager reads once per turn. The reason is written
// before the flag is raised, so whoever sees the flag finds its reason.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kesto::host {

// Who stopped the service, and why. A stop from the control manager leaves
// no reason at all.
enum class StopCause {
    AgentEnded,     // the agent loop returned
    AgentFailed,    // the agent run ended with an error: `detail`
    UpdateApplied,  // a new version is installed; restart into it
};

struct [[nodiscard]] StopReason {
    StopCause cause;
    std::string detail;  // AgentFailed: the run's error text

    static StopReason agent_ended() { return {StopCause::AgentEnded, {}}; }
    static StopReason agent_failed(std::string error) {
        return {StopCause::AgentFailed, std::move(error)};
    }
    static StopReason update_applied() { return {StopCause::UpdateApplied, {}}; }
};

// The service body's error text for the reason.
std::string to_text(const StopReason& reason);

class StopSignal {
  public:
    // A later reason replaces an earlier one; the flag is never lowered.
    void request(StopReason reason);
    bool raised() const { return flag_->load(); }
    // The flag alone, for the helper manager.
    std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }
    // Reads the reason and leaves none.
    std::optional<StopReason> take_reason();

  private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex reason_mutex_;
    std::optional<StopReason> reason_;
};

}  // namespace kesto::host
