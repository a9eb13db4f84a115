/*
 * Limits how much the helper's messages can write to the service's log, by shortening long texts
 * and by spacing out lines of one kind. Each kind keeps the time of its last written line and a
 * count of those left out since. The lock covers only this bookkeeping; the logging itself runs
 * after it is released.
 */
#include "line_budget.hpp"

#include <vector>

#include <fmt/format.h>

#include "zel/base/log.hpp"

namespace zel::hub {

namespace {

constexpr std::string_view kTarget = "zel_winsvc::bridge";

void say_left_out(std::string_view kind, std::uint64_t count) {
    log::warn(kTarget, "linhas do auxiliar omitidas", {{"tipo", kind}, {"omitidas", count}});
}

}  // namespace

std::string bounded_helper_text(std::string_view text) {
    if (text.size() <= kHelperTextBound)
        return std::string(text);
    // If a three-byte character fills bytes 1023 to 1025, byte 1024 is a continuation byte, so the
    // cut moves back to 1023 and the whole character is left out.
    std::size_t cut = kHelperTextBound;
    // Back to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}… ({} bytes omitidos)", text.substr(0, cut), text.size() - cut);
}

LineBudget::LineBudget(std::shared_ptr<const agent_core::Clock> clock,
                       std::chrono::nanoseconds interval)
    : clock_(std::move(clock)), interval_(interval) {}

void LineBudget::line(std::string_view kind, const std::function<void()>& write) {
    const agent_core::Instant now = clock_->now();
    std::uint64_t left_out = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = kinds_.find(kind);
        // A line left out does not move the last time, so a steady flood still gets one line
        // through per interval.
        if (found != kinds_.end() && now - found->second.last < interval_) {
            ++found->second.left_out;
            return;
        }
        if (found == kinds_.end())
            found = kinds_.emplace(std::string(kind), Kind{}).first;
        left_out = found->second.left_out;
        found->second = Kind{now, 0};
    }
    if (left_out != 0)
        say_left_out(kind, left_out);
    write();
}

void LineBudget::flush() {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    {
        std::lock_guard lock(mutex_);
        for (auto& [kind, state] : kinds_) {
            if (state.left_out != 0)
                counts.emplace_back(kind, state.left_out);
            state.left_out = 0;
        }
    }
    for (const auto& [kind, count] : counts)
        say_left_out(kind, count);
}

}  // namespace zel::hub
