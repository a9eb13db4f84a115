#include "zel/hub/helper_run.hpp"
#include "zel/hub/wire.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "bridge_harness.hpp"
#include "zel/base/thread_queue.hpp"

namespace zel::hub {
namespace {

using namespace ipc;
using namespace std::chrono_literals;
using ipc::testing::connect_far_end;
using ipc::testing::FarEnd;
using ipc::testing::kPatience;
using ipc::testing::LogLines;
using Names = std::vector<std::string>;

// What the fake desktop was asked, in order ("start", "keyframe", "stop",
// "input 3", "release", ...), plus the frames the test feeds its stream.
struct DesktopScript {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::string> calls;
    std::vector<Bytes> settings;
    std::optional<std::string> start_error;
    std::optional<std::string> input_error;
    std::deque<std::expected<agent_core::AccessUnit, std::string>> frames;

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    bool wait_for_call(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    bool wait_for_count(const std::string& call, std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] {
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= n;
        });
    }
    std::size_t count(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void feed(std::expected<agent_core::AccessUnit, std::string> frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
        changed.notify_all();
    }
};

class FakeStream final : public agent_core::FrameStream {
  public:
    explicit FakeStream(std::shared_ptr<DesktopScript> script) : script_(std::move(script)) {}
    ~FakeStream() override { script_->note("stop"); }
    std::expected<std::optional<agent_core::AccessUnit>, agent_core::PortError> next_frame(
        std::stop_token stop) override {
        std::unique_lock lock(script_->mutex);
        script_->changed.wait_for(lock, stop, 200ms, [&] { return !script_->frames.empty(); });
        if (script_->frames.empty())
            return std::optional<agent_core::AccessUnit>{};
        auto frame = std::move(script_->frames.front());
        script_->frames.pop_front();
        if (!frame)
            return std::unexpected(agent_core::PortError::permanent(frame.error()));
        return std::optional(std::move(*frame));
    }
    void request_keyframe() override { script_->note("keyframe"); }

  private:
    std::shared_ptr<DesktopScript> script_;
};

class FakeSink final : public agent_core::InputSink {
  public:
    explicit FakeSink(std::shared_ptr<DesktopScript> script) : script_(std::move(script)) {}
    void input(const agent_core::InputMsg& message) override {
        script_->note("input " + agent_core::input_msg_serialize(message));
    }
    // One note per call, its messages in order.
    void input_batch(std::span<const agent_core::InputMsg> messages) override {
        std::string call = "inputs";
        for (const auto& message : messages)
            call += " " + agent_core::input_msg_serialize(message);
        script_->note(std::move(call));
    }
    void release_all() override { script_->note("release"); }
    void clipboard(std::span<const std::uint8_t> bytes) override {
        script_->note(fmt::format("clipboard {}", bytes.size()));
    }
    void file(std::span<const std::uint8_t> chunk) override {
        script_->note(fmt::format("file {}", chunk.size()));
    }

  private:
    std::shared_ptr<DesktopScript> script_;
};

class FakeDesktop final : public agent_core::MediaPort {
  public:
    explicit FakeDesktop(std::shared_ptr<DesktopScript> script) : script_(std::move(script)) {}
    std::expected<std::unique_ptr<agent_core::FrameStream>, agent_core::PortError> start_capture()
        override {
        script_->note("start");
        if (script_->start_error)
            return std::unexpected(agent_core::PortError::permanent(*script_->start_error));
        return std::make_unique<FakeStream>(script_);
    }
    std::expected<std::unique_ptr<agent_core::InputSink>, agent_core::PortError> open_input()
        override {
        script_->note("open input");
        if (script_->input_error)
            return std::unexpected(agent_core::PortError::permanent(*script_->input_error));
        return std::make_unique<FakeSink>(script_);
    }

  private:
    std::shared_ptr<DesktopScript> script_;
};

// Each question waits for the test's answer, or for a stop request.
class FakeConsent final : public HelperConsentUi {
  public:
    std::optional<Names> ask(const ConsentWire& request, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(request.name);
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return answers_.contains(request.name); });
        if (!answers_.contains(request.name))
            return std::nullopt;
        return answers_[request.name];
    }
    bool wait_asked(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return asked_.size() >= n; });
    }
    void answer(const std::string& name, std::optional<Names> granted) {
        std::lock_guard lock(mutex_);
        answers_[name] = std::move(granted);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::string> asked_;
    std::map<std::string, std::optional<Names>> answers_;
};

