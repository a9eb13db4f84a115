#pragma once
// The operator's request as the local user sees it, as the service puts it
// to the helper. Plain types only: the interface model takes it without
// linking the channel.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::ipc {

struct ConsentWire {
    std::array<std::uint8_t, 16> session_id{};
    std::string name;
    std::string email;
    std::string company;
    std::vector<std::string> permissions;  // strictly ascending
    bool unattended_requested = false;
    friend bool operator==(const ConsentWire&, const ConsentWire&) = default;
};

}  // namespace zel::ipc
