#pragma once
// The adapters between the helper's bridge loop and the interface model:
// the service's status, its loss and the end-session handler go to the
// model; consent questions wait in the model for the user's answer.
#include <atomic>
#include <chrono>
#include <memory>

#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/hub/helper_run.hpp"

namespace kesto::host::gui {

// One line per status the service sends, so the journal shows what the
// helper was told ("estado do host").
void log_host_status(const zel::ipc::StatusWire& status);

inline constexpr std::chrono::seconds kConsentTimeout{60};
// Questions waiting at once; more are refused at once, so that a flood
// neither piles up threads nor prompts.
inline constexpr int kMaxOpenQuestions = 16;

class HelperUi final : public zel::hub::HelperUi {
  public:
    explicit HelperUi(std::shared_ptr<zel::gui_bridge::UiBridge> ui) : ui_(std::move(ui)) {}
    void set_end_session_handler(std::function<void()> handler) override;
    // The host status, and the session shown when one starts or ends; a
    // session already shown keeps its permissions.
    void apply_status(const zel::ipc::StatusWire& status) override;
    // Offline and disconnected, no session, every prompt refused.
    void service_lost() override;

  private:
    std::shared_ptr<zel::gui_bridge::UiBridge> ui_;
};

class HelperConsentUi final : public zel::hub::HelperConsentUi {
  public:
    HelperConsentUi(std::shared_ptr<zel::gui_bridge::UiBridge> ui,
                    std::chrono::nanoseconds timeout = kConsentTimeout)
        : ui_(std::move(ui)), timeout_(timeout) {}
    std::optional<std::vector<std::string>> ask(const zel::ipc::ConsentWire& request,
                                                std::stop_token stop) override;

  private:
    std::shared_ptr<zel::gui_bridge::UiBridge> ui_;
    std::chrono::nanoseconds timeout_;
    std::atomic<int> open_{0};
};

}  // namespace kesto::host::gui
