/*
 * Runs the helper's end of the channel: one loop reads the service's messages in order and acts on
 * each until a Shutdown, a closed pipe or a read error. Work that waits runs elsewhere, a consent
 * question or a capture each on its own thread, while input is injected on the loop itself.
 * Replies, frames and the UI's end-session request leave through one shared writer. Only the loop
 * touches the current capture, the settings and the input sink, so these have no lock. After the
 * loop, the UI is told first, then input is released and the threads are stopped and joined.
 */
#include "zel/hub/helper_run.hpp"

#include "zel/hub/wire.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "zel/base/log.hpp"
#include "zel/base/owned_threads.hpp"

namespace zel::hub {

// The channel's names, which every line here speaks.
using namespace ipc;

namespace {

constexpr std::string_view kTarget = "zel_winsvc::bridge";

// The writer half behind the one lock every helper thread writes under.
class SharedWriter {
  public:
    explicit SharedWriter(IpcWriter writer) : writer_(std::move(writer)) {}
    std::expected<void, IpcError> write(const IpcMessage& message) {
        // Held for the whole message, so a consent reply cannot land in the middle of a frame's
        // bytes.
        std::lock_guard lock(mutex_);
        return ipc_write_msg(writer_, message);
    }

  private:
    std::mutex mutex_;
    IpcWriter writer_;
};

// The loop's handle on the current capture. The thread holds its own stop token and its own share
// of the flag, so dropping this struct leaves a thread that is still winding down with valid
// state.
struct Capture {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> keyframe;
};

void consent_reply_thread(const ConsentWire& request, std::uint64_t id, HelperConsentUi& consent,
                          SharedWriter& writer, std::stop_token stop) {
    // Waits for the answer on this thread. The id goes back with it, since several questions can
    // be open at once and the service matches replies by id.
    auto granted = consent.ask(request, stop);
    (void)writer.write(msg::ConsentReply{id, std::move(granted)});
}

void helper_capture_loop(agent_core::MediaPort& desktop, std::stop_token stop,
                         std::atomic<bool>& keyframe, SharedWriter& writer) {
    auto stream = desktop.start_capture();
    if (!stream) {
        (void)writer.write(msg::CaptureFailed{stream.error().text});
        return;
    }
    // The service's first frame is a key frame.
    (*stream)->request_keyframe();
    while (!stop.stop_requested()) {
        // Reading and clearing in one step folds several requests that arrive during one frame
        // into a single key frame.
        if (keyframe.exchange(false))
            (*stream)->request_keyframe();
        auto unit = (*stream)->next_frame(stop);
        if (!unit) {
            (void)writer.write(msg::CaptureFailed{unit.error().text});
            return;
        }
        // No frame this time is not an error; going round again checks the stop token before the
        // next wait.
        if (!*unit)
            continue;
        // A failed write ends the capture without a CaptureFailed, which would have to go through
        // the same pipe.
        if (!writer.write(msg::Frame{to_wire(std::move(**unit))}))
            return;
    }
}

// Lets the loop call its UI without null checks when there is none to show.
class BoxedUi final : public HelperUi {
  public:
    void set_end_session_handler(std::function<void()>) override {}
    void apply_status(const StatusWire&) override {}
    void service_lost() override {}
};

}  // namespace

std::expected<void, IpcError> helper_run(IpcReader reader, IpcWriter writer,
                                         std::shared_ptr<HelperConsentUi> consent,
                                         DesktopFactory desktops, std::shared_ptr<HelperUi> ui) {
    auto shared_writer = std::make_shared<SharedWriter>(std::move(writer));
    // The UI may keep this handler after the run. A weak pointer keeps it from holding the pipe's
    // writer open, and a late call then does nothing.
    ui->set_end_session_handler([weak = std::weak_ptr(shared_writer)] {
        if (auto writer = weak.lock())
            (void)writer->write(msg::EndSession{});
    });

    // Finished ones are joined as the next one starts; the rest at the end.
    base::OwnedThreads captures(kTarget);
    base::OwnedThreads questions(kTarget);
    auto start = [](base::OwnedThreads& threads, std::string_view what, auto body) {
        threads.prune();
        if (auto started = threads.start(what, std::move(body)); !started)
            log::warn(kTarget, fmt::format("auxiliar sem thread: {}", to_text(started.error())));
    };
    std::optional<Capture> capture;
    // Kept from the latest CaptureStart because InputOpen carries no settings of its own; empty
    // until the first capture.
    Bytes settings;
    std::unique_ptr<agent_core::InputSink> input;

    // Asks the capture to stop but does not join it, so the loop goes on reading while the old
    // thread finishes its frame.
    auto stop_capture = [&] {
        if (capture)
            capture->stop.request_stop();
        capture.reset();
    };

    // What an input batch read past its end: the next message to handle.
    std::optional<std::expected<IpcMessage, IpcError>> read_ahead;
    std::vector<agent_core::InputMsg> batch;

    std::expected<void, IpcError> result;
    for (bool running = true; running;) {
        // A message read past a batch is older than whatever the pipe holds, so it is handled
        // first. The exchange empties the slot, so it is handled once.
        auto message =
            read_ahead ? std::move(*std::exchange(read_ahead, std::nullopt)) : ipc_read_msg(reader);
        if (!message) {
            // A closed pipe is the normal end and leaves the result a success; other read errors
            // go to the caller.
            if (message.error().kind != IpcError::Kind::Closed)
                result = std::unexpected(std::move(message.error()));
            break;
        }
        std::visit(
            [&]<class M>(M& m) {
                if constexpr (std::is_same_v<M, msg::ConsentAsk>) {
                    start(questions, "thread da pergunta de consentimento",
                          [request = std::move(m.req), id = m.id, consent,
                           shared_writer](std::stop_token stop) {
                              consent_reply_thread(request, id, *consent, *shared_writer, stop);
                          });
                } else if constexpr (std::is_same_v<M, msg::CaptureStart>) {
                    stop_capture();
                    settings = m.settings;
                    Capture next{std::stop_source{}, std::make_shared<std::atomic<bool>>(false)};
                    auto desktop = desktops(settings);
                    start(captures, "thread de captura do auxiliar",
                          [desktop, stop = next.stop.get_token(), keyframe = next.keyframe,
                           shared_writer](std::stop_token joined) {
                              // Stopped by the loop, or by the join at its end.
                              std::stop_source both;
                              // A callback runs at once if its source has already stopped, so a
                              // stop made before the thread got here is not lost. Both are
                              // declared after the source they use and so are destroyed before it.
                              std::stop_callback a(stop, [&] { both.request_stop(); });
                              std::stop_callback b(joined, [&] { both.request_stop(); });
                              helper_capture_loop(*desktop, both.get_token(), *keyframe,
                                                  *shared_writer);
                          });
                    capture = std::move(next);
                } else if constexpr (std::is_same_v<M, msg::CaptureStop>) {
                    stop_capture();
                } else if constexpr (std::is_same_v<M, msg::KeyframeRequest>) {
                    if (capture)
                        capture->keyframe->store(true);
                } else if constexpr (std::is_same_v<M, msg::InputOpen>) {
                    // A failure here leaves an earlier sink in place, since the sink is replaced
                    // only on success.
                    auto desktop = desktops(settings);
                    if (auto sink = desktop->open_input())
                        input = std::move(*sink);
                    else
                        (void)shared_writer->write(msg::InputFailed{sink.error().text});
                } else if constexpr (std::is_same_v<M, msg::Input>) {
                    if (!input)
                        return;
                    // Input that already waits goes to the sink in one call,
                    // which injects it at once; nothing waits for more.
                    batch.clear();
                    batch.push_back(std::move(m.input));
                    // With three more Inputs and then a ReleaseAll waiting, the batch grows to
                    // four, if the limit allows, and the ReleaseAll goes to read_ahead. The batch
                    // is injected before the loop turns to it, so the order holds. A read error is
                    // carried over in the same way and ends the loop after the injection.
                    while (batch.size() < helper_input_batch && ipc_frame_waiting(reader)) {
                        auto next = ipc_read_msg(reader);
                        auto* more = next ? std::get_if<msg::Input>(&*next) : nullptr;
                        if (!more) {
                            read_ahead = std::move(next);
                            break;
                        }
                        batch.push_back(std::move(more->input));
                    }
                    if (batch.size() == 1)
                        input->input(batch.front());
                    else
                        input->input_batch(batch);
                } else if constexpr (std::is_same_v<M, msg::ReleaseAll>) {
                    if (input)
                        input->release_all();
                } else if constexpr (std::is_same_v<M, msg::Clipboard>) {
                    if (input)
                        input->clipboard(m.bytes);
                } else if constexpr (std::is_same_v<M, msg::FileChunk>) {
                    if (input)
                        input->file(m.bytes);
                } else if constexpr (std::is_same_v<M, msg::Status>) {
                    ui->apply_status(m.status);
                } else if constexpr (std::is_same_v<M, msg::Shutdown>) {
                    running = false;
                } else {
                    log::warn(kTarget, "mensagem do serviço fora do papel; ignorada",
                              {{"other", log::Display{debug_form(IpcMessage(std::move(m)))}}});
                }
            },
            *message);
    }

    // Must come before the joins below: a question thread blocked on an open prompt ends only once
    // its ask returns.
    ui->service_lost();
    stop_capture();
    // Keys or buttons still held when the service goes would otherwise stay pressed on the
    // desktop.
    if (input)
        input->release_all();
    input.reset();
    // The prompts were refused by service_lost; late answers find the pipe
    // gone and are dropped.
    questions.request_stop();
    // Both groups are asked to stop before either is joined, so their waits overlap instead of
    // adding up.
    captures.request_stop();
    questions.stop();
    captures.stop();
    return result;
}

std::expected<void, IpcError> helper_run_boxed(IpcReader reader, IpcWriter writer,
                                               std::shared_ptr<HelperConsentUi> consent,
                                               DesktopFactory desktops) {
    return helper_run(std::move(reader), std::move(writer), std::move(consent), std::move(desktops),
                      std::make_shared<BoxedUi>());
}

}  // namespace zel::hub