class FakeUi final : public HelperUi {
  public:
    void set_end_session_handler(std::function<void()> handler) override {
        std::lock_guard lock(mutex);
        end_session = std::move(handler);
    }
    void apply_status(const StatusWire& status) override {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    }
    void service_lost() override {
        std::lock_guard lock(mutex);
        lost = true;
    }
    std::mutex mutex;
    std::function<void()> end_session;
    std::vector<StatusWire> statuses;
    bool lost = false;
};

// helper_run on a thread of its own, the test in the service's seat.
struct RunningHelper {
    std::shared_ptr<DesktopScript> script = std::make_shared<DesktopScript>();
    std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
    std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
    std::unique_ptr<FarEnd> service;
    std::future<std::expected<void, IpcError>> result;

    RunningHelper() {
        auto connected = connect_far_end();
        service = std::move(connected.far);
        DesktopFactory desktops = [script = script](std::span<const std::uint8_t> settings) {
            {
                std::lock_guard lock(script->mutex);
                script->settings.emplace_back(settings.begin(), settings.end());
            }
            return std::make_shared<FakeDesktop>(script);
        };
        result = std::async(
            std::launch::async, [reader = std::move(connected.reader),
                                 writer = std::move(connected.writer), desktops, this]() mutable {
                return helper_run(std::move(reader), std::move(writer), consent, desktops, ui);
            });
    }
    ~RunningHelper() {
        if (service)
            service->close_writer();
        if (result.valid())
            result.wait();
    }
    std::expected<void, IpcError> finish() {
        EXPECT_EQ(result.wait_for(kPatience), std::future_status::ready);
        return result.get();
    }
};

agent_core::AccessUnit unit(std::uint64_t pts, bool keyframe) {
    return agent_core::AccessUnit{Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(pts)}, pts, keyframe};
}

TEST(HelperRun, ShutdownEndsTheLoopAfterStatusAndIgnoredMessages) {
    LogLines logs;
    RunningHelper h;
    StatusWire status;
    status.device_name = "recepção";
    status.online = true;
    h.service->send(msg::Status{status});
    h.service->send(msg::Frame{to_wire(unit(1, true))});
    h.service->send(msg::Input{agent_core::input::Key{true, "KeyA"}});  // before InputOpen: dropped
    h.service->send(msg::Shutdown{});
    auto result = h.finish();
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(h.ui->lost);
    ASSERT_EQ(h.ui->statuses.size(), 1u);
    EXPECT_EQ(h.ui->statuses[0], status);
    EXPECT_TRUE(logs.contains("WARN mensagem do serviço fora do papel; ignorada other=" +
                              debug_form(msg::Frame{to_wire(unit(1, true))})));
    EXPECT_EQ(h.script->count("open input"), 0u);
    EXPECT_TRUE(h.service->closed_within(kPatience));
}

TEST(HelperRun, CaptureWritesFramesAndServesKeyframeRequests) {
    RunningHelper h;
    h.service->send(msg::KeyframeRequest{});  // no capture: nothing
    h.service->send(msg::CaptureStart{Bytes{'{', '}'}});
    ASSERT_TRUE(h.script->wait_for_call("keyframe"));  // at once, for the first frame
    h.script->feed(unit(0, true));
    h.script->feed(unit(3000, false));
    auto first = h.service->next_as<msg::Frame>();
    EXPECT_EQ(first.unit.pts_90khz, 0u);
    EXPECT_TRUE(first.unit.keyframe);
    EXPECT_EQ(first.unit.data, unit(0, true).data);
    EXPECT_EQ(h.service->next_as<msg::Frame>().unit.pts_90khz, 3000u);

    h.service->send(msg::KeyframeRequest{});
    ASSERT_TRUE(h.script->wait_for_count("keyframe", 2));  // at the thread's next turn
    h.script->feed(unit(6000, true));
    EXPECT_EQ(h.service->next_as<msg::Frame>().unit.pts_90khz, 6000u);

    h.service->send(msg::CaptureStop{});
    ASSERT_TRUE(h.script->wait_for_call("stop"));
    {
        std::lock_guard lock(h.script->mutex);
        EXPECT_EQ(h.script->settings, (std::vector<Bytes>{Bytes{'{', '}'}}));
    }
    h.service->send(msg::Shutdown{});
    EXPECT_TRUE(h.finish().has_value());
}

