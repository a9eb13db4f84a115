// One second of 1080p video at 4 Mbit/s: a keyframe, then deltas, made once
// by the media tests' encoder so both transport benchmarks send the same units.
#pragma once

#include <cstdint>
#include <vector>

#include "h264_codec.hpp"

inline const std::vector<std::vector<std::uint8_t>>& stream_1080p() {
    static const auto units = [] {
        zel::rtc::test::TestEncoder encoder(1920, 1080, 4000000);
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < 30; ++i)
            out.push_back(encoder.encode(i));
        return out;
    }();
    return units;
}
