#include "platform/capture_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zel/base/exception_text.hpp"
#include "zel/base/log.hpp"
#include "zel/encode/access_unit.hpp"

namespace kesto::host {

namespace {

constexpr std::string_view kTarget = "kesto_host::platform::win";

bool holds_idr(std::span<const std::uint8_t> annex_b) {
    const auto types = zel::encode::nal_unit_types(annex_b);
    return std::find(types.begin(), types.end(), std::uint8_t{5}) != types.end();
}

void log_switches(zel::capture::AutoCapturer& capturer) {
    for (const auto& event : capturer.take_switches()) {
        const std::string name(capturer.name());
        const std::string troca = zel::capture::debug_text(event);
        zel::log::info(kTarget, "caminho de captura",
                       {{"captura", name}, {"troca", zel::log::Display{troca}}});
    }
}

void run_capture(CaptureArgs& args, const std::stop_token& stop) {
    CaptureSources& src = args.sources;
    auto capturer = src.capturer(args.monitor);
    if (!capturer) {
        (void)args.start.try_send(std::unexpected(
            fmt::format("captura: {}", zel::capture::to_text(capturer.error()))));
        return;
    }
    auto encoder = src.encoder(args.bitrate_bps, args.max_fps);
    if (!encoder) {
        (void)args.start.try_send(std::unexpected(zel::encode::to_text(encoder.error())));
        return;
    }
    // A starter that has gone is no reason to stop: the frame queue says so.
    (void)args.start.try_send(CaptureStartReport{});
    args.start.close();

    const auto t0 = src.clock();
    const std::uint32_t wait = capture_wait_ms(args.max_fps);
    // After a dropped unit the next picture is an IDR picture: the pictures
    // after the dropped one refer to it, and the operator never had it.
    bool dropped = false;
    while (!stop.stop_requested() && args.frames.receiver_alive()) {
        log_switches(*capturer);
        auto next = capturer->next_frame(wait);
        if (!next)
            return;
        if (*next == nullptr)
            continue;
        // Taken after the wait, so that a request made during it already
        // applies to this picture.
        const bool requested = args.keyframe->exchange(false);
        if (requested || std::exchange(dropped, false))
            encoder->force_keyframe();
        const zel::capture::CapturedFrame& f = **next;
        auto data = encoder->encode(zel::encode::FrameView{f.data, f.width, f.height, f.stride});
        if (!data)
            return;
        if (data->empty())
            continue;

        zel::agent_core::AccessUnit unit;
        unit.keyframe = holds_idr(*data);
        unit.pts_90khz = zel::encode::pts_90khz_from_elapsed(src.clock() - t0);
        unit.data = std::move(*data);
        const OfferedUnit offered{unit.pts_90khz, unit.keyframe, unit.data.size(),
                                  args.frames.try_send(std::move(unit))};
        if (src.on_offer)
            src.on_offer(offered);
        if (offered.offer == FrameQueue::Offer::Closed)
            return;
        if (offered.offer == FrameQueue::Offer::Full)
            dropped = true;
    }
}

}  // namespace

CaptureSources CaptureSources::system() {
    CaptureSources s;
    s.capturer = [](std::uint64_t monitor) {
        return zel::capture::AutoCapturer::for_monitor(monitor);
    };
    s.encoder = [](std::uint32_t bitrate_bps, float max_fps) {
        return zel::encode::H264Encoder::create(bitrate_bps, max_fps);
    };
    s.clock = [] { return std::chrono::steady_clock::now(); };
    return s;
}

std::uint32_t capture_wait_ms(float max_fps) {
    const float fps = std::isnan(max_fps) ? 1.0f : std::max(max_fps, 1.0f);
    return static_cast<std::uint32_t>(1000.0f / fps);
}

void capture_thread_main(CaptureArgs args, std::stop_token stop) noexcept {
    // What escapes is logged; the encoder and the capturer are gone with the
    // stack, and the senders close with `args`, which the other side sees as
    // an ordinary end.
    auto body = [&] { run_capture(args, stop); };
    zel::base::run_logged(kTarget, "thread de captura", body);
}

}  // namespace kesto::host