TEST(HelperRun, CaptureFailuresAreReported) {
    RunningHelper h;
    h.script->start_error = "monitor não encontrado";
    h.service->send(msg::CaptureStart{Bytes{}});
    EXPECT_EQ(h.service->next_as<msg::CaptureFailed>().text, "monitor não encontrado");
    h.script->start_error.reset();
    h.service->send(msg::CaptureStart{Bytes{}});
    h.script->feed(std::unexpected(std::string("captura encerrou")));
    EXPECT_EQ(h.service->next_as<msg::CaptureFailed>().text, "captura encerrou");
    h.service->send(msg::Shutdown{});
    EXPECT_TRUE(h.finish().has_value());
}

TEST(HelperRun, InputGoesToTheOpenSinkAndAPipeBreakReleasesIt) {
    RunningHelper h;
    h.script->input_error = "monitores: nenhum";
    h.service->send(msg::InputOpen{});
    EXPECT_EQ(h.service->next_as<msg::InputFailed>().text, "monitores: nenhum");
    h.script->input_error.reset();
    h.service->send(msg::InputOpen{});
    const agent_core::InputMsg key = agent_core::input::Key{true, "ShiftLeft"};
    h.service->send(msg::Input{key});
    h.service->send(msg::Clipboard{Bytes{1, 2, 3}});
    h.service->send(msg::FileChunk{Bytes{4}});
    h.service->send(msg::ReleaseAll{});
    ASSERT_TRUE(h.script->wait_for_call("release"));
    // Pressed again, then the service goes away without a goodbye.
    h.service->send(msg::Input{key});
    h.service->close_writer();
    EXPECT_TRUE(h.finish().has_value());
    std::lock_guard lock(h.script->mutex);
    const std::string pressed = "input " + agent_core::input_msg_serialize(key);
    EXPECT_EQ(h.script->calls,
              (std::vector<std::string>{"open input", "open input", pressed, "clipboard 3",
                                        "file 1", "release", pressed, "release"}));
    // InputOpen before any CaptureStart takes the default (empty) settings.
    EXPECT_EQ(h.script->settings.front(), Bytes{});
}

agent_core::InputMsg move_to(std::uint64_t seq) {
    return agent_core::input::Move{seq, 0.5, 0.25};
}
std::string json_of(std::uint64_t seq) {
    return agent_core::input_msg_serialize(move_to(seq));
}

// The messages a burst of input carries, one per call of the sink.
std::vector<std::vector<std::string>> input_calls(const std::vector<std::string>& calls) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls) {
        std::string_view rest = call;
        if (rest.starts_with("input "))
            rest.remove_prefix(6);
        else if (rest.starts_with("inputs "))
            rest.remove_prefix(7);
        else
            continue;
        auto& messages = out.emplace_back();
        // The JSON of a move holds no space.
        for (auto space = rest.find(' '); !rest.empty(); space = rest.find(' ')) {
            messages.emplace_back(rest.substr(0, space));
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
    }
    return out;
}

