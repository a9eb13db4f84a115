#include "zel/hub/helper_run.hpp"

#include "zel/hub/wire.hpp"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zel/base/log.hpp"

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
        std::lock_guard lock(mutex_);
        return ipc_write_msg(writer_, message);
    }

  private:
    std::mutex mutex_;
    IpcWriter writer_;
};

// A thread of the loop's, with a flag it raises when its body is done, so
// finished ones can be joined as the loop goes.
struct Worker {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

class Workers {
  public:
    template <class F>
    void start(F body) {
        std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
        Worker worker;
        try {
            worker.thread = std::jthread(
                [body = std::move(body), done = worker.done](std::stop_token stop) mutable {
                    try {
                        body(stop);
                    } catch (...) {
                    }
                    done->store(true);
                });
        } catch (const std::system_error& error) {
            log::warn(kTarget, fmt::format("auxiliar sem thread: {}", error.what()));
            return;
        }
        workers_.push_back(std::move(worker));
    }
    void stop_all() {
        for (auto& worker : workers_)
            worker.thread.request_stop();
    }
    void join_all() { workers_.clear(); }

  private:
    std::list<Worker> workers_;
};

struct Capture {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> keyframe;
};

void consent_reply_thread(const ConsentWire& request, std::uint64_t id, HelperConsentUi& consent,
                          SharedWriter& writer, std::stop_token stop) {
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
        if (keyframe.exchange(false))
            (*stream)->request_keyframe();
        auto unit = (*stream)->next_frame(stop);
        if (!unit) {
            (void)writer.write(msg::CaptureFailed{unit.error().text});
            return;
        }
        if (!*unit)
            continue;
        if (!writer.write(msg::Frame{to_wire(std::move(**unit))}))
            return;
    }
}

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
    ui->set_end_session_handler([weak = std::weak_ptr(shared_writer)] {
        if (auto writer = weak.lock())
            (void)writer->write(msg::EndSession{});
    });

    Workers captures;
    Workers questions;
    std::optional<Capture> capture;
    Bytes settings;
    std::unique_ptr<agent_core::InputSink> input;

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
        auto message =
            read_ahead ? std::move(*std::exchange(read_ahead, std::nullopt)) : ipc_read_msg(reader);
        if (!message) {
            if (message.error().kind != IpcError::Kind::Closed)
                result = std::unexpected(std::move(message.error()));
            break;
        }
        std::visit(
            [&]<class M>(M& m) {
                if constexpr (std::is_same_v<M, msg::ConsentAsk>) {
                    questions.start([request = std::move(m.req), id = m.id, consent,
                                     shared_writer](std::stop_token stop) {
                        consent_reply_thread(request, id, *consent, *shared_writer, stop);
                    });
                } else if constexpr (std::is_same_v<M, msg::CaptureStart>) {
                    stop_capture();
                    settings = m.settings;
                    Capture next{std::stop_source{}, std::make_shared<std::atomic<bool>>(false)};
                    auto desktop = desktops(settings);
                    captures.start([desktop, stop = next.stop.get_token(), keyframe = next.keyframe,
                                    shared_writer](std::stop_token joined) {
                        // Stopped by the loop, or by the join at its end.
                        std::stop_source both;
                        std::stop_callback a(stop, [&] { both.request_stop(); });
                        std::stop_callback b(joined, [&] { both.request_stop(); });
                        helper_capture_loop(*desktop, both.get_token(), *keyframe, *shared_writer);
                    });
                    capture = std::move(next);
                } else if constexpr (std::is_same_v<M, msg::CaptureStop>) {
                    stop_capture();
                } else if constexpr (std::is_same_v<M, msg::KeyframeRequest>) {
                    if (capture)
                        capture->keyframe->store(true);
                } else if constexpr (std::is_same_v<M, msg::InputOpen>) {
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

    ui->service_lost();
    stop_capture();
    if (input)
        input->release_all();
    input.reset();
    // The prompts were refused by service_lost; late answers find the pipe
    // gone and are dropped.
    questions.stop_all();
    captures.stop_all();
    questions.join_all();
    captures.join_all();
    return result;
}

std::expected<void, IpcError> helper_run_boxed(IpcReader reader, IpcWriter writer,
                                               std::shared_ptr<HelperConsentUi> consent,
                                               DesktopFactory desktops) {
    return helper_run(std::move(reader), std::move(writer), std::move(consent), std::move(desktops),
                      std::make_shared<BoxedUi>());
}

}  // namespace zel::hub
