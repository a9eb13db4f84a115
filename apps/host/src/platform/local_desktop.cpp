#include "platform/local_desktop.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "zel/base/log.hpp"

namespace kesto::host {

namespace {
constexpr std::string_view kTarget = "kesto_host::platform::win";
using zel::agent_core::PortError;
}  // namespace

// --- frame stream ------------------------------------------------------------

LocalFrameStream::LocalFrameStream(FrameQueue::Receiver frames,
                                   std::shared_ptr<std::atomic<bool>> keyframe,
                                   std::jthread thread)
    : frames_(std::move(frames)), keyframe_(std::move(keyframe)), thread_(std::move(thread)) {}

LocalFrameStream::~LocalFrameStream() {
    // Closed first, so that a thread between two checks ends at its offer.
    frames_.close();
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

std::expected<std::optional<zel::agent_core::AccessUnit>, PortError> LocalFrameStream::next_frame(
    std::stop_token stop) {
    auto next = frames_.receive_for(frame_wait, std::move(stop));
    if (!next)
        return std::unexpected(PortError::permanent("captura encerrou"));
    return std::move(*next);
}

void LocalFrameStream::request_keyframe() {
    keyframe_->store(true);
}

// --- input sink --------------------------------------------------------------

SendInputSink::SendInputSink(std::unique_ptr<zel::platform::InputApi> api, TargetRect target)
    : api_(std::move(api)), state_(target) {}

void SendInputSink::input(const zel::agent_core::InputMsg& message) {
    inject_input(state_, *api_, message);
}

void SendInputSink::input_batch(std::span<const zel::agent_core::InputMsg> messages) {
    inject_input_batch(state_, *api_, messages);
}

void SendInputSink::release_all() {
    inject_release_all(state_, *api_);
}

void SendInputSink::clipboard(std::span<const std::uint8_t> bytes) {
    zel::log::info(kTarget, "clipboard recebido (aplicação PENDENTE, M05)",
                   {{"bytes", bytes.size()}});
}

void SendInputSink::file(std::span<const std::uint8_t> chunk) {
    zel::log::info(kTarget, "arquivo recebido (aplicação PENDENTE, M05)",
                   {{"bytes", chunk.size()}});
}

// --- desktop -----------------------------------------------------------------

InputSources InputSources::system() {
    InputSources s;
    s.monitors = [] { return zel::capture::enumerate_monitors(); };
    s.open = [] { return zel::platform::open_system_input(); };
    return s;
}

LocalDesktop::LocalDesktop(std::uint64_t monitor, std::uint32_t bitrate_bps, float max_fps,
                           CaptureSources capture, InputSources input)
    : monitor_(monitor),
      bitrate_bps_(bitrate_bps),
      max_fps_(max_fps),
      capture_(std::move(capture)),
      input_(std::move(input)) {}

LocalDesktop::LocalDesktop(const zel::proto::Video& video)
    : LocalDesktop(video.monitor, video.bitrate_bps, video.max_fps) {}

std::expected<std::unique_ptr<zel::agent_core::FrameStream>, PortError>
LocalDesktop::start_capture() {
    auto [frames_tx, frames_rx] = FrameQueue::make(capture_queue_slots);
    auto keyframe = std::make_shared<std::atomic<bool>>(true);
    auto [start_tx, start_rx] = StartQueue::make(1);

    std::jthread thread;
    try {
        CaptureArgs args{std::move(start_tx), std::move(frames_tx), keyframe, monitor_,
                         bitrate_bps_,        max_fps_,             capture_};
        thread = std::jthread([args = std::move(args)](std::stop_token stop) mutable {
            capture_thread_main(std::move(args), std::move(stop));
        });
    } catch (const std::exception& e) {
        // No thread (the system refused one, or memory ran out): a failed
        // start like any other.
        return std::unexpected(
            PortError::permanent(fmt::format("captura: thread de captura não criada: {}", e.what())));
    }

    auto report = start_rx.receive();
    if (!report)
        return std::unexpected(PortError::permanent("captura encerrou"));
    if (!*report)
        return std::unexpected(PortError::permanent(std::move(report->error())));
    return std::make_unique<LocalFrameStream>(std::move(frames_rx), std::move(keyframe),
                                              std::move(thread));
}

std::expected<std::unique_ptr<zel::agent_core::InputSink>, PortError> LocalDesktop::open_input() {
    auto monitors = input_.monitors();
    if (!monitors)
        return std::unexpected(PortError::permanent(
            fmt::format("monitores: {}", zel::capture::to_text(monitors.error()))));
    if (monitor_ >= monitors->size())
        return std::unexpected(PortError::permanent("monitor não encontrado"));
    const zel::capture::MonitorInfo& m = (*monitors)[monitor_];
    auto api = input_.open();
    if (!api)
        return std::unexpected(PortError::permanent(zel::platform::to_text(api.error())));
    return std::make_unique<SendInputSink>(std::move(*api),
                                           TargetRect::make(m.x, m.y, m.width, m.height));
}

}  // namespace kesto::host
