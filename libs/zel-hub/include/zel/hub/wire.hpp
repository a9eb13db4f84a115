#pragma once
// The session core's records in the local channel's plain forms and back:
// the channel carries no session-core type, so its two ends convert here.

#include "zel/agent_core/ports.hpp"
#include "zel/ipc/consent_wire.hpp"
#include "zel/ipc/message.hpp"

namespace zel::hub {

inline ipc::ConsentWire to_wire(const agent_core::ConsentRequest& request) {
    return {request.session_id, request.name,        request.email,
            request.company,    request.permissions, request.unattended_requested};
}

inline ipc::VideoUnit to_wire(agent_core::AccessUnit unit) {
    return {std::move(unit.data), unit.pts_90khz, unit.keyframe};
}

inline agent_core::AccessUnit from_wire(ipc::VideoUnit unit) {
    return {std::move(unit.data), unit.pts_90khz, unit.keyframe};
}

}  // namespace zel::hub
