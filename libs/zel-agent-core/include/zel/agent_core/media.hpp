#pragma once
// The media of an active session: the start of the capture and the input
// off the session's strand, the frame pump that moves encoded units from the
// capture to the session, and the bounded queue between them.

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "zel/agent_core/ports.hpp"
#include "zel/base/blocking_call.hpp"

namespace zel::agent_core {

inline constexpr std::size_t kAccessUnitSlots = 4;

// The pump never waits on it: a full queue drops the unit, so a slow session
// cannot stall the capture.
class AccessUnitQueue {
  public:
    enum class Push { Placed, Full, Closed };

    // `wake` is called, under the queue's lock, after each placed unit and
    // when the pump ends; never after close_receiver().
    AccessUnitQueue(std::size_t capacity, std::function<void()> wake);

    Push try_push(AccessUnit unit);
    void close_sender();
    void close_receiver();
    // Set: a unit, or nothing once the pump has ended and the queue is empty.
    [[nodiscard]] std::optional<std::optional<AccessUnit>> try_take();

  private:
    std::mutex mutex_;
    std::deque<AccessUnit> units_;
    std::size_t capacity_;
    std::function<void()> wake_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// The body of the pump thread: runs until `stop`, a capture error or the
// session's end of the queue is gone. A set `keyframe` flag is passed on to
// the stream once.
void frame_pump_run(std::unique_ptr<FrameStream> stream, std::atomic<bool>& keyframe,
                    AccessUnitQueue& queue, std::stop_token stop);

// The pump thread of one capture start, owned by the session: dropping it
// stops the pump and joins its thread (at most one frame wait).
class FramePump {
  public:
    FramePump(asio::any_io_executor executor, std::unique_ptr<FrameStream> stream,
              std::shared_ptr<AccessUnitQueue> queue);
    void request_keyframe() { shared_->keyframe.store(true); }

  private:
    struct Shared {
        std::atomic<bool> keyframe{true};
        std::shared_ptr<AccessUnitQueue> queue;
    };
    static std::shared_ptr<Shared> make_shared_state(std::shared_ptr<AccessUnitQueue> queue);
    std::shared_ptr<Shared> shared_;
    base::BlockingCall<bool> thread_;
};

// What one media start brought back; a part is set only when it was asked
// for.
struct MediaStartResult {
    std::optional<std::expected<std::unique_ptr<FrameStream>, PortError>> capture;
    std::optional<std::expected<std::unique_ptr<InputSink>, PortError>> input;
};

// The port's capture start and input opening, in that order, on a thread of
// their own: either may block for as long as the port takes (the capture
// thread's start report, the helper behind the service's pipe), and the
// session's strand must not wait with them. `wake` is posted to `executor`
// once the result is in. A call that throws counts as failing with the
// exception's text. Dropping the start joins the thread and drops what it
// opened.
class MediaStart {
  public:
    MediaStart(asio::any_io_executor executor, std::shared_ptr<MediaPort> port, bool capture,
               bool input, std::function<void()> wake);

    bool finished() const { return call_.finished(); }
    // Once finished; empty parts before that.
    MediaStartResult take();
    // Completes once the port calls have returned.
    asio::awaitable<MediaStartResult> wait();

  private:
    MediaStartResult failed(std::string text) const;
    bool capture_;
    bool input_;
    base::BlockingCall<MediaStartResult> call_;
};

}  // namespace zel::agent_core
