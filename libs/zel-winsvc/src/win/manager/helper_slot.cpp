#include "zel/winsvc/win/manager/helper_slot.hpp"

#include <algorithm>

namespace zel::winsvc {

namespace {

// Later minus earlier, 0 when the clock seems to have gone back.
ManagerMs elapsed(ManagerMs now, ManagerMs since) {
    return now > since ? now - since : 0;
}

bool holds_helper(const SlotState& state) {
    return std::holds_alternative<slot_state::Launching>(state) ||
           std::holds_alternative<slot_state::Running>(state);
}

}  // namespace

ManagerMs backoff_ms(std::uint32_t n) {
    const ManagerMs delay = ManagerMs{1000} << std::min<std::uint32_t>(n, 16);
    return std::min(delay, kMaxBackoffMs);
}

void slot_launch_or_idle(HelperSlot& slot, ManagerMs now, SlotActions& actions) {
    if (slot.target) {
        slot.state = slot_state::Launching{*slot.target, now};
        actions.emplace_back(slot_action::Launch{*slot.target});
    } else {
        slot.state = slot_state::Idle{};
    }
}

void slot_on_failure(HelperSlot& slot, ManagerMs now, SlotActions& actions) {
    if (!holds_helper(slot.state))
        return;
    actions.emplace_back(slot_action::Kill{});
    std::uint32_t n = slot.failures;
    if (const auto* running = std::get_if<slot_state::Running>(&slot.state);
        running != nullptr && elapsed(now, running->since) >= kHealthyRunMs)
        n = 0;
    slot.failures = n == UINT32_MAX ? n : n + 1;
    slot.state = slot_state::Backoff{now + backoff_ms(n)};
}

SlotActions slot_step(HelperSlot& slot, const SlotEvent& event, ManagerMs now) {
    SlotActions actions;
    if (slot.phase == ServicePhase::Stopping || slot.phase == ServicePhase::Stopped)
        return actions;

    if (std::holds_alternative<slot_event::Start>(event)) {
        if (slot.phase != ServicePhase::NotStarted)
            return actions;
        slot.phase = ServicePhase::Running;
        actions.emplace_back(slot_action::ReportRunning{});
        slot_launch_or_idle(slot, now, actions);
        return actions;
    }
    if (std::holds_alternative<slot_event::Stop>(event)) {
        slot.phase = ServicePhase::Stopping;
        actions.emplace_back(slot_action::ReportStopPending{});
        if (holds_helper(slot.state))
            actions.emplace_back(slot_action::Kill{});
        slot.state = slot_state::Idle{};
        slot.phase = ServicePhase::Stopped;
        actions.emplace_back(slot_action::Stopped{});
        return actions;
    }
    if (slot.phase != ServicePhase::Running)
        return actions;

    if (const auto* session = std::get_if<slot_event::Session>(&event)) {
        if (session->id == slot.target)
            return actions;
        slot.target = session->id;
        if (holds_helper(slot.state))
            actions.emplace_back(slot_action::Kill{});
        slot.failures = 0;
        slot_launch_or_idle(slot, now, actions);
    } else if (std::holds_alternative<slot_event::HelperUp>(event)) {
        if (std::holds_alternative<slot_state::Launching>(slot.state))
            slot.state = slot_state::Running{now};
    } else if (std::holds_alternative<slot_event::HelperDown>(event)) {
        slot_on_failure(slot, now, actions);
    } else if (std::holds_alternative<slot_event::Tick>(event)) {
        if (std::holds_alternative<slot_state::Idle>(slot.state)) {
            if (slot.target)
                slot_launch_or_idle(slot, now, actions);
        } else if (const auto* launching = std::get_if<slot_state::Launching>(&slot.state)) {
            if (elapsed(now, launching->since) >= kLaunchLimitMs)
                slot_on_failure(slot, now, actions);
        } else if (const auto* backoff = std::get_if<slot_state::Backoff>(&slot.state)) {
            if (now >= backoff->until)
                slot_launch_or_idle(slot, now, actions);
        }
    }
    return actions;
}

}  // namespace zel::winsvc
