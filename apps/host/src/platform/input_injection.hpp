#pragma once
// The operator's input as input records for the desktop: which buttons and
// keys this sink pressed (so that only those are released, and all of them
// at once when the session pauses or ends), pointer positions as fractions
// of the captured monitor mapped onto the whole virtual desktop, and one
// SendInput call per message.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/agent_core/input_msg.hpp"
#include "zel/platform/input.hpp"

namespace kesto::host {

// In the extra info of every record we inject ("KEST"), so that our own
// input can be told from the user's.
inline constexpr std::uint64_t injected_input_marker = 0x4B455354;
// 106 keys and 3 buttons, all released by one ReleaseAll.
inline constexpr std::size_t max_batch_records = 109;

// The monitor the operator sees, in virtual-desktop pixels.
struct TargetRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 1;
    std::int32_t height = 1;
    // A width or height of 0 is stored as 1.
    static TargetRect make(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    friend bool operator==(const TargetRect&, const TargetRect&) = default;
};

namespace input_event {
struct Move {
    double x = 0.0;  // [0, 1]
    double y = 0.0;
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
    std::int32_t dx = 0;  // [-10, 10]
    std::int32_t dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
    bool down = false;
    bool extended = false;
    std::uint16_t scan = 0;  // set 1
    friend bool operator==(const Key&, const Key&) = default;
};
}  // namespace input_event

using InputEvent =
    std::variant<input_event::Move, input_event::Button, input_event::Wheel, input_event::Key>;

struct ScanCode {
    std::uint16_t scan = 0;
    bool extended = false;
    friend auto operator<=>(const ScanCode&, const ScanCode&) = default;
};

// What this sink has injected and not yet released.
struct HeldInput {
    explicit HeldInput(TargetRect on = {}) : target(on) {}
    std::optional<std::uint64_t> last_seq;
    std::set<ScanCode> held_keys;         // by scan code, not extended first
    std::set<std::uint8_t> held_buttons;  // 0 left, 1 middle, 2 right
    TargetRect target;
};

// Exact, case-sensitive: the 106 names of the key table.
std::optional<ScanCode> dom_code_to_scancode(std::string_view code);

// The events of one message (none when it is dropped), updating the state.
std::vector<InputEvent> input_msg_to_events(HeldInput& state,
                                            const zel::agent_core::InputMsg& message);

// Key releases in (scan, extended) order, then button releases; both sets
// end empty, `last_seq` is kept.
std::vector<InputEvent> release_all_events(HeldInput& state);

// One record; a move reads the virtual desktop anew.
zel::platform::InputRecord event_to_input(zel::platform::InputApi& api, const TargetRect& target,
                                          const InputEvent& event);
// The same with the virtual desktop already read.
zel::platform::InputRecord event_to_input(const zel::platform::VirtualScreen& screen,
                                          const TargetRect& target, const InputEvent& event);

// One SendInput call for the whole list, none for an empty one; the number
// of records that the system inserted.
std::uint32_t send_input_batch(zel::platform::InputApi& api, const TargetRect& target,
                               std::span<const InputEvent> events);

// The input sink's two slots: one message, or everything held, as at most
// one batch. What the system inserted is not looked at: input is best effort.
void inject_input(HeldInput& state, zel::platform::InputApi& api,
                  const zel::agent_core::InputMsg& message);
void inject_release_all(HeldInput& state, zel::platform::InputApi& api);
// Messages that arrived together: each updates the state in turn, and their
// events go to the system as one batch, in order.
void inject_input_batch(HeldInput& state, zel::platform::InputApi& api,
                        std::span<const zel::agent_core::InputMsg> messages);

}  // namespace kesto::host
