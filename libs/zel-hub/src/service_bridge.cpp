/*
 * Gives the session core its consent, capture and input ports by passing each call over the
 * channel to the helper. Calls go out through send_all under the connection's writer turn; what
 * comes back is read by one thread per connection and handed to the waiting question, the current
 * frame queue or the end-session handler. Copies of the bridge share one hub, so a port or stream
 * made from it sees the same connection. When a helper is replaced, lost or shut down,
 * fail_pending drops the queues' senders, which ends the waits on them.
 */
#include "zel/hub/service_bridge.hpp"

#include "line_budget.hpp"
#include "writer_turn.hpp"
#include "zel/agent_core/memory_ports.hpp"

#include "zel/hub/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "zel/base/control_escape.hpp"
#include "zel/base/log.hpp"

namespace zel::hub {

// The channel's names, which every line here speaks.
using namespace ipc;

namespace {

constexpr std::string_view kTarget = "zel_winsvc::bridge";

using ReplyQueue = base::ThreadQueue<std::optional<std::vector<std::string>>>;

}  // namespace

// Shared so that a sender can finish its write after the hub has let the connection go.
struct HelperConn {
    std::uint64_t id = 0;
    // Every message goes out whole in this turn.
    WriterTurn writer_turn;
    IpcWriter writer;

    HelperConn(std::uint64_t conn_id, IpcWriter w) : id(conn_id), writer(std::move(w)) {}
};

// The queue end that the reader thread feeds for the current capture. The id tells a stream
// whether the installed sink is still its own.
struct FrameSink {
    std::uint64_t id = 0;
    FrameQueue::Sender sender;
};

// State behind all copies of a bridge. Each lock guards the field declared right after it, and the
// counters are atomic because ids are drawn without a lock.
struct BridgeHub {
    mutable std::mutex connection_lock;
    // Null while no helper is attached; sends then fail at once with kHelperUnavailable.
    std::shared_ptr<HelperConn> connection;

    std::mutex status_lock;
    std::optional<StatusWire> last_status;

    std::mutex pending_lock;
    // Open questions by id. Erasing an entry drops its sender, which ends the asker's wait.
    std::map<std::uint64_t, ReplyQueue::Sender> pending;

    std::mutex frame_sink_lock;
    std::optional<FrameSink> frame_sink;

    std::atomic<std::uint64_t> next_question{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> sinks{0};

    std::mutex end_session_lock;
    // Held through a shared pointer so that the reader can call it outside the lock, and a handler
    // replaced during its own call lives until that call returns.
    std::shared_ptr<const std::function<void()>> end_session;

    // The lines the helper's messages cause in the service's log.
    std::unique_ptr<LineBudget> helper_lines;
};

namespace {

class BridgeConsentPort final : public agent_core::ConsentPort {
  public:
    explicit BridgeConsentPort(ServiceBridge bridge) : bridge_(std::move(bridge)) {}
    std::optional<std::vector<std::string>> ask(const agent_core::ConsentRequest& request,
                                                std::stop_token stop) override {
        return bridge_.ask_consent(request, stop);
    }

  private:
    ServiceBridge bridge_;
};

// Passes media calls to the bridge and turns its text errors into permanent port errors.
class BridgeMediaPort final : public agent_core::MediaPort {
  public:
    explicit BridgeMediaPort(ServiceBridge bridge) : bridge_(std::move(bridge)) {}
    std::expected<std::unique_ptr<agent_core::FrameStream>, agent_core::PortError> start_capture()
        override {
        auto frames = bridge_.start_capture();
        if (!frames)
            return std::unexpected(agent_core::PortError::permanent(std::move(frames.error())));
        return std::unique_ptr<agent_core::FrameStream>(std::move(*frames));
    }
    std::expected<std::unique_ptr<agent_core::InputSink>, agent_core::PortError> open_input()
        override {
        auto input = bridge_.open_input();
        if (!input)
            return std::unexpected(agent_core::PortError::permanent(std::move(input.error())));
        return std::unique_ptr<agent_core::InputSink>(std::move(*input));
    }

