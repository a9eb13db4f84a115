#pragma once
// The 90 kHz clock of the video stream.

#include <chrono>
#include <cstdint>

namespace zel::encode {

// The 90 kHz timestamp of a unit taken `elapsed` after the stream started:
// whole microseconds times 9 / 100, truncated. A negative span counts as 0.
std::uint64_t pts_90khz_from_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace zel::encode
