/*
 * Polls a stream until it yields a unit, recording a test failure on a stream error or a passed
 * deadline.
 */
#pragma once
// The next unit of a frame stream, waiting through its idle periods.

#include <gtest/gtest.h>

#include <chrono>

#include "zel/agent_core/ports.hpp"

namespace kesto::host::testing {

inline zel::agent_core::AccessUnit next_unit(zel::agent_core::FrameStream& stream,
                                             std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Checked only between calls, so a next_frame that blocks can overrun it.
    while (std::chrono::steady_clock::now() < until) {
        auto r = stream.next_frame({});
        if (!r) {
            ADD_FAILURE() << "stream ended: " << r.error().text;
            // ADD_FAILURE does not stop the test, so the caller goes on with this empty unit.
            return {};
        }
        if (*r)
            return std::move(**r);
    }
    ADD_FAILURE() << "no unit within the deadline";
    return {};
}

}  // namespace kesto::host::testing