TEST(HelperRun, InputThatArrivesTogetherReachesTheSinkInBoundedBatchesInOrder) {
    RunningHelper h;
    Bytes burst = ipc::testing::frames_of({msg::InputOpen{}});
    constexpr std::uint64_t kMessages = 300;
    for (std::uint64_t seq = 0; seq < kMessages; ++seq) {
        auto frame = ipc::testing::frames_of({msg::Input{move_to(seq)}});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    h.service->send_bytes(burst);
    h.service->send(msg::Shutdown{});
    ASSERT_TRUE(h.finish().has_value());
    std::lock_guard lock(h.script->mutex);
    const auto calls = input_calls(h.script->calls);
    std::vector<std::string> delivered;
    std::vector<std::size_t> sizes;
    for (const auto& call : calls) {
        sizes.push_back(call.size());
        delivered.insert(delivered.end(), call.begin(), call.end());
    }
    std::vector<std::string> sent;
    for (std::uint64_t seq = 0; seq < kMessages; ++seq)
        sent.push_back(json_of(seq));
    EXPECT_EQ(delivered, sent);
    // As many as the bound takes, then the rest.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, kMessages - 256}));
}

struct BurstCase {
    const char* what;
    Bytes burst;  // after InputOpen, before Shutdown
    std::vector<std::string> calls;
    std::optional<IpcError> error;
};

TEST(HelperRun, AnInputRunCutByAnotherMessageKeepsTheOrderExactly) {
    // An Input frame whose JSON the reader refuses.
    Bytes bad_input{5, 0, 0, 0, msg_type::kInput, '{', '}', '}', '}'};
    Bytes ended_by_bad = ipc::testing::frames_of({msg::Input{move_to(1)}, msg::Input{move_to(2)}});
    ended_by_bad.insert(ended_by_bad.end(), bad_input.begin(), bad_input.end());
    const BurstCase cases[] = {
        {"release all and clipboard between runs",
         ipc::testing::frames_of({msg::Input{move_to(1)}, msg::Input{move_to(2)}, msg::ReleaseAll{},
                                  msg::Input{move_to(3)}, msg::Clipboard{Bytes{1, 2}},
                                  msg::Input{move_to(4)}, msg::Input{move_to(5)}}),
         {"inputs " + json_of(1) + " " + json_of(2), "release", "input " + json_of(3),
          "clipboard 2", "inputs " + json_of(4) + " " + json_of(5)},
         std::nullopt},
        {"a status between runs, then a file chunk",
         ipc::testing::frames_of({msg::Input{move_to(1)}, msg::Status{StatusWire{}},
                                  msg::Input{move_to(2)}, msg::Input{move_to(3)},
                                  msg::FileChunk{Bytes{9}}, msg::Input{move_to(4)}}),
         {"input " + json_of(1), "inputs " + json_of(2) + " " + json_of(3), "file 1",
          "input " + json_of(4)},
         std::nullopt},
        {"a bad frame after a run: the run first, then the error",
         ended_by_bad,
         {"inputs " + json_of(1) + " " + json_of(2)},
         IpcError::bad_frame("JSON inválido")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunningHelper h;
        Bytes all = ipc::testing::frames_of({msg::InputOpen{}});
        all.insert(all.end(), c.burst.begin(), c.burst.end());
        const auto goodbye = ipc::testing::frames_of({msg::Shutdown{}});
        all.insert(all.end(), goodbye.begin(), goodbye.end());
        h.service->send_bytes(all);
        auto result = h.finish();
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        std::vector<std::string> expected{"open input"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        expected.push_back("release");  // the loop's end
        std::lock_guard lock(h.script->mutex);
        EXPECT_EQ(h.script->calls, expected);
    }
}

TEST(HelperRun, AFrameNotWhollyThereDoesNotHoldTheInputBeforeIt) {
    RunningHelper h;
    Bytes first = ipc::testing::frames_of({msg::InputOpen{}, msg::Input{move_to(1)}});
    const Bytes second = ipc::testing::frames_of({msg::Input{move_to(2)}});
    // The second frame's length, type and one byte of its payload.
    first.insert(first.end(), second.begin(), second.begin() + 6);
    h.service->send_bytes(first);
    ASSERT_TRUE(h.script->wait_for_call("input " + json_of(1)));
    h.service->send_bytes(std::span(second).subspan(6));
    h.service->send(msg::Shutdown{});
    ASSERT_TRUE(h.finish().has_value());
    std::lock_guard lock(h.script->mutex);
    EXPECT_EQ(h.script->calls, (std::vector<std::string>{"open input", "input " + json_of(1),
                                                         "input " + json_of(2), "release"}));
}

TEST(HelperRun, QuestionsAreAnsweredEachWithItsIdAndEndSessionIsWritten) {
    RunningHelper h;
    ConsentWire first;
    first.name = "Ana";
    ConsentWire second = first;
    second.name = "Bia";
    h.service->send(msg::ConsentAsk{7, first});
    h.service->send(msg::ConsentAsk{8, second});
    ASSERT_TRUE(h.consent->wait_asked(2));
    h.consent->answer("Bia", Names{"view"});
    auto reply = h.service->next_as<msg::ConsentReply>();
    EXPECT_EQ(reply.id, 8u);
    EXPECT_EQ(reply.accept, (Names{"view"}));
    h.consent->answer("Ana", std::nullopt);
    reply = h.service->next_as<msg::ConsentReply>();
    EXPECT_EQ(reply.id, 7u);
    EXPECT_EQ(reply.accept, std::nullopt);

    std::function<void()> end_session;
    {
        std::lock_guard lock(h.ui->mutex);
        end_session = h.ui->end_session;
    }
    ASSERT_TRUE(end_session);
    end_session();
    (void)h.service->next_as<msg::EndSession>();
    h.service->send(msg::Shutdown{});
    EXPECT_TRUE(h.finish().has_value());
}

TEST(HelperRun, AnOpenQuestionDoesNotHoldTheLoopsEnd) {
    RunningHelper h;
    ConsentWire question;
    question.name = "Ana";
    h.service->send(msg::ConsentAsk{1, question});
    ASSERT_TRUE(h.consent->wait_asked(1));
    h.service->send(msg::Shutdown{});
    EXPECT_TRUE(h.finish().has_value());
}

}  // namespace
}  // namespace zel::hub
