#pragma once
// The service's side of the session helper: one hub that holds the current
// helper connection, the consent questions waiting for an answer, the sink
// through which the helper's frames reach the running session, the user's
// end-session handler and the last host status; one reader thread per
// connection; and the session core's ports over it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zel/agent_core/ports.hpp"
#include "zel/base/thread_queue.hpp"
#include "zel/ipc/message.hpp"

namespace zel::hub {

inline constexpr std::size_t helper_frame_slots = 4;
inline constexpr std::chrono::seconds consent_reply_wait{600};
inline constexpr std::chrono::milliseconds helper_frame_wait{200};
// How long the goodbye to a helper may take: one that stopped reading must
// not hold up the service or the session task that shuts it down.
inline constexpr std::chrono::milliseconds shutdown_write_bound{500};

inline constexpr const char* kHelperUnavailable = "auxiliar de sessão indisponível";
inline constexpr const char* kHelperGone = "auxiliar de sessão saiu";

struct [[nodiscard]] CaptureFailure {
    std::string text;
};
// An element of a capture's frame queue.
using FrameSinkItem = std::variant<agent_core::AccessUnit, CaptureFailure>;
using FrameQueue = base::ThreadQueue<FrameSinkItem>;

struct BridgeHub;

// At most one log line per kind of helper message in this interval; the
// lines left out are counted in one line.
inline constexpr std::chrono::seconds kHelperLineInterval{60};
class HelperFrames;
class HelperInput;

// A cheap handle: copies share the hub and the capture settings.
class ServiceBridge {
  public:
    // `capture_settings` is the payload of every CaptureStart; never read here.
    // `clock` times the bound on the log lines the helper's messages cause
    // (the system's clock when none).
    explicit ServiceBridge(ipc::Bytes capture_settings,
                           std::shared_ptr<const agent_core::Clock> clock = nullptr);

    // Installs the connection as current (questions and the frame sink of an
    // earlier one end first), replays the last status and starts the reader
    // thread. The thread ends when the connection does; an empty thread when
    // none could be started (the connection is then already detached).
    [[nodiscard]] std::jthread attach(ipc::IpcReader reader, ipc::IpcWriter writer);
    // Run by a reader when its connection ends; a newer one stays current.
    void detach_if(std::uint64_t connection_id) const;
    // Says goodbye to the current helper within shutdown_write_bound and ends
    // every question and the frame sink. Status and handler survive.
    void shutdown();

    void set_status(ipc::StatusWire status);
    void set_end_session_handler(std::function<void()> handler);
    bool helper_present() const;

    // The common path of every message to the helper; the error's text.
    [[nodiscard]] std::expected<void, std::string> send(const ipc::IpcMessage& message) const;
    // The same for messages that go out together: one locked write of all.
    [[nodiscard]] std::expected<void, std::string> send_all(
        std::span<const ipc::IpcMessage> messages) const;

    // The granted names that were also requested, or none for a refusal, a
    // lost helper, no answer within consent_reply_wait or a stop request.
    [[nodiscard]] std::optional<std::vector<std::string>> ask_consent(
        const agent_core::ConsentRequest& request, std::stop_token stop = {}) const;
    [[nodiscard]] std::expected<std::unique_ptr<HelperFrames>, std::string> start_capture() const;
    [[nodiscard]] std::expected<std::unique_ptr<HelperInput>, std::string> open_input() const;

    // The session core's consent and media ports over this bridge.
    std::shared_ptr<agent_core::ConsentPort> consent_port() const;
    std::shared_ptr<agent_core::MediaPort> media_port() const;

  private:
    friend class HelperFrames;
    void reader_loop(ipc::IpcReader reader, std::uint64_t connection_id) const;
    void on_helper_message(ipc::IpcMessage message) const;
    void fail_pending() const;

    std::shared_ptr<BridgeHub> hub_;
    std::shared_ptr<const ipc::Bytes> capture_settings_;
};

// The frames of one capture. Releasing it stops that capture at the helper.
class HelperFrames final : public agent_core::FrameStream {
  public:
    HelperFrames(FrameQueue::Receiver frames, std::uint64_t sink_id, ServiceBridge bridge);
    ~HelperFrames() override;
    HelperFrames(const HelperFrames&) = delete;
    HelperFrames& operator=(const HelperFrames&) = delete;

    [[nodiscard]] std::expected<std::optional<agent_core::AccessUnit>, agent_core::PortError>
    next_frame(std::stop_token stop) override;
    void request_keyframe() override;

  private:
    FrameQueue::Receiver frames_;
    std::uint64_t sink_id_;
    ServiceBridge bridge_;
};

// Forwards the operator's input; what the helper makes of it is not awaited.
// Releasing it lets go at the helper of what it may still hold, as a
// session that is cancelled never calls release all.
class HelperInput final : public agent_core::InputSink {
  public:
    explicit HelperInput(ServiceBridge bridge) : bridge_(std::move(bridge)) {}
    ~HelperInput() override;
    HelperInput(const HelperInput&) = delete;
    HelperInput& operator=(const HelperInput&) = delete;
    void input(const agent_core::InputMsg& message) override;
    void input_batch(std::span<const agent_core::InputMsg> messages) override;
    void release_all() override;
    void clipboard(std::span<const std::uint8_t> bytes) override;
    void file(std::span<const std::uint8_t> chunk) override;

  private:
    ServiceBridge bridge_;
    // Input went out since the last release all.
    bool holding_ = false;
};

}  // namespace zel::hub
