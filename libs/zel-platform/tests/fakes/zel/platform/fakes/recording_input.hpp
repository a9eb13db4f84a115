#pragma once
// An input layer that records every SendInput batch instead of injecting it,
// over a virtual desktop that the test sets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel/platform/input.hpp"

namespace zel::platform::fakes {

class RecordingInput final : public InputApi {
  public:
    VirtualScreen screen{0, 0, 1920, 1080};
    // What send_input answers; none: every record was inserted.
    std::optional<std::uint32_t> inserted;
    std::vector<std::vector<InputRecord>> batches;
    int screen_reads = 0;

    VirtualScreen virtual_screen() override {
        ++screen_reads;
        return screen;
    }
    std::uint32_t send_input(std::span<const InputRecord> records) override {
        batches.emplace_back(records.begin(), records.end());
        return inserted.value_or(static_cast<std::uint32_t>(records.size()));
    }
    // Every record of every batch, in order.
    std::vector<InputRecord> records() const {
        std::vector<InputRecord> all;
        for (const auto& b : batches)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

}  // namespace zel::platform::fakes
