// Media and input of an active session: capture start, the frame pump,
// video sending and the permission gate in front of the input sink.

#include <algorithm>
#include <exception>
#include <utility>

#include "session_state.hpp"
#include "zel/base/log.hpp"
#include "zel/base/utf8.hpp"

namespace zel::agent_core {

namespace {
// Starts screen capture and input for a session, moves frames out to the transport and hands
// permitted channel messages to the input sink. start_media opens whatever is missing through a
// MediaStart, off the strand, and session_on_media_started installs the outcome as frame pump and
// sink. Access units then travel from the pump's thread through AccessUnitQueue to
// session_send_access_unit. In the other direction, the dispatch functions check the session's
// state flags and then the granted permissions before they touch the sink. A pump and its session
// share just the queue and the keyframe flag.
constexpr std::string_view kTarget = "zel_agent_core::session";

bool has_permission(const Session& s, std::string_view name) {
    return std::find(s.permissions.begin(), s.permissions.end(), name) != s.permissions.end();
}

// The set insert makes a blocked permission reach the journal once, however many messages are
// refused. start_media empties the set, so a renewed session reports again.
void report_blocked(Session& s, std::string_view permission) {
    if (s.blocked_reported.insert(std::string(permission)).second)
        s.journal(journal::InputBlocked{s.session_id_text, std::string(permission)});
}

// Control messages one wake-up of the run loop hands on together at most.
constexpr std::size_t kMaxInputBatch = 256;

// A control message read and checked against the granted permissions;
// nothing when it is malformed or not covered.
std::optional<InputMsg> permitted_input(Session& s, std::span<const std::uint8_t> data) {
    // The view borrows the bytes of data, which must stay alive until parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!base::is_valid_utf8(text)) {
        log::debug(kTarget, kBadInputMessage);
        return std::nullopt;
    }
    auto message = parse_input_msg(text);
    if (!message) {
        log::debug(kTarget, kBadInputMessage);
        return std::nullopt;
    }
    // An empty name means that no permission is needed, which holds for ReleaseAll alone: letting
    // go of held input is accepted whatever was granted. Any alternative other than Key and
    // ReleaseAll falls under "mouse", so a newly added message type would be gated by that
    // permission unless it gets its own branch.
    std::string_view needed;
    if (std::holds_alternative<input::Key>(*message))
        needed = "keyboard";
    else if (!std::holds_alternative<input::ReleaseAll>(*message))
        needed = "mouse";
    if (!needed.empty() && !has_permission(s, needed)) {
        report_blocked(s, needed);
        return std::nullopt;
    }
    return std::move(*message);
}
}  // namespace

// --- queue ---------------------------------------------------------------

AccessUnitQueue::AccessUnitQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

// Never waits for room. The unit is taken by value, so on Full or Closed it is gone and the caller
// cannot offer it again. With a capacity of 2 and two units queued, a third push returns Full and
// leaves those two untouched.
AccessUnitQueue::Push AccessUnitQueue::try_push(AccessUnit unit) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_)
        return Push::Closed;
    if (units_.size() >= capacity_)
        return Push::Full;
    units_.push_back(std::move(unit));
    // The callback runs with the lock held. This is why close_receiver can promise that no wake is
    // running or will start once it has returned, and why the callback must not call back into
    // this queue.
    if (wake_)
        wake_();
    return Push::Placed;
}

// Units already queued stay readable; the wake lets the receiver find the end even when no further
// unit arrives.
void AccessUnitQueue::close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    if (!receiver_closed_ && wake_)
        wake_();
}

void AccessUnitQueue::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    units_.clear();
    // Dropping the callback also releases whatever it captured, even if the pump still holds the
    // queue.
    wake_ = nullptr;
}

// The nested optional has three outcomes: an outer nullopt means nothing yet, an inner nullopt
// means the sender has finished, and otherwise there is a unit. Queued units come before the end
// marker, so with one unit left after close_sender the first call returns it and the next reports
// the end.
std::optional<std::optional<AccessUnit>> AccessUnitQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (!units_.empty()) {
        std::optional<AccessUnit> unit = std::move(units_.front());
        units_.pop_front();
        return unit;
    }
    if (sender_closed_)
        return std::optional<AccessUnit>{};
    return std::nullopt;
}

