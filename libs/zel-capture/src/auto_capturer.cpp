/*
 * Serves frames from a preferred capturer and moves to a second one when the first cannot be
 * created or fails during a frame. Two factories build the backends, and active_ owns the one in
 * use. While the fallback serves, next_frame asks the primary factory again once retry_at_ has
 * passed, with gaps that double up to max_backoff. Switches gather in pending_ until take_switches
 * hands them over, so a caller that wants to report them polls it between frames.
 */
#include "zel/capture/auto_capturer.hpp"

#include <fmt/format.h>

#include <utility>

#include "zel/base/debug_text.hpp"
#include "zel/capture/dxgi_capturer.hpp"
#include "zel/capture/gdi_capturer.hpp"

namespace zel::capture {

CaptureSwitch CaptureSwitch::to_fallback(const CaptureError& error) {
    return {Variant::ToFallback, error.kind(), to_text(error)};
}

std::string debug_text(const CaptureSwitch& event) {
    if (event.variant == CaptureSwitch::Variant::ToPrimary)
        return "ToPrimary";
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("ToFallback {{ kind: {}, reason: {} }}", kind_name(event.kind),
                       base::debug_quoted(event.reason));
}

AutoCapturer::AutoCapturer(Factory primary, Factory fallback, Clock clock,
                           std::unique_ptr<Capturer> active, bool on_primary)
    : primary_(std::move(primary)),
      fallback_(std::move(fallback)),
      active_(std::move(active)),
      clock_(std::move(clock)),
      on_primary_(on_primary) {}

std::expected<AutoCapturer, CaptureError> AutoCapturer::create(Factory primary, Factory fallback,
                                                               Clock clock) {
    auto first = primary();
    if (first) {
        return AutoCapturer(std::move(primary), std::move(fallback), std::move(clock),
                            std::move(*first), true);
    }
    auto second = fallback();
    if (!second) {
        // The joined error has the Windows variant, so its kind() is Other whatever the two causes
        // were.
        return std::unexpected(
            CaptureError::windows(fmt::format("captura indisponível: principal: {}; recuo: {}",
                                              to_text(first.error()), to_text(second.error()))));
    }
    // Read before the next statement moves the clock into the capturer.
    const Instant now = clock();
    AutoCapturer capturer(std::move(primary), std::move(fallback), std::move(clock),
                          std::move(*second), false);
    capturer.retry_at_ = now + first_backoff;
    capturer.pending_.push_back(CaptureSwitch::to_fallback(first.error()));
    return capturer;
}

std::expected<AutoCapturer, CaptureError> AutoCapturer::for_monitor(std::uint64_t monitor_index) {
    // The index is captured by value because the factories live on in the capturer and run again
    // at later retries.
    return create(
        [monitor_index]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
            auto c = DxgiCapturer::create(monitor_index);
            if (!c)
                return std::unexpected(std::move(c.error()));
            return std::unique_ptr<Capturer>(std::move(*c));
        },
        [monitor_index]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
            auto c = GdiCapturer::create(monitor_index);
            if (!c)
                return std::unexpected(std::move(c.error()));
            return std::unique_ptr<Capturer>(std::move(*c));
        },
        [] { return std::chrono::steady_clock::now(); });
}

std::vector<CaptureSwitch> AutoCapturer::take_switches() {
    return std::exchange(pending_, {});
}

// A null pointer is a success with nothing new to show. Do not hold the returned pointer across
// calls: a switch destroys the backend that supplied it.
std::expected<const CapturedFrame*, CaptureError> AutoCapturer::next_frame(std::uint32_t wait_ms) {
    const Instant now = clock_();
    if (!on_primary_ && retry_at_ && now >= *retry_at_) {
        if (auto primary = primary_()) {
            active_ = std::move(*primary);
            on_primary_ = true;
            retry_at_.reset();
            backoff_ = first_backoff;
            pending_.push_back(CaptureSwitch::to_primary());
        } else {
            // With a first gap of 5 s and a cap of 60 s, the failed retries give 10, 20, 40 and
            // then 60, since 80 is cut.
            backoff_ = std::min(2 * backoff_, std::chrono::seconds{max_backoff});
            retry_at_ = now + backoff_;
        }
    }

    auto result = active_->next_frame(wait_ms);
    if (!on_primary_)
        return from_fallback(std::move(result));
    if (result)
        return *result ? active_->frame() : nullptr;

    // The failed primary stays in active_ until the fallback exists. If that cannot be created
    // either, on_primary_ is still true and the next call asks the same primary again.
    auto fallback = fallback_();
    if (!fallback) {
        return std::unexpected(
            CaptureError::windows(fmt::format("captura perdida: principal: {}; recuo: {}",
                                              to_text(result.error()), to_text(fallback.error()))));
    }
    pending_.push_back(CaptureSwitch::to_fallback(result.error()));
    active_ = std::move(*fallback);
    on_primary_ = false;
    backoff_ = first_backoff;
    // The clock is read anew because the primary's wait and the fallback factory ran after `now`
    // was taken, which would shorten the gap.
    retry_at_ = clock_() + first_backoff;
    return from_fallback(active_->next_frame(wait_ms));
}

std::expected<const CapturedFrame*, CaptureError> AutoCapturer::from_fallback(
    std::expected<bool, CaptureError> result) {
    if (result)
        return *result ? active_->frame() : nullptr;
    const CaptureError& e = result.error();
    // These three kinds become "nothing new", so the caller keeps polling while the primary's
    // retries go on. Other errors reach the caller, and capture_kind counts just for the Capture
    // variant.
    if (e.variant == CaptureError::Variant::Capture &&
        (e.capture_kind == CaptureErrorKind::AccessLost ||
         e.capture_kind == CaptureErrorKind::NotCurrentlyAvailable ||
         e.capture_kind == CaptureErrorKind::AccessDenied)) {
        return nullptr;
    }
    return std::unexpected(std::move(result.error()));
}

}  // namespace zel::capture
