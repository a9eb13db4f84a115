#pragma once
// The capture thread: captures one monitor, encodes every new image as
// H.264, stamps it at 90 kHz and offers it to a two-slot queue that the
// session's frame pump reads. Capture and encoding never wait on the
// consumer: a unit that finds the queue full is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "zel/agent_core/ports.hpp"
#include "zel/base/thread_queue.hpp"
#include "zel/capture/auto_capturer.hpp"
#include "zel/encode/h264_encoder.hpp"

namespace kesto::host {

inline constexpr std::size_t capture_queue_slots = 2;

// Success, or the text of what kept the capture from starting.
using CaptureStartReport = std::expected<void, std::string>;
using StartQueue = zel::base::ThreadQueue<CaptureStartReport>;
using FrameQueue = zel::base::ThreadQueue<zel::agent_core::AccessUnit>;

// What became of one encoded unit.
struct OfferedUnit {
    std::uint64_t pts_90khz = 0;
    bool keyframe = false;
    std::size_t bytes = 0;
    FrameQueue::Offer offer = FrameQueue::Offer::Accepted;
};

// Where the thread gets its capturer, its encoder and its time from; tests
// put scripted backends and clocks here.
struct CaptureSources {
    std::function<std::expected<zel::capture::AutoCapturer, zel::capture::CaptureError>(
        std::uint64_t monitor)>
        capturer;
    std::function<std::expected<zel::encode::H264Encoder, zel::encode::EncodeError>(
        std::uint32_t bitrate_bps, float max_fps)>
        encoder;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Called on the capture thread after each offer of a unit (benchmarks
    // and tests watch the road with it).
    std::function<void(const OfferedUnit&)> on_offer;

    // Duplication with the grab as fallback, OpenH264, the monotonic clock.
    static CaptureSources system();
};

struct CaptureArgs {
    StartQueue::Sender start;
    FrameQueue::Sender frames;
    // Set by the receiving side to ask for an IDR picture; starts true.
    std::shared_ptr<std::atomic<bool>> keyframe;
    std::uint64_t monitor = 0;
    std::uint32_t bitrate_bps = 4'000'000;
    float max_fps = 30.0f;
    CaptureSources sources = CaptureSources::system();
};

// The wait for an image: 1000 / max(max_fps, 1) ms in 32-bit floating
// point, truncated (0 to 1000); a max_fps that is not a number counts as 1.
std::uint32_t capture_wait_ms(float max_fps);

// Runs until the capture or the encoder fails, the receiver of the frame
// queue has gone, or `stop` is requested; both are checked every iteration,
// so a still screen does not keep the thread alive. It never throws: an
// exception is logged and ends the capture as an ordinary end (no start
// report, or the frame queue closing).
void capture_thread_main(CaptureArgs args, std::stop_token stop) noexcept;

}  // namespace kesto::host
