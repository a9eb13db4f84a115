/*
 * Captures one monitor by copying its part of the screen into a DIB section with BitBlt. GDI gives
 * no change notice here, so next_frame paces itself with the clock and compares the whole image
 * with the last one kept in frame_. create checks the monitor's size and the DIB's memory up
 * front, and next_frame relies on both without checking again.
 */
#include "zel/capture/gdi_capturer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "zel/capture/monitors.hpp"

namespace zel::capture {

// The time source and the sleep travel together as a pair, so a caller of create can supply both
// and control the pacing.
PacingClock PacingClock::monotonic() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

GdiCapturer::GdiCapturer(std::unique_ptr<platform::Gdi> gdi,
                         std::unique_ptr<platform::DibSection> dib, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height, PacingClock clock)
    : gdi_(std::move(gdi)),
      dib_(std::move(dib)),
      x_(x),
      y_(y),
      width_(width),
      height_(height),
      clock_(std::move(clock)) {
    // The size is fixed for the capturer's life. At 1920 x 1080 the stride is 7680 and the data
    // takes 8294400 bytes.
    frame_.width = static_cast<std::uint64_t>(width);
    frame_.height = static_cast<std::uint64_t>(height);
    frame_.stride = 4 * frame_.width;
    frame_.data.assign(frame_.stride * frame_.height, 0);
}

std::expected<std::unique_ptr<GdiCapturer>, CaptureError> GdiCapturer::create(
    const platform::DisplayApis& apis, std::uint64_t monitor_index, PacingClock clock) {
    // When DXGI lists outputs, this list has the same order as DxgiCapturer's, so an index means
    // the same monitor in both.
    auto monitors = enumerate_monitors(apis);
    if (!monitors)
        return std::unexpected(std::move(monitors.error()));
    if (monitor_index >= monitors->size()) {
        return std::unexpected(
            CaptureError::windows(fmt::format("monitor {} não encontrado", monitor_index)));
    }
    const MonitorInfo& m = (*monitors)[monitor_index];
    // Must come before the casts to unsigned below, where a negative size would turn into a huge
    // one.
    if (m.width <= 0 || m.height <= 0)
        return std::unexpected(CaptureError::windows("monitor sem área"));

    auto gdi = apis.open_gdi ? apis.open_gdi() : nullptr;
    if (!gdi) {
        return std::unexpected(
            CaptureError::capture(CaptureErrorKind::NotCurrentlyAvailable, "GetDC da tela falhou"));
    }
    auto dib = gdi->create_dib_section(m.width, m.height);
    if (!dib)
        return std::unexpected(capture_error_from_hresult(dib.error()));
    if (!*dib)
        return std::unexpected(capture_error_from_hresult({platform::hresult::ok, {}}));
    const std::size_t need =
        std::size_t{4} * static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height);
    // No pixel memory, or less than the image needs.
    if ((*dib)->bits().size() < need)
        return std::unexpected(CaptureError::windows("DIB sem memória"));
    return std::unique_ptr<GdiCapturer>(new GdiCapturer(std::move(gdi), std::move(*dib), m.x, m.y,
                                                        m.width, m.height, std::move(clock)));
}

std::expected<std::unique_ptr<GdiCapturer>, CaptureError> GdiCapturer::create(
    std::uint64_t monitor_index) {
    return create(platform::system_display_apis(), monitor_index);
}

std::expected<bool, CaptureError> GdiCapturer::next_frame(std::uint32_t wait_ms) {
    // wait_ms acts as the least gap between captures, with 0 raised to 1 ms. With 33 ms asked and
    // 10 ms gone, the sleep is 23 ms.
    const std::chrono::milliseconds period{wait_ms == 0 ? 1 : wait_ms};
    if (last_capture_) {
        const auto since = clock_.now() - *last_capture_;
        if (since < period)
            clock_.sleep(period - since);
    }
    // Set before the capture is tried, so a failed attempt also delays the next one.
    last_capture_ = clock_.now();

    auto dc = gdi_->get_screen_dc();
    if (!dc) {
        return std::unexpected(
            CaptureError::capture(CaptureErrorKind::NotCurrentlyAvailable, "GetDC da tela falhou"));
    }
    auto blt = dc->bit_blt(*dib_, x_, y_, width_, height_);
    // Returned as soon as the copy is done, ahead of the error check, so both paths give it back.
    dc.reset();
    if (!blt) {
        // The kind is fixed whatever the platform code says, so AutoCapturer reads a failed BitBlt
        // on its fallback as "nothing new".
        return std::unexpected(
            CaptureError::capture(CaptureErrorKind::NotCurrentlyAvailable,
                                  fmt::format("BitBlt: {}", platform::to_text(blt.error()))));
    }
    // first() requires at least this many bytes, which create has checked.
    const auto bits = dib_->bits().first(frame_.data.size());
    // frame_ starts out as zeros, so an all-zero first screen would compare equal; first_ makes
    // sure it is still delivered.
    if (first_ || std::memcmp(bits.data(), frame_.data.data(), bits.size()) != 0) {
        std::memcpy(frame_.data.data(), bits.data(), bits.size());
        first_ = false;
        return true;
    }
    return false;
}

}  // namespace zel::capture
