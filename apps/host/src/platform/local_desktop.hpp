#pragma once
// The session's media ports when capture and injection run in this
// process (the console host and the session helper): the capture thread
// behind a frame stream, and input injected into the selected monitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/capture_thread.hpp"
#include "platform/input_injection.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/capture/monitors.hpp"
#include "zel/platform/input.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

inline constexpr std::chrono::milliseconds frame_wait{200};

// The receiving end of one capture thread's queue. It owns the thread:
// releasing the stream closes the queue, stops the thread and joins it
// (within one capture wait).
class LocalFrameStream final : public zel::agent_core::FrameStream {
  public:
    LocalFrameStream(FrameQueue::Receiver frames, std::shared_ptr<std::atomic<bool>> keyframe,
                     std::jthread thread);
    ~LocalFrameStream() override;

    // Queued units come first, also after the capture has ended; then
    // "captura encerrou" on every call.
    [[nodiscard]] std::expected<std::optional<zel::agent_core::AccessUnit>,
                                zel::agent_core::PortError>
    next_frame(std::stop_token stop) override;
    // Several requests before the thread's next iteration count as one.
    void request_keyframe() override;

  private:
    FrameQueue::Receiver frames_;
    std::shared_ptr<std::atomic<bool>> keyframe_;
    std::jthread thread_;
};

// Injects the operator's input into one monitor's rectangle; clipboard
// data and file chunks are only logged.
class SendInputSink final : public zel::agent_core::InputSink {
  public:
    SendInputSink(std::unique_ptr<zel::platform::InputApi> api, TargetRect target);

    void input(const zel::agent_core::InputMsg& message) override;
    void input_batch(std::span<const zel::agent_core::InputMsg> messages) override;
    void release_all() override;
    void clipboard(std::span<const std::uint8_t> bytes) override;
    void file(std::span<const std::uint8_t> chunk) override;

    const HeldInput& held() const { return state_; }

  private:
    std::unique_ptr<zel::platform::InputApi> api_;
    HeldInput state_;
};

// Where the desktop's input side gets the monitor list and the injection.
struct InputSources {
    std::function<std::expected<std::vector<zel::capture::MonitorInfo>, zel::capture::CaptureError>()>
        monitors;
    std::function<std::expected<std::unique_ptr<zel::platform::InputApi>,
                                zel::platform::InputOpenError>()>
        open;
    static InputSources system();
};

// Holds only its settings; each capture start runs a new capture thread.
// Capture and input select the monitor by the same index of the same list.
class LocalDesktop final : public zel::agent_core::MediaPort {
  public:
    LocalDesktop(std::uint64_t monitor, std::uint32_t bitrate_bps, float max_fps,
                 CaptureSources capture = CaptureSources::system(),
                 InputSources input = InputSources::system());
    // The `video` member of the configuration (monitor 0 when absent).
    explicit LocalDesktop(const zel::proto::Video& video);

    // Blocks until the capture thread has reported its start.
    [[nodiscard]] std::expected<std::unique_ptr<zel::agent_core::FrameStream>,
                                zel::agent_core::PortError>
    start_capture() override;
    [[nodiscard]] std::expected<std::unique_ptr<zel::agent_core::InputSink>,
                                zel::agent_core::PortError>
    open_input() override;

    std::uint64_t monitor() const { return monitor_; }
    std::uint32_t bitrate_bps() const { return bitrate_bps_; }
    float max_fps() const { return max_fps_; }

  private:
    std::uint64_t monitor_;
    std::uint32_t bitrate_bps_;
    float max_fps_;
    CaptureSources capture_;
    InputSources input_;
};

}  // namespace kesto::host
