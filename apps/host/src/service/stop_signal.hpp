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

class StopSignal {
  public:
    // A later reason replaces an earlier one; the flag is never lowered.
    void request(std::string reason);
    bool raised() const { return flag_->load(); }
    // The flag alone, for the helper manager.
    std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }
    // Reads the reason and leaves none.
    std::optional<std::string> take_reason();

  private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex reason_mutex_;
    std::optional<std::string> reason_;
};

}  // namespace kesto::host
