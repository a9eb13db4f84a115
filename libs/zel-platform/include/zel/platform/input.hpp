#pragma once
// What input injection needs of user32: SendInput with mouse and keyboard
// records, and the virtual-desktop metrics (GetSystemMetrics
// SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN).
//
// Linux: XTEST fake input into the X display named by DISPLAY, the virtual
// desktop being the root window. X has no field for a record's extra info
// or time; injected events are told apart by their XTEST device instead.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zel::platform {

// INPUT.type.
namespace input_type {
inline constexpr std::uint32_t mouse = 0;
inline constexpr std::uint32_t keyboard = 1;
}  // namespace input_type

// MOUSEINPUT.dwFlags.
namespace mouse_flag {
inline constexpr std::uint32_t move = 0x0001;
inline constexpr std::uint32_t left_down = 0x0002;
inline constexpr std::uint32_t left_up = 0x0004;
inline constexpr std::uint32_t right_down = 0x0008;
inline constexpr std::uint32_t right_up = 0x0010;
inline constexpr std::uint32_t middle_down = 0x0020;
inline constexpr std::uint32_t middle_up = 0x0040;
inline constexpr std::uint32_t wheel = 0x0800;
inline constexpr std::uint32_t hwheel = 0x1000;
inline constexpr std::uint32_t virtual_desk = 0x4000;
inline constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouse_flag

// KEYBDINPUT.dwFlags.
namespace key_flag {
inline constexpr std::uint32_t extended_key = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t unicode = 0x0004;
inline constexpr std::uint32_t scan_code = 0x0008;
}  // namespace key_flag

// One wheel notch in mouse data.
inline constexpr std::int32_t wheel_delta = 120;
// sizeof(INPUT) in the 64-bit layout, the size that SendInput is given.
inline constexpr std::uint32_t input_record_size = 40;

// One INPUT record, the mouse and keyboard members side by side: `dx`, `dy`
// and `mouse_data` belong to mouse records, `vk` and `scan` to keyboard
// ones; `flags`, `time` and `extra_info` to both. Wheel deltas are signed
// values in `mouse_data`, as the DWORD carries them.
struct InputRecord {
    std::uint32_t type = input_type::mouse;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The virtual desktop: the bounding box of every monitor.
struct VirtualScreen {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VirtualScreen&, const VirtualScreen&) = default;
};

class InputApi {
  public:
    virtual ~InputApi() = default;
    // The layout now: on X the geometry is kept and read again once the
    // server reports a change of the screen's configuration (without RandR,
    // at each call). Zeros when it cannot be read, as GetSystemMetrics gives.
    virtual VirtualScreen virtual_screen() = 0;
    // Injects the records in order, as one SendInput call; the number of
    // records that the system inserted. On X one round trip for the batch.
    // A key pressed here never repeats by itself, however late its release;
    // each press of a held key reaches the display as a new press, except a
    // modifier's or a lock key's. The local user's autorepeat is back as it
    // was once the key is released or the layer goes.
    virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
};

struct [[nodiscard]] InputOpenError {
    enum class Kind { NoDesktop, NoInjection };
    Kind kind = Kind::NoDesktop;
    std::string text;
};
std::string to_text(const InputOpenError& error);

// The interactive desktop's input; `display` as in DISPLAY (":1"), none
// reads DISPLAY itself.
[[nodiscard]] std::expected<std::unique_ptr<InputApi>, InputOpenError> open_system_input(
    std::optional<std::string> display = std::nullopt);

}  // namespace zel::platform
