#pragma once
// The keys that operator input can name: each key's name as a browser
// reports it in KeyboardEvent.code ("KeyA"), the PC set-1 scan code it is
// injected by, whether it is sent as an extended key (the 0xE0-prefixed
// codes, and NumLock), and the Linux evdev code of the same key, through
// which the X layer injects it (X keycode = evdev + 8).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zel::platform {

struct KeyCode {
    std::string_view code;
    std::uint16_t scan = 0;
    bool extended = false;
    std::uint16_t evdev = 0;
};

// The 106 keys, in ascending order of (scan code, extended).
std::span<const KeyCode> key_codes();

// The key sent by (scan, extended), or none outside the table.
[[nodiscard]] std::optional<KeyCode> key_by_scan(std::uint16_t scan, bool extended);

}  // namespace zel::platform