// --- pump ----------------------------------------------------------------

void frame_pump_run(std::unique_ptr<FrameStream> stream, std::atomic<bool>& keyframe,
                    AccessUnitQueue& queue, std::stop_token stop) {
    try {
        while (!stop.stop_requested()) {
            // Reading and clearing in one step keeps a request that arrives during next_frame for
            // the following pass. Several requests before one pass merge into a single call.
            if (keyframe.exchange(false))
                stream->request_keyframe();
            auto next = stream->next_frame(stop);
            if (!next) {
                log::warn(kTarget, "fonte de quadros falhou", {{"erro", next.error().text}});
                break;
            }
            // No frame this time is not an error; going round again rechecks the stop token and
            // the keyframe flag.
            if (!*next)
                continue;
            // Only Closed ends the loop. On Full the unit is dropped and capture carries on.
            if (queue.try_push(std::move(**next)) == AccessUnitQueue::Push::Closed)
                break;
        }
    } catch (...) {
        // Caught here so that the stream is still released and the queue still closed below;
        // otherwise the session would not learn that the frames have ended.
        log::warn(kTarget, "fonte de quadros falhou", {{"erro", std::string("exceção")}});
    }
    // The capture ends with the stream, before the session hears of it.
    stream.reset();
    queue.close_sender();
}

std::shared_ptr<FramePump::Shared> FramePump::make_shared_state(
    std::shared_ptr<AccessUnitQueue> queue) {
    auto shared = std::make_shared<Shared>();
    shared->queue = std::move(queue);
    return shared;
}

FramePump::FramePump(asio::any_io_executor executor, std::unique_ptr<FrameStream> stream,
                     std::shared_ptr<AccessUnitQueue> queue)
    : shared_(make_shared_state(std::move(queue))),
      thread_(std::move(executor),
              [shared = shared_, stream = std::move(stream)](std::stop_token stop) mutable {
                  // The lambda holds its own reference to the shared state, so the flag and the
                  // queue outlive the loop that uses them by reference.
                  frame_pump_run(std::move(stream), shared->keyframe, *shared->queue, stop);
                  return true;
              }) {}

// --- media start ---------------------------------------------------------

namespace {
// A port call that throws fails with the exception's text, like any error of
// the port.
template <class F>
auto port_call(F call) -> decltype(call()) {
    // Turning exceptions into error values keeps the two port calls independent: a capture that
    // throws does not stop the input from being opened.
    try {
        return call();
    } catch (const std::exception& e) {
        return std::unexpected(PortError::permanent(e.what()));
    } catch (...) {
        return std::unexpected(PortError::permanent("exceção"));
    }
}
}  // namespace

MediaStart::MediaStart(asio::any_io_executor executor, std::shared_ptr<MediaPort> port,
                       bool capture, bool input, std::function<void()> wake)
    : capture_(capture),
      input_(input),
      call_(
          std::move(executor),
          [port = std::move(port), capture, input](std::stop_token) {
              // A member left empty means "not asked for", while one holding an error means "asked
              // for and failed". session_on_media_started relies on this difference and logs only
              // the second.
              MediaStartResult result;
              if (capture)
                  result.capture = port_call([&] { return port->start_capture(); });
              if (input)
                  result.input = port_call([&] { return port->open_input(); });
              return result;
          },
          std::move(wake)) {}

// Only the parts that were requested get the error, so a start for input alone does not report a
// capture failure.
MediaStartResult MediaStart::failed(std::string text) const {
    MediaStartResult result;
    if (capture_)
        result.capture = std::unexpected(PortError::permanent(text));
    if (input_)
        result.input = std::unexpected(PortError::permanent(text));
    return result;
}

// Does not block. While no result is available it returns an empty MediaStartResult, which looks
// the same as a start that asked for nothing.
MediaStartResult MediaStart::take() {
    auto taken = call_.try_take();
    if (!taken)
        return {};
    if (!*taken)
        return failed("exceção");  // the result itself could not be made
    return std::move(**taken);
}

asio::awaitable<MediaStartResult> MediaStart::wait() {
    auto result = co_await call_.wait();
    if (!result)
        co_return failed("exceção");
    co_return std::move(*result);
}

