/*
 * Keeps one fixed table that ties a key's name to its set-1 scan code, its extended flag and its
 * evdev code, and offers it whole or by lookup. The scan code and the flag form the lookup key
 * together, because many numbers are shared by two keys that only the flag tells apart. Nothing
 * here changes at run time, so both functions can be called from several threads without locking.
 */
#include "zel/platform/key_codes.hpp"

#include <array>

namespace zel::platform {
namespace {

constexpr bool E = true;   // extended
constexpr bool N = false;  // not extended

// Set-1 codes below 0x59 without the prefix are the evdev codes themselves;
// the prefixed ones and the two Japanese/Brazilian keys are not.
constexpr std::array<KeyCode, 106> table{{
    {"Escape", 0x01, N, 1},
    {"Digit1", 0x02, N, 2},
    {"Digit2", 0x03, N, 3},
    {"Digit3", 0x04, N, 4},
    {"Digit4", 0x05, N, 5},
    {"Digit5", 0x06, N, 6},
    {"Digit6", 0x07, N, 7},
    {"Digit7", 0x08, N, 8},
    {"Digit8", 0x09, N, 9},
    {"Digit9", 0x0A, N, 10},
    {"Digit0", 0x0B, N, 11},
    {"Minus", 0x0C, N, 12},
    {"Equal", 0x0D, N, 13},
    {"Backspace", 0x0E, N, 14},
    {"Tab", 0x0F, N, 15},
    {"KeyQ", 0x10, N, 16},
    {"KeyW", 0x11, N, 17},
    {"KeyE", 0x12, N, 18},
    {"KeyR", 0x13, N, 19},
    {"KeyT", 0x14, N, 20},
    {"KeyY", 0x15, N, 21},
    {"KeyU", 0x16, N, 22},
    {"KeyI", 0x17, N, 23},
    {"KeyO", 0x18, N, 24},
    {"KeyP", 0x19, N, 25},
    {"BracketLeft", 0x1A, N, 26},
    {"BracketRight", 0x1B, N, 27},
    {"Enter", 0x1C, N, 28},
    {"NumpadEnter", 0x1C, E, 96},
    {"ControlLeft", 0x1D, N, 29},
    {"ControlRight", 0x1D, E, 97},
    {"KeyA", 0x1E, N, 30},
    {"KeyS", 0x1F, N, 31},
    {"KeyD", 0x20, N, 32},
    {"KeyF", 0x21, N, 33},
    {"KeyG", 0x22, N, 34},
    {"KeyH", 0x23, N, 35},
    {"KeyJ", 0x24, N, 36},
    {"KeyK", 0x25, N, 37},
    {"KeyL", 0x26, N, 38},
    {"Semicolon", 0x27, N, 39},
    {"Quote", 0x28, N, 40},
    {"Backquote", 0x29, N, 41},
    {"ShiftLeft", 0x2A, N, 42},
    {"Backslash", 0x2B, N, 43},
    {"KeyZ", 0x2C, N, 44},
    {"KeyX", 0x2D, N, 45},
    {"KeyC", 0x2E, N, 46},
    {"KeyV", 0x2F, N, 47},
    {"KeyB", 0x30, N, 48},
    {"KeyN", 0x31, N, 49},
    {"KeyM", 0x32, N, 50},
    {"Comma", 0x33, N, 51},
    {"Period", 0x34, N, 52},
    {"Slash", 0x35, N, 53},
    {"NumpadDivide", 0x35, E, 98},
    {"ShiftRight", 0x36, N, 54},
    {"NumpadMultiply", 0x37, N, 55},
    {"PrintScreen", 0x37, E, 99},
    {"AltLeft", 0x38, N, 56},
    {"AltRight", 0x38, E, 100},
    {"Space", 0x39, N, 57},
    {"CapsLock", 0x3A, N, 58},
    {"F1", 0x3B, N, 59},
    {"F2", 0x3C, N, 60},
    {"F3", 0x3D, N, 61},
    {"F4", 0x3E, N, 62},
    {"F5", 0x3F, N, 63},
    {"F6", 0x40, N, 64},
    {"F7", 0x41, N, 65},
    {"F8", 0x42, N, 66},
    {"F9", 0x43, N, 67},
    {"F10", 0x44, N, 68},
    // Sent as extended although its set-1 code has no prefix.
    {"NumLock", 0x45, E, 69},
    {"ScrollLock", 0x46, N, 70},
    {"Numpad7", 0x47, N, 71},
    {"Home", 0x47, E, 102},
    {"Numpad8", 0x48, N, 72},
    {"ArrowUp", 0x48, E, 103},
    {"Numpad9", 0x49, N, 73},
    {"PageUp", 0x49, E, 104},
    {"NumpadSubtract", 0x4A, N, 74},
    {"Numpad4", 0x4B, N, 75},
    {"ArrowLeft", 0x4B, E, 105},
    {"Numpad5", 0x4C, N, 76},
    {"Numpad6", 0x4D, N, 77},
    {"ArrowRight", 0x4D, E, 106},
    {"NumpadAdd", 0x4E, N, 78},
    {"Numpad1", 0x4F, N, 79},
    {"End", 0x4F, E, 107},
    {"Numpad2", 0x50, N, 80},
    {"ArrowDown", 0x50, E, 108},
    {"Numpad3", 0x51, N, 81},
    {"PageDown", 0x51, E, 109},
    {"Numpad0", 0x52, N, 82},
    {"Insert", 0x52, E, 110},
    {"NumpadDecimal", 0x53, N, 83},
    {"Delete", 0x53, E, 111},
    {"IntlBackslash", 0x56, N, 86},
    {"F11", 0x57, N, 87},
    {"F12", 0x58, N, 88},
    {"MetaLeft", 0x5B, E, 125},
    {"MetaRight", 0x5C, E, 126},
    {"ContextMenu", 0x5D, E, 127},
    {"IntlRo", 0x73, N, 89},
    {"NumpadComma", 0x7E, N, 121},
}};

}  // namespace

// The view points at the constant table, so it stays valid for the whole run and nothing is
// copied. Rows come in rising scan order, and where a code is used twice the plain key stands
// before the extended one.
std::span<const KeyCode> key_codes() {
    return table;
}

// Walks the table until both the code and the flag match. Scan 0x1C gives Enter (28) when plain
// and NumpadEnter (96) when extended. The flag has to be right even for a code that is listed
// once: 0x45 finds NumLock only as extended, and 0x5B finds MetaLeft only as extended.
std::optional<KeyCode> key_by_scan(std::uint16_t scan, bool extended) {
    for (const KeyCode& k : table) {
        if (k.scan == scan && k.extended == extended)
            return k;
    }
    // A pair without a row is an ordinary result and not an error; 0x54 ends here with either
    // flag.
    return std::nullopt;
}

}  // namespace zel::platform
