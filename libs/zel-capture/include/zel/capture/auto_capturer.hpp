#pragma once
// What the capture thread uses: the primary backend, a switch to the fallback
// when it fails, and a return to the primary after a growing delay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/capture/frame.hpp"

namespace zel::capture {

struct CaptureSwitch {
    enum class Variant { ToFallback, ToPrimary };
    Variant variant = Variant::ToPrimary;
    CaptureErrorKind kind = CaptureErrorKind::Other;  // ToFallback only
    std::string reason;                               // ToFallback only

    static CaptureSwitch to_fallback(const CaptureError& error);
    static CaptureSwitch to_primary() { return {}; }
    friend bool operator==(const CaptureSwitch&, const CaptureSwitch&) = default;
};

// `ToFallback { kind: AccessLost, reason: "..." }` or `ToPrimary`.
std::string debug_text(const CaptureSwitch& event);

class AutoCapturer {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Factory = std::function<std::expected<std::unique_ptr<Capturer>, CaptureError>()>;
    using Clock = std::function<Instant()>;

    static constexpr std::chrono::seconds first_backoff{5};
    static constexpr std::chrono::seconds max_backoff{60};

    [[nodiscard]] static std::expected<AutoCapturer, CaptureError> create(Factory primary,
                                                                          Factory fallback,
                                                                          Clock clock);
    // Duplication first, the screen grab as fallback, on the monotonic clock.
    [[nodiscard]] static std::expected<AutoCapturer, CaptureError> for_monitor(
        std::uint64_t monitor_index);

    // The frame when a new image came, none when nothing new came.
    [[nodiscard]] std::expected<const CapturedFrame*, CaptureError> next_frame(
        std::uint32_t wait_ms);
    std::string_view name() const { return active_->name(); }
    std::vector<CaptureSwitch> take_switches();

  private:
    AutoCapturer(Factory primary, Factory fallback, Clock clock, std::unique_ptr<Capturer> active,
                 bool on_primary);
    [[nodiscard]] std::expected<const CapturedFrame*, CaptureError> from_fallback(
        std::expected<bool, CaptureError> result);

    std::vector<CaptureSwitch> pending_;
    std::chrono::seconds backoff_ = first_backoff;
    std::optional<Instant> retry_at_;
    Factory primary_;
    Factory fallback_;
    std::unique_ptr<Capturer> active_;
    Clock clock_;
    bool on_primary_ = false;
};

}  // namespace zel::capture