// --- media ---------------------------------------------------------------

bool video_allowed(const Session& s) {
    // Checked for each unit, so a pause or a withdrawn "view" permission takes effect on the next
    // unit even while the pump is still running.
    return s.media_active && !s.media_paused && has_permission(s, "view");
}

void session_stop_media(Session& s) {
    // Closed first: a pump blocked on a full queue sees the end at once.
    if (auto queue = std::move(s.access_units))
        queue->close_receiver();
    // Moving the queue out and resetting the pump leaves both members null, so a repeated call,
    // such as the one from the destructor, does nothing.
    s.frame_pump.reset();
}

Session::~Session() {
    session_stop_media(*this);
}

asio::awaitable<void> start_media(Session& s) {
    assert_on_strand(s.strand);
    // A renewal that comes back while the first start still runs takes its
    // result before deciding: one capture per session, never two at once.
    co_await session_settle_media_start(s);
    // The session counts as active before the port has answered. Until a sink is installed,
    // permitted input is dropped rather than kept for later.
    s.phase = SessionPhase::Active;
    s.media_active = true;
    s.media_paused = false;
    s.input_suspended = false;
    s.phase_deadline.reset();
    s.blocked_reported.clear();

    bool capture = false;
    // Settling the earlier start first matters here: if it has just installed a pump and the
    // renewal no longer grants "view", the branch below stops that pump again.
    if (has_permission(s, "view")) {
        if (s.frame_pump) {
            s.frame_pump->request_keyframe();
        } else if (!s.context->media) {
            log::warn(kTarget, "fonte de quadros indisponível",
                      {{"erro", std::string("sem porta de mídia")}});
        } else {
            capture = true;
        }
    } else if (s.frame_pump) {
        session_stop_media(s);
    }
    // Opened without looking at the permissions, because these are checked for each message. A
    // sink that already exists is kept across renewals.
    const bool input = !s.input_sink && s.context->media;
    if (!capture && !input) {
        s.journal(journal::SessionActive{s.session_id_text, s.permissions});
        co_return;
    }
    // The journal entry is written when the start completes, so the permissions are copied now to
    // record those it began with, even if they change meanwhile.
    s.media_start_permissions = s.permissions;
    try {
        s.media_start =
            std::make_unique<MediaStart>(s.strand, s.context->media, capture, input, s.wake);
    } catch (const std::exception& e) {
        // No thread: what was asked for fails as the port's own error would.
        MediaStartResult failed;
        if (capture)
            failed.capture = std::unexpected(PortError::permanent(e.what()));
        if (input)
            failed.input = std::unexpected(PortError::permanent(e.what()));
        session_on_media_started(s, std::move(failed));
    }
}

void session_on_media_started(Session& s, MediaStartResult result) {
    assert_on_strand(s.strand);
    if (result.capture) {
        auto& stream = *result.capture;
        if (!stream) {
            log::warn(kTarget, "fonte de quadros indisponível", {{"erro", stream.error().text}});
        } else if (!s.frame_pump) {
            // If a pump already exists, this branch is skipped and the new stream is destroyed
            // together with the result.
            auto queue = std::make_shared<AccessUnitQueue>(kAccessUnitSlots, s.wake);
            try {
                auto pump = std::make_unique<FramePump>(s.strand, std::move(*stream), queue);
                // The new pump is built before the old state is cleared, so a throwing constructor
                // leaves the session as it was. The new queue is stored only afterwards, since
                // this call would otherwise close it.
                session_stop_media(s);
                s.frame_pump = std::move(pump);
                s.access_units = std::move(queue);
            } catch (const std::exception& e) {
                // No thread: the session goes on without video.
                log::warn(kTarget, "fonte de quadros indisponível",
                          {{"erro", std::string(e.what())}});
            }
        }
    }
    if (result.input) {
        auto& sink = *result.input;
        if (!sink)
            log::warn(kTarget, "entrada indisponível", {{"erro", sink.error().text}});
        else if (!s.input_sink)
            s.input_sink = std::move(*sink);
    }
    s.journal(
        journal::SessionActive{s.session_id_text, std::exchange(s.media_start_permissions, {})});
}

