#pragma once
// The operator's input actions, as the session core names them. The message
// and its JSON form are a wire contract of the control channel, which the
// local channel to the helper carries too: they live in zel-proto.

#include "zel/proto/input_msg.hpp"

namespace zel::agent_core {

using proto::Button;
using proto::input_msg_serialize;
using proto::InputMsg;
using proto::parse_input_msg;
namespace input = proto::input;

}  // namespace zel::agent_core
