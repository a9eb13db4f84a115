#pragma once
// The size limits of one transport. The handle and the driver each keep a
// copy; every field but max_remote_candidates must be above zero.

#include <algorithm>
#include <cstddef>
#include <limits>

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

// Bytes of channel and media events held until the fingerprint is bound: two
// of the largest message or unit the limits admit (8 MiB by default), so a
// keyframe that comes early still fits, while an unbound peer can no longer
// make the driver hold max_pending_events units of max_access_unit (4 GiB).
constexpr std::size_t max_pending_bytes(const TransportLimits& l) {
    const std::size_t largest =
        std::max({l.max_access_unit, l.max_bulk_message, l.max_ctl_message});
    return largest > std::numeric_limits<std::size_t>::max() / 2
               ? std::numeric_limits<std::size_t>::max()
               : 2 * largest;
}

}  // namespace zel::transport
