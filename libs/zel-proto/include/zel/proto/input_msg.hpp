#pragma once
// One input action of the operator, as it arrives on the control channel:
// one JSON text per message, read strictly and written in one fixed form.
//
//     {"t":"m","seq":17,"x":0.5,"y":0.25}   {"t":"b","down":true,"b":"0"}
//     {"t":"w","dx":0,"dy":-1}              {"t":"k","down":true,"code":"KeyA"}
//     {"t":"r"}

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zel/json/error.hpp"

namespace zel::proto {

enum class Button : std::uint8_t { Left = 0, Middle = 1, Right = 2 };

namespace input {
struct Move {
    std::uint64_t seq = 0;
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    bool down = false;
    proto::Button b = proto::Button::Left;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
    bool down = false;
    std::string code;
    friend bool operator==(const Key&, const Key&) = default;
};
struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
}  // namespace input

// The index is the variant's position: Move 0, Button 1, Wheel 2, Key 3,
// ReleaseAll 4.
using InputMsg =
    std::variant<input::Move, input::Button, input::Wheel, input::Key, input::ReleaseAll>;

// The object form (members in any order, unknown members skipped) or the
// positional array form ["m",17,0.5,0.25]. Errors carry the reader's text.
json::Result<InputMsg> parse_input_msg(std::string_view text);

// Compact, "t" first, then the fields in declared order.
std::string input_msg_serialize(const InputMsg& message);

}  // namespace zel::proto
