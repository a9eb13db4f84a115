#pragma once
// Rewrites how an SDP signals one of its candidates, as a peer behind a NAT
// or a relay would signal the address it is reached at.

#include <string>
#include <string_view>

#include "zel/rtc/candidate.hpp"

namespace zel::rtc::test {

// The candidate at `at` signalled as `type`, with that type's priority.
// false: a candidate line could not be read.
inline bool signal_as(std::string& sdp, const SocketAddr& at, CandidateType type) {
    for (auto line = sdp.find("a=candidate:"); line != std::string::npos;
         line = sdp.find("a=candidate:", line + 1)) {
        const auto end = sdp.find("\r\n", line);
        auto c = parse_candidate(std::string_view(sdp).substr(line, end - line));
        if (!c) {
            return false;
        }
        if (c->socket_addr() == at) {
            c->type = type;
            c->priority = candidate_priority(type, 65535);
            c->related_address = at.ip.to_string();
            c->related_port = at.port;
            sdp.replace(line, end - line, "a=" + c->to_sdp());
        }
    }
    return true;
}

}  // namespace zel::rtc::test
