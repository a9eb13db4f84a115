#pragma once
// The helper manager's state machine over its one helper slot: an event and
// the manager clock's time in, the actions to perform out, in order. It
// blocks on nothing, reads no clock and changes nothing but the slot.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace zel::winsvc {

// Milliseconds since the manager was created, on a monotonic clock.
using ManagerMs = std::uint64_t;

inline constexpr ManagerMs kLaunchLimitMs = 20000;     // a launch that long has failed
inline constexpr ManagerMs kHealthyRunMs = 60000;      // a helper that long ran well
inline constexpr ManagerMs kMaxBackoffMs = 60000;

namespace slot_event {
struct Start {
    friend bool operator==(const Start&, const Start&) = default;
};
// The console session as just read; none when there is none.
struct Session {
    std::optional<std::uint32_t> id;
    friend bool operator==(const Session&, const Session&) = default;
};
struct HelperUp {
    friend bool operator==(const HelperUp&, const HelperUp&) = default;
};
struct HelperDown {
    friend bool operator==(const HelperDown&, const HelperDown&) = default;
};
struct Tick {
    friend bool operator==(const Tick&, const Tick&) = default;
};
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace slot_event

using SlotEvent = std::variant<slot_event::Start, slot_event::Session, slot_event::HelperUp,
                               slot_event::HelperDown, slot_event::Tick, slot_event::Stop>;

namespace slot_action {
struct ReportRunning {
    friend bool operator==(const ReportRunning&, const ReportRunning&) = default;
};
struct ReportStopPending {
    friend bool operator==(const ReportStopPending&, const ReportStopPending&) = default;
};
struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Launch {
    std::uint32_t session = 0;
    friend bool operator==(const Launch&, const Launch&) = default;
};
struct Kill {
    friend bool operator==(const Kill&, const Kill&) = default;
};
}  // namespace slot_action

using SlotAction = std::variant<slot_action::ReportRunning, slot_action::ReportStopPending,
                                slot_action::Stopped, slot_action::Launch, slot_action::Kill>;
using SlotActions = std::vector<SlotAction>;

namespace slot_state {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Launching {
    std::uint32_t session = 0;
    ManagerMs since = 0;
    friend bool operator==(const Launching&, const Launching&) = default;
};
struct Running {
    ManagerMs since = 0;
    friend bool operator==(const Running&, const Running&) = default;
};
struct Backoff {
    ManagerMs until = 0;
    friend bool operator==(const Backoff&, const Backoff&) = default;
};
}  // namespace slot_state

using SlotState =
    std::variant<slot_state::Idle, slot_state::Launching, slot_state::Running, slot_state::Backoff>;

enum class ServicePhase { NotStarted, Running, Stopping, Stopped };

struct HelperSlot {
    std::optional<std::uint32_t> target;  // the console session the helper is to run in
    SlotState state = slot_state::Idle{};
    std::uint32_t failures = 0;  // consecutive; saturates
    ServicePhase phase = ServicePhase::NotStarted;
    friend bool operator==(const HelperSlot&, const HelperSlot&) = default;
};

// min(1000 × 2^min(n, 16), 60000).
ManagerMs backoff_ms(std::uint32_t n);

SlotActions slot_step(HelperSlot& slot, const SlotEvent& event, ManagerMs now);

// The two shared steps of slot_step.
void slot_on_failure(HelperSlot& slot, ManagerMs now, SlotActions& actions);
void slot_launch_or_idle(HelperSlot& slot, ManagerMs now, SlotActions& actions);

}  // namespace zel::winsvc