  private:
    ServiceBridge bridge_;
};

// The reply's names that were asked for, in the reply's order.
std::vector<std::string> requested_only(std::vector<std::string> granted,
                                        const std::vector<std::string>& requested) {
    // Asked for a and b, a reply of b and c leaves just b, so an answer cannot grant more than the
    // request named.
    std::erase_if(granted, [&](const std::string& name) {
        return std::find(requested.begin(), requested.end(), name) == requested.end();
    });
    return granted;
}

}  // namespace

ServiceBridge::ServiceBridge(Bytes capture_settings, std::shared_ptr<const agent_core::Clock> clock)
    : hub_(std::make_shared<BridgeHub>()),
      capture_settings_(std::make_shared<const Bytes>(std::move(capture_settings))) {
    if (!clock)
        clock = std::make_shared<const agent_core::SystemClock>();
    hub_->helper_lines = std::make_unique<LineBudget>(std::move(clock), kHelperLineInterval);
}

std::jthread ServiceBridge::attach(IpcReader reader, IpcWriter writer) {
    // Ids start at 1 and grow with each attach, which lets detach_if tell this connection from a
    // later one.
    const std::uint64_t id = hub_->connections.fetch_add(1) + 1;
    // Questions and captures of the previous helper end here, before the new one is installed,
    // because the new helper knows nothing of them.
    fail_pending();
    auto connection = std::make_shared<HelperConn>(id, std::move(writer));
    {
        std::lock_guard lock(hub_->connection_lock);
        hub_->connection = std::move(connection);
    }
    std::optional<StatusWire> status;
    {
        std::lock_guard lock(hub_->status_lock);
        // Copied so that the send below, which can block on the pipe, runs without the status
        // lock. A helper that attaches late thus still gets the current status.
        status = hub_->last_status;
    }
    if (status)
        (void)send(msg::Status{std::move(*status)});
    try {
        // The thread owns a copy of the bridge, so the hub outlives it. The loop looks at no stop
        // token and ends when a read fails, so destroying the returned thread waits for the pipe
        // to end.
        return std::jthread([bridge = *this, reader = std::move(reader), id]() mutable {
            bridge.reader_loop(std::move(reader), id);
        });
    } catch (const std::exception& error) {
        // Without a reader the connection could send but never hear an answer, so it is taken down
        // again and the caller gets a thread that is not joinable.
        log::warn(kTarget, fmt::format("IPC do auxiliar: {}", base::escape_controls(error.what())));
        detach_if(id);
        return {};
    }
}

void ServiceBridge::reader_loop(IpcReader reader, std::uint64_t connection_id) const {
    // Whatever happens in here, the connection is detached at the end.
    try {
        for (;;) {
            auto message = ipc_read_msg(reader);
            if (!message) {
                if (message.error().kind != IpcError::Kind::Closed)
                    log::warn(kTarget,
                              fmt::format("IPC do auxiliar: {}", to_text(message.error())));
                break;
            }
            on_helper_message(std::move(*message));
        }
    } catch (const std::exception& error) {
        log::warn(kTarget, fmt::format("IPC do auxiliar: {}", base::escape_controls(error.what())));
    } catch (...) {
        log::warn(kTarget, "IPC do auxiliar: falha desconhecida");
    }
    // What a flood of this helper left out is said once it is gone.
    hub_->helper_lines->flush();
    detach_if(connection_id);
}

void ServiceBridge::on_helper_message(IpcMessage message) const {
    if (auto* reply = std::get_if<msg::ConsentReply>(&message)) {
        // The first reply removes the entry, so a second one with the same id, or one after the
        // asker gave up, finds nothing and is dropped.
        std::lock_guard lock(hub_->pending_lock);
        if (auto entry = hub_->pending.find(reply->id); entry != hub_->pending.end()) {
            (void)entry->second.try_send(std::move(reply->accept));
            hub_->pending.erase(entry);
        }
    } else if (auto* frame = std::get_if<msg::Frame>(&message)) {
        bool full = false;
        {
            // The offer does not wait for room: a slow consumer loses this frame instead of
            // holding up the reader, which also carries consent replies. The lock keeps the sink
            // from being swapped out during the offer.
            std::lock_guard lock(hub_->frame_sink_lock);
            if (hub_->frame_sink)
                full = hub_->frame_sink->sender.try_send(from_wire(std::move(frame->unit))) ==
                       FrameQueue::Offer::Full;
        }
        // Outside the sink's lock: the stream recovers from the gap at the
        // next key frame.
        if (full)
            (void)send(msg::KeyframeRequest{});
    } else if (auto* failed = std::get_if<msg::CaptureFailed>(&message)) {
        // The failure travels through the frame queue, so the consumer first gets the frames
        // queued before it.
        std::lock_guard lock(hub_->frame_sink_lock);
        if (hub_->frame_sink)
            (void)hub_->frame_sink->sender.try_send(
                CaptureFailure{bounded_helper_text(failed->text)});
    } else if (auto* input_failed = std::get_if<msg::InputFailed>(&message)) {
        hub_->helper_lines->line(ipc_message_name(message), [&] {
            log::warn(kTarget, fmt::format("entrada no auxiliar falhou: {}",
                                           bounded_helper_text(input_failed->text)));
        });
    } else if (std::holds_alternative<msg::EndSession>(message)) {
        std::shared_ptr<const std::function<void()>> handler;
        {
            // Only the pointer is copied under the lock. The handler runs outside it and may
            // itself set a new handler without a deadlock.
            std::lock_guard lock(hub_->end_session_lock);
            handler = hub_->end_session;
        }
        if (handler && *handler)
            (*handler)();
    } else {
        // One kind per message type: a flood of one does not hide another.
        hub_->helper_lines->line(ipc_message_name(message), [&] {
            log::warn(kTarget, "mensagem do auxiliar fora do papel; ignorada",
                      {{"other", log::Display{bounded_helper_text(debug_form(message))}}});
        });
    }
}

void ServiceBridge::detach_if(std::uint64_t connection_id) const {
    std::shared_ptr<HelperConn> gone;
    {
        std::lock_guard lock(hub_->connection_lock);
        // If connection 2 has replaced 1, the reader of 1 ends here, finds id 2 and returns, so
        // the questions and capture of 2 are left alone.
        if (!hub_->connection || hub_->connection->id != connection_id)
            return;
        // Moving the pointer out marks the helper as absent now, while the connection itself is
        // released only after the lock, at the end of the function.
        gone = std::move(hub_->connection);
    }
    fail_pending();
}

void ServiceBridge::shutdown() {
    {
        std::lock_guard lock(hub_->connection_lock);
        // Taking the pointer leaves the hub without a helper. The connection lock is held
        // throughout, so a send that starts meanwhile waits, for up to about two write bounds, and
        // then finds no connection.
        if (auto connection = std::move(hub_->connection)) {
            // Bounded twice: a writer stuck in a full pipe keeps the lock,
            // and the write itself may find the pipe full.
            std::unique_lock writer(connection->writer_turn, shutdown_write_bound);
            // True only if the turn was won and the message was written in time; without the turn
            // nothing is written, as another writer may be in the middle of a frame.
            const bool said =
                writer.owns_lock() &&
                ipc_write_msg_within(connection->writer, msg::Shutdown{}, shutdown_write_bound)
                    .has_value();
            // A helper that does not read gets its pipe ended instead: the
            // writer stuck in it fails, and a cut frame is never continued.
            if (!said)
                platform::pipe_shutdown(connection->writer.pipe());
        }
    }
    fail_pending();
}

void ServiceBridge::fail_pending() const {
    // The senders are moved out under the locks and dropped when the function returns, so waiters
    // wake without contending for a lock held here. An ask_consent then returns no answer, and
    // next_frame reports the helper as gone.
    std::map<std::uint64_t, ReplyQueue::Sender> questions;
    {
        std::lock_guard lock(hub_->pending_lock);
        questions.swap(hub_->pending);
    }
    std::optional<FrameSink> sink;
    {
        std::lock_guard lock(hub_->frame_sink_lock);
        sink.swap(hub_->frame_sink);
    }
}

void ServiceBridge::set_status(StatusWire status) {
    {
        // Stored before it is sent, and kept even if no helper is there, so that attach can pass
        // it to the next one.
        std::lock_guard lock(hub_->status_lock);
        hub_->last_status = status;
    }
    (void)send(msg::Status{std::move(status)});
}

void ServiceBridge::set_end_session_handler(std::function<void()> handler) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(hub_->end_session_lock);
    hub_->end_session = std::move(shared);
}

bool ServiceBridge::helper_present() const {
    std::lock_guard lock(hub_->connection_lock);
    return hub_->connection != nullptr;
}

std::expected<void, std::string> ServiceBridge::send(const IpcMessage& message) const {
    return send_all(std::span(&message, 1));
}

std::expected<void, std::string> ServiceBridge::send_all(
    std::span<const IpcMessage> messages) const {
    // A copy keeps the connection alive through the write while the connection lock is free again,
    // so a writer stuck on a full pipe does not block shutdown from taking that lock.
    std::shared_ptr<HelperConn> connection;
    {
        std::lock_guard lock(hub_->connection_lock);
        connection = hub_->connection;
    }
    if (!connection)
        return std::unexpected(std::string(kHelperUnavailable));
    // One turn covers the whole span, so messages of other threads cannot fall between those of a
    // batch.
    std::lock_guard writer(connection->writer_turn);
    if (auto written = ipc_write_msgs(connection->writer, messages); !written)
        return std::unexpected(to_text(written.error()));
    return {};
}

std::optional<std::vector<std::string>> ServiceBridge::ask_consent(
    const agent_core::ConsentRequest& request, std::stop_token stop) const {
    const std::uint64_t id = hub_->next_question.fetch_add(1);
    // One slot is enough, because the entry is erased with the first reply.
    auto [sender, replies] = ReplyQueue::make(1);
    {
        // Registered before the question goes out; a quick reply would otherwise find no entry and
        // be lost.
        std::lock_guard lock(hub_->pending_lock);
        hub_->pending.insert_or_assign(id, std::move(sender));
    }
    auto forget = [&] {
        std::lock_guard lock(hub_->pending_lock);
        hub_->pending.erase(id);
    };
    if (!send(msg::ConsentAsk{id, to_wire(request)})) {
        forget();
        return std::nullopt;
    }
    auto reply = replies.receive_for(consent_reply_wait, stop);
    // After a timeout or a stop the entry is still there and would stay in the map; after a reply
    // it is already gone and the erase does nothing.
    forget();
    // The three layers are a queue whose sender was dropped, a wait that ended without a reply,
    // and a reply that refuses. The caller sees no grant in each case.
    if (!reply || !*reply || !**reply)
        return std::nullopt;
    return requested_only(std::move(***reply), request.permissions);
}

std::expected<std::unique_ptr<HelperFrames>, std::string> ServiceBridge::start_capture() const {
    auto [sender, frames] = FrameQueue::make(helper_frame_slots);
    const std::uint64_t sink_id = hub_->sinks.fetch_add(1) + 1;
    std::optional<FrameSink> previous;
    {
        // The sink is installed before CaptureStart is sent, so the first frame, a key frame, has
        // somewhere to go.
        std::lock_guard lock(hub_->frame_sink_lock);
        previous = std::exchange(hub_->frame_sink, FrameSink{sink_id, std::move(sender)});
    }
    // Dropping the older sender, outside the lock, ends the older stream's wait; the newest
    // capture wins.
    previous.reset();
    if (auto sent = send(msg::CaptureStart{*capture_settings_}); !sent) {
        std::optional<FrameSink> mine;
        {
            std::lock_guard lock(hub_->frame_sink_lock);
            // By now a newer capture may have installed its own sink, so only the one from this
            // call is taken back.
            if (hub_->frame_sink && hub_->frame_sink->id == sink_id)
                mine.swap(hub_->frame_sink);
        }
        return std::unexpected(std::move(sent.error()));
    }
    return std::make_unique<HelperFrames>(std::move(frames), sink_id, *this);
}

std::expected<std::unique_ptr<HelperInput>, std::string> ServiceBridge::open_input() const {
    // Success means just that the request was written. If the helper then cannot open its input,
    // it answers with InputFailed, which on_helper_message logs without telling this caller.
    if (auto sent = send(msg::InputOpen{}); !sent)
        return std::unexpected(std::move(sent.error()));
    return std::make_unique<HelperInput>(*this);
}

std::shared_ptr<agent_core::ConsentPort> ServiceBridge::consent_port() const {
    return std::make_shared<BridgeConsentPort>(*this);
}

std::shared_ptr<agent_core::MediaPort> ServiceBridge::media_port() const {
    return std::make_shared<BridgeMediaPort>(*this);
}

HelperFrames::HelperFrames(FrameQueue::Receiver frames, std::uint64_t sink_id, ServiceBridge bridge)
    : frames_(std::move(frames)), sink_id_(sink_id), bridge_(std::move(bridge)) {}

HelperFrames::~HelperFrames() {
    // Only our own sink: a newer capture's sink, and that capture at the
    // helper, stay untouched.
    bool newer = false;
    std::optional<FrameSink> mine;
    {
        std::lock_guard lock(bridge_.hub_->frame_sink_lock);
        auto& sink = bridge_.hub_->frame_sink;
        // If capture 2 has replaced 1, the stream of 1 finds id 2 here, sets newer and sends no
        // CaptureStop, which would end capture 2 at the helper.
        if (sink && sink->id == sink_id_)
            mine.swap(sink);
        else
            newer = sink.has_value();
    }
    mine.reset();
    if (!newer)
        (void)bridge_.send(msg::CaptureStop{});
}

std::expected<std::optional<agent_core::AccessUnit>, agent_core::PortError>
HelperFrames::next_frame(std::stop_token stop) {
    // A dropped sender is reported as a permanent error, while a wait that ends with nothing gives
    // an empty optional, so the caller can simply ask again.
    auto item = frames_.receive_for(helper_frame_wait, stop);
    if (!item)
        return std::unexpected(agent_core::PortError::permanent(kHelperGone));
    if (!*item)
        return std::optional<agent_core::AccessUnit>{};
    if (auto* failure = std::get_if<CaptureFailure>(&**item))
        return std::unexpected(agent_core::PortError::permanent(
            fmt::format("captura no auxiliar: {}", failure->text)));
    return std::optional<agent_core::AccessUnit>(
        std::get<agent_core::AccessUnit>(std::move(**item)));
}

void HelperFrames::request_keyframe() {
    (void)bridge_.send(msg::KeyframeRequest{});
}

HelperInput::~HelperInput() {
    // Sent only if input went out since the last release, so keys held when the session drops its
    // sink do not stay down.
    if (holding_)
        (void)bridge_.send(msg::ReleaseAll{});
}

void HelperInput::input(const agent_core::InputMsg& message) {
    holding_ = true;
    (void)bridge_.send(msg::Input{message});
}

void HelperInput::input_batch(std::span<const agent_core::InputMsg> messages) {
    // Set without looking at what the messages do or whether the send succeeds; at worst this
    // costs one extra release.
    holding_ = true;
    // Written back to back in one turn, these are likely to be waiting together at the helper,
    // which gathers waiting Inputs into one injection.
    std::vector<IpcMessage> frames;
    frames.reserve(messages.size());
    for (const auto& message : messages)
        frames.emplace_back(msg::Input{message});
    (void)bridge_.send_all(frames);
}

void HelperInput::release_all() {
    // Cleared so that the destructor does not send a second release.
    holding_ = false;
    (void)bridge_.send(msg::ReleaseAll{});
}

// Leaves holding_ as it is, like file below: neither presses anything that would need a release.
void HelperInput::clipboard(std::span<const std::uint8_t> bytes) {
    (void)bridge_.send(msg::Clipboard{Bytes(bytes.begin(), bytes.end())});
}

void HelperInput::file(std::span<const std::uint8_t> chunk) {
    (void)bridge_.send(msg::FileChunk{Bytes(chunk.begin(), chunk.end())});
}

}  // namespace zel::hub
