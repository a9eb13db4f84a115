#pragma once
// The size limits of one transport. The handle and the driver each keep a
// copy; every field but max_remote_candidates must be above zero.

#include <cstddef>

namespace zel::transport {

struct TransportLimits {
    std::size_t max_ctl_message = 65536;
    std::size_t max_bulk_message = 262144;
    std::size_t max_access_unit = 4194304;
    std::size_t max_sdp = 65536;
    std::size_t max_candidate_bytes = 1024;
    std::size_t max_remote_candidates = 64;
    std::size_t max_events = 4096;
    std::size_t max_pending_events = 1024;

    friend bool operator==(const TransportLimits&, const TransportLimits&) = default;
};

}  // namespace zel::transport