asio::awaitable<void> session_settle_media_start(Session& s) {
    if (!s.media_start)
        co_return;
    auto result = co_await s.media_start->wait();
    // Cleared before the result is applied, so the session no longer shows a start in progress.
    // The result is already a local value and does not depend on the object.
    s.media_start.reset();  // its thread has returned: a join without a wait
    session_on_media_started(s, std::move(result));
}

void suspend_input(Session& s) {
    // The flag makes the dispatch functions drop later messages, including a ReleaseAll from the
    // peer, so held keys and buttons are released directly on the sink.
    s.input_suspended = true;
    if (s.input_sink)
        s.input_sink->release_all();
}

asio::awaitable<void> session_send_access_unit(Session& s, std::optional<AccessUnit> unit) {
    // An empty unit is the end marker from try_take, so the session lets go of the queue.
    if (!unit) {
        if (auto queue = std::move(s.access_units))
            queue->close_receiver();
        co_return;
    }
    if (!video_allowed(s) || !s.transport)
        co_return;
    auto sent = co_await s.transport->send_video(std::move(*unit));
    // TooLarge and Busy cost just this unit and pass without a log line; other errors are logged,
    // and none is returned to the caller.
    if (!sent && sent.error().kind != TransportError::Kind::TooLarge &&
        sent.error().kind != TransportError::Kind::Busy)
        log::debug(kTarget, "envio de vídeo falhou", {{"erro", sent.error().text}});
}

// --- input ---------------------------------------------------------------

void dispatch_input_message(Session& s, bool binary, std::span<const std::uint8_t> data) {
    if (!s.media_active || s.input_suspended || s.media_paused)
        return;
    if (binary) {
        if (data.empty())
            return;
        // The first byte selects the kind and is cut off before delivery: the bytes 2, 65, 66 need
        // "files" and reach file() as 65, 66. Other leading values are ignored without a report.
        std::string_view needed;
        if (data[0] == 1)
            needed = "clipboard";
        else if (data[0] == 2)
            needed = "files";
        else
            return;
        // Tested before the sink, so a refused message is journaled even when no sink is open.
        if (!has_permission(s, needed)) {
            report_blocked(s, needed);
            return;
        }
        if (!s.input_sink)
            return;
        if (data[0] == 1)
            s.input_sink->clipboard(data.subspan(1));
        else
            s.input_sink->file(data.subspan(1));
        return;
    }
    if (auto message = permitted_input(s, data); message && s.input_sink)
        s.input_sink->input(*message);
}

void dispatch_channel_data(Session& s, driver_event::ChannelData data) {
    // Only control messages of a running session are batched. When the session is inactive,
    // suspended or paused, the call below drops the message without reading further events from
    // the transport.
    if (data.kind == ChannelKind::Bulk || !s.media_active || s.input_suspended || s.media_paused) {
        dispatch_input_message(s, data.kind == ChannelKind::Bulk, data.bytes);
        return;
    }
    std::vector<InputMsg> batch;
    if (auto message = permitted_input(s, data.bytes))
        batch.push_back(std::move(*message));
    // Counting starts at 1 for the message passed in, so at most 255 more are read. Refused and
    // malformed messages count too, which bounds the work per call. An event already parked in
    // transport_event stops the loop, because emplace would overwrite it.
    for (std::size_t taken = 1; taken < kMaxInputBatch && s.transport && !s.transport_event;
         ++taken) {
        auto next = s.transport->try_next_event();
        if (!next)
            break;
        auto* more = std::get_if<driver_event::ChannelData>(&*next);
        if (!more || more->kind != ChannelKind::Control) {
            // This event has already left the transport, so it is parked for later handling
            // instead of being lost. Stopping here also keeps control messages behind it from
            // overtaking it.
            s.transport_event.emplace(std::move(*next));
            break;
        }
        if (auto message = permitted_input(s, more->bytes))
            batch.push_back(std::move(*message));
    }
    // Checked after the loop, so without a sink the messages are still consumed and their blocked
    // permissions reported.
    if (!s.input_sink || batch.empty())
        return;
    if (batch.size() == 1)
        s.input_sink->input(batch.front());
    else
        s.input_sink->input_batch(batch);
}

}  // namespace zel::agent_core
