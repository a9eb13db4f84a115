#pragma once
// A bound on the service's log lines that another party's messages cause:
// at most one line of a kind per interval; what is left out is counted and
// said in one line before the next line of that kind, or when the party
// goes. A flood from the helper then costs the log a few lines, not the
// service's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/agent_core/ports.hpp"

namespace zel::hub {

// How much of one text from the helper reaches a line of the service's log.
inline constexpr std::size_t kHelperTextBound = 1024;

// `text` whole when it fits the bound; otherwise its first bytes (never a
// UTF-8 sequence cut in two) and how many were left out: one message of
// the helper, up to the channel's 16 MiB, costs the log a short line.
std::string bounded_helper_text(std::string_view text);

class LineBudget {
  public:
    LineBudget(std::shared_ptr<const agent_core::Clock> clock, std::chrono::nanoseconds interval);

    // Runs `write` when a line of `kind` is allowed now; counts it otherwise.
    void line(std::string_view kind, const std::function<void()>& write);
    // One line for each kind with lines left out. The interval of each kind
    // goes on: a helper that reconnects does not get a fresh budget.
    void flush();

  private:
    struct Kind {
        agent_core::Instant last{};
        std::uint64_t left_out = 0;
    };
    std::shared_ptr<const agent_core::Clock> clock_;
    std::chrono::nanoseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace zel::hub
