// The capture thread and the local desktop ports over scripted capture
// backends and the real encoder; the service's journal over a real audit
// file. The same road against a real X server is in the x11 tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "host_fixture.hpp"
#include "log_lines.hpp"
#include "platform/capture_thread.hpp"
#include "frame_wait.hpp"
#include "platform/local_desktop.hpp"
#include "platform/service_journal.hpp"
#include "store/audit_log.hpp"
#include "zel/base/log.hpp"
#include "zel/platform/fakes/recording_input.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using zel::agent_core::AccessUnit;
using zel::capture::CaptureError;
using zel::capture::CaptureErrorKind;
using zel::capture::CapturedFrame;
namespace journal = zel::agent_core::journal;
namespace in = zel::agent_core::input;

constexpr auto deadline = 20s;

// What the scripted backend does at its next call.
enum class Step { Image, Fail, Throw, Huge };

// A backend that hands out an image only when the test allows one; between
// images the screen is still. Shared with the test, which may change the
// script while the thread runs.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int allowed = 0;  // images still to give
    std::deque<Step> steps;
    int served = 0;
    int calls = 0;

    void allow(int n) {
        std::lock_guard lock(mutex);
        allowed += n;
        changed.notify_all();
    }
    // Until the thread has come back for an image twice more: it has been
    // through the top of its loop since the call.
    bool wait_two_iterations() {
        std::unique_lock lock(mutex);
        const int target = calls + 2;
        return changed.wait_for(lock, deadline, [&] { return calls >= target; });
    }
    void then(Step s) {
        std::lock_guard lock(mutex);
        steps.push_back(s);
        changed.notify_all();
    }
};

class ScriptedCapturer final : public zel::capture::Capturer {
  public:
    explicit ScriptedCapturer(std::shared_ptr<Script> script) : script_(std::move(script)) {
        frame_.width = 64;
        frame_.height = 32;
        frame_.stride = 4 * frame_.width;
        frame_.data.assign(frame_.stride * frame_.height, 0x40);
    }
    std::string_view name() const override { return "roteiro"; }
    std::expected<bool, CaptureError> next_frame(std::uint32_t wait_ms) override {
        std::unique_lock lock(script_->mutex);
        ++script_->calls;
        script_->changed.notify_all();
        const auto wait = std::chrono::milliseconds(std::min<std::uint32_t>(wait_ms, 5));
        if (!script_->changed.wait_for(lock, wait, [&] {
                return script_->allowed > 0 || !script_->steps.empty();
            }))
            return false;
        Step step = Step::Image;
        if (!script_->steps.empty()) {
            step = script_->steps.front();
            script_->steps.pop_front();
        } else {
            --script_->allowed;
        }
        switch (step) {
            case Step::Fail:
                return std::unexpected(CaptureError::windows("dispositivo perdido"));
            case Step::Throw:
                throw std::runtime_error("falha inesperada");
            case Step::Huge:
                frame_.width = 4000;
                frame_.height = 16;
                frame_.stride = 4 * frame_.width;
                frame_.data.assign(frame_.stride * frame_.height, 0);
                return true;
            case Step::Image:
                break;
        }
        // A small change: a P picture unless an IDR is asked for.
        const auto n = static_cast<std::size_t>(script_->served++);
        frame_.data[(n * 4) % frame_.data.size()] ^= 0xFF;
        return true;
    }
    const CapturedFrame* frame() const override { return &frame_; }

  private:
    std::shared_ptr<Script> script_;
    CapturedFrame frame_;
};

// Scripted capture, the real encoder, a clock that the test may step.
struct Road {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::optional<CaptureError> capturer_error;
    std::optional<std::string> encoder_error;
    bool capturer_throws = false;
    std::shared_ptr<std::deque<std::chrono::nanoseconds>> times =
        std::make_shared<std::deque<std::chrono::nanoseconds>>();

    // Offers as the thread saw them.
    std::mutex offers_mutex;
    std::condition_variable offers_changed;
    std::vector<OfferedUnit> offers;

    CaptureSources sources() {
        CaptureSources s = CaptureSources::system();
        s.capturer = [this](std::uint64_t) -> std::expected<zel::capture::AutoCapturer, CaptureError> {
            if (capturer_throws)
                throw std::runtime_error("sem memória");
            if (capturer_error)
                return std::unexpected(*capturer_error);
            auto script_copy = script;
            return zel::capture::AutoCapturer::create(
                [script_copy]() -> std::expected<std::unique_ptr<zel::capture::Capturer>, CaptureError> {
                    return std::make_unique<ScriptedCapturer>(script_copy);
                },
                [] { return std::unexpected(CaptureError::platform_unsupported()); },
                [] { return std::chrono::steady_clock::now(); });
        };
        if (encoder_error) {
            s.encoder = [text = *encoder_error](std::uint32_t, float)
                -> std::expected<zel::encode::H264Encoder, zel::encode::EncodeError> {
                return std::unexpected(zel::encode::EncodeError{text});
            };
        }
        s.clock = [times = times] {
            // The start instant first, then one reading per unit; a script
            // that has run out reads the real clock.
            if (times->empty())
                return std::chrono::steady_clock::now();
            const auto t = std::chrono::steady_clock::time_point{} + times->front();
            times->pop_front();
            return t;
        };
        s.on_offer = [this](const OfferedUnit& o) {
            std::lock_guard lock(offers_mutex);
            offers.push_back(o);
            offers_changed.notify_all();
        };
        return s;
    }

    LocalDesktop desktop(std::uint64_t monitor = 0) { return LocalDesktop(monitor, 1'000'000, 30.0f, sources()); }

    // Waits until `pred(offers)` holds.
    template <class Pred>
    bool wait_offers(Pred pred) {
        std::unique_lock lock(offers_mutex);
        return offers_changed.wait_for(lock, deadline, [&] { return pred(offers); });
    }
};

// The next unit, waiting through idle periods.
AccessUnit next_unit(zel::agent_core::FrameStream& stream) {
    return testing::next_unit(stream, deadline);
}

TEST(CaptureWait, IsAThousandOverTheFrameRateInSinglePrecision) {
    const struct {
        float max_fps;
        std::uint32_t wait;
    } cases[] = {
        {30.0f, 33},
        {0.5f, 1000},
        {0.0f, 1000},
        {-4.0f, 1000},
        {2000.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 1000},
        {std::numeric_limits<float>::infinity(), 0},
        {60.0f, 16},
        {1.0f, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture_wait_ms(c.max_fps), c.wait) << c.max_fps;
}

TEST(LocalDesktopStart, FailuresComeBackAsTheThreadsText) {
    {
        Road road;
        road.capturer_error = CaptureError::windows("monitor 5 não encontrado");
        auto s = road.desktop(5).start_capture();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, "captura: erro do Windows: monitor 5 não encontrado");
    }
    {
        Road road;
        road.encoder_error = "OpenH264 WelsCreateSVCEncoder falhou (código 1)";
        auto s = road.desktop().start_capture();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text,
                  "erro de codificação: OpenH264 WelsCreateSVCEncoder falhou (código 1)");
    }
    {
        // An exception before the report is an ordinary end, not a crash,
        // and the thread says what it was.
        zel::test::LogLines log;
        Road road;
        road.capturer_throws = true;
        auto s = road.desktop().start_capture();
        const auto lines = log.lines();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, "captura encerrou");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(
            lines[0].ends_with(" ERROR thread de captura terminou com exceção: sem memória\n"))
            << lines[0];
    }
}

TEST(LocalFrameStream, FirstUnitIsIdrAndAKeyframeRequestMakesTheNextOneIdr) {
    Road road;
    // t0, then the readings of the first three units.
    *road.times = {0ns, 1500us, 1s, 2s};
    auto stream = road.desktop().start_capture();
    ASSERT_TRUE(stream) << stream.error().text;

    road.script->allow(1);
    AccessUnit first = next_unit(**stream);
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.pts_90khz, 135u);
    ASSERT_GE(first.data.size(), 4u);
    EXPECT_EQ(first.data[0], 0);  // Annex B: a start code first
    EXPECT_EQ(first.data[1], 0);

    road.script->allow(1);
    AccessUnit second = next_unit(**stream);
    EXPECT_FALSE(second.keyframe);
    EXPECT_EQ(second.pts_90khz, 90000u);

    (*stream)->request_keyframe();
    (*stream)->request_keyframe();  // one request
    ASSERT_TRUE(road.script->wait_two_iterations());
    road.script->allow(2);
    EXPECT_TRUE(next_unit(**stream).keyframe);
    EXPECT_FALSE(next_unit(**stream).keyframe);
}

TEST(LocalFrameStream, AnIdleCaptureGivesNothingWithoutAnError) {
    Road road;
    auto stream = road.desktop().start_capture();
    ASSERT_TRUE(stream) << stream.error().text;
    for (int i = 0; i < 2; ++i) {
        auto r = (*stream)->next_frame({});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_FALSE(*r);
    }
}

TEST(LocalFrameStream, AFullQueueDropsAndTheNextQueuedUnitIsIdr) {
    Road road;
    auto stream = road.desktop().start_capture();
    ASSERT_TRUE(stream) << stream.error().text;

    // Nobody reads: two units fit, the third is dropped.
    road.script->allow(3);
    ASSERT_TRUE(road.wait_offers([](const auto& o) { return o.size() == 3; }));
    {
        std::lock_guard lock(road.offers_mutex);
        EXPECT_EQ(road.offers[0].offer, FrameQueue::Offer::Accepted);
        EXPECT_EQ(road.offers[1].offer, FrameQueue::Offer::Accepted);
        EXPECT_EQ(road.offers[2].offer, FrameQueue::Offer::Full);
        EXPECT_FALSE(road.offers[2].keyframe);
    }
    EXPECT_TRUE(next_unit(**stream).keyframe);
    EXPECT_FALSE(next_unit(**stream).keyframe);

    // The pictures after the dropped one would refer to it.
    road.script->allow(2);
    EXPECT_TRUE(next_unit(**stream).keyframe);
    EXPECT_FALSE(next_unit(**stream).keyframe);
}

TEST(LocalFrameStream, QueuedUnitsOutliveTheCaptureThenItReportsTheEnd) {
    const struct {
        const char* name;
        Step end;
    } cases[] = {
        {"capture error", Step::Fail},
        {"encoder error", Step::Huge},
        {"exception", Step::Throw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        auto stream = road.desktop().start_capture();
        ASSERT_TRUE(stream) << stream.error().text;
        road.script->allow(2);
        ASSERT_TRUE(road.wait_offers([](const auto& o) { return o.size() == 2; }));
        road.script->then(c.end);
        EXPECT_TRUE(next_unit(**stream).keyframe);
        EXPECT_FALSE(next_unit(**stream).keyframe);
        for (int i = 0; i < 2; ++i) {
            auto r = (*stream)->next_frame({});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "captura encerrou");
        }
    }
}

TEST(CaptureThread, NoticesAGoneConsumerOnAStillScreen) {
    Road road;
    auto [start_tx, start_rx] = StartQueue::make(1);
    auto [frames_tx, frames_rx] = FrameQueue::make(capture_queue_slots);
    std::promise<void> ended;
    auto done = ended.get_future();
    std::jthread thread([&, args = CaptureArgs{std::move(start_tx), std::move(frames_tx),
                                               std::make_shared<std::atomic<bool>>(true), 0,
                                               1'000'000, 30.0f, road.sources()}](
                            std::stop_token) mutable {
        // No stop is ever requested: only the receiver's end can end it.
        capture_thread_main(std::move(args), {});
        ended.set_value();
    });
    ASSERT_TRUE(start_rx.receive().value());
    ASSERT_TRUE(road.script->wait_two_iterations());  // watching the still screen
    frames_rx.close();
    EXPECT_EQ(done.wait_for(deadline), std::future_status::ready);
    std::lock_guard lock(road.offers_mutex);
    EXPECT_TRUE(road.offers.empty());
}

TEST(CaptureThread, LogsEverySwitchOfTheCapturePath) {
    zel::test::LogLines log;
    Road road;
    CaptureSources sources = road.sources();
    auto script = road.script;
    sources.capturer = [script](std::uint64_t) {
        return zel::capture::AutoCapturer::create(
            [] {
                return std::expected<std::unique_ptr<zel::capture::Capturer>, CaptureError>(
                    std::unexpected(CaptureError::capture(CaptureErrorKind::AccessLost, "perdido")));
            },
            [script]() -> std::expected<std::unique_ptr<zel::capture::Capturer>, CaptureError> {
                return std::make_unique<ScriptedCapturer>(script);
            },
            [] { return std::chrono::steady_clock::now(); });
    };
    {
        LocalDesktop desktop(0, 1'000'000, 30.0f, sources);
        auto stream = desktop.start_capture();
        ASSERT_TRUE(stream) << stream.error().text;
        road.script->allow(1);
        next_unit(**stream);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "  INFO caminho de captura captura=\"roteiro\" troca=ToFallback { kind: AccessLost, "
        "reason: \"captura (AccessLost): perdido\" }\n"))
        << lines[0];
}

// --- input -------------------------------------------------------------------

struct InputRoad {
    zel::platform::fakes::RecordingInput* input = nullptr;
    std::expected<std::vector<zel::capture::MonitorInfo>, CaptureError> monitors =
        std::vector<zel::capture::MonitorInfo>{
            {"GDI", "A", 0, 0, 0, 1920, 1080, 0},
            {"GDI", "B", 1, 1920, -200, 1280, 0, 0},
        };

    LocalDesktop desktop(std::uint64_t monitor) {
        InputSources s;
        s.monitors = [this] { return monitors; };
        s.open = [this]() -> std::expected<std::unique_ptr<zel::platform::InputApi>,
                                           zel::platform::InputOpenError> {
            auto api = std::make_unique<zel::platform::fakes::RecordingInput>();
            input = api.get();
            return api;
        };
        return LocalDesktop(monitor, 1, 30.0f, CaptureSources::system(), std::move(s));
    }
};

TEST(LocalDesktopInput, OpensOnTheSelectedMonitorOrSaysWhyNot) {
    InputRoad road;
    auto sink = road.desktop(1).open_input();
    ASSERT_TRUE(sink) << sink.error().text;
    auto* send = dynamic_cast<SendInputSink*>(sink->get());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->held().target, (TargetRect{1920, -200, 1280, 1}));

    EXPECT_EQ(road.desktop(2).open_input().error().text, "monitor não encontrado");
    road.monitors = std::unexpected(CaptureError::windows("sem tela"));
    EXPECT_EQ(road.desktop(0).open_input().error().text, "monitores: erro do Windows: sem tela");
}

TEST(SendInputSink, InjectsInputReleasesWhatItHoldsAndOnlyLogsBulkData) {
    InputRoad road;
    auto sink = road.desktop(0).open_input();
    ASSERT_TRUE(sink) << sink.error().text;
    (*sink)->input(in::Key{true, "KeyA"});
    (*sink)->input(in::Button{true, zel::agent_core::Button::Right});
    ASSERT_EQ(road.input->batches.size(), 2u);
    (*sink)->release_all();
    ASSERT_EQ(road.input->batches.size(), 3u);
    EXPECT_EQ(road.input->batches[2].size(), 2u);  // the key and the button
    (*sink)->release_all();                         // nothing held: no call
    EXPECT_EQ(road.input->batches.size(), 3u);

    zel::test::LogLines capture;
    const std::vector<std::uint8_t> ten(10, 7);
    (*sink)->clipboard(ten);
    (*sink)->file(std::vector<std::uint8_t>(3));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("  INFO clipboard recebido (aplicação PENDENTE, M05) bytes=10\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  INFO arquivo recebido (aplicação PENDENTE, M05) bytes=3\n"))
        << lines[1];
    EXPECT_EQ(road.input->batches.size(), 3u);
}

// --- journal -----------------------------------------------------------------

class ServiceJournal : public testing::TempDirTest {};

TEST_F(ServiceJournal, KeepsTheRunningSessionInTheLiveStatusAndJournalsEveryEvent) {
    constexpr std::string_view sid = "AAECAwQFBgcICQoLDA0ODw";
    constexpr std::string_view other = "EBESExQVFhcYGRobHB0eHw";
    auto audit = open_audit_log(root_, [] { return std::uint64_t{9}; });
    ASSERT_TRUE(audit) << audit.error();
    auto live = std::make_shared<LiveStatus>();
    std::vector<LiveSnapshot> seen;
    live->set_listener([&](const LiveSnapshot& s) { seen.push_back(s); });
    seen.clear();

    const zel::test::LogLines quiet;  // the journal's lines, kept off the output
    ServiceJournalSink sink(*audit, live);
    sink.record(journal::SessionActive{"not-an-id", {"view"}});
    EXPECT_TRUE(seen.empty());
    sink.record(journal::SessionActive{std::string(sid), {"view", "mouse"}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].permissions, (std::vector<std::string>{"view", "mouse"}));
    sink.record(journal::SessionEnded{std::string(other)});
    sink.record(journal::KeyListUpdated{});
    EXPECT_EQ(seen.size(), 1u);
    sink.record(journal::SessionEnded{std::string(sid)});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].permissions, std::nullopt);

    const std::string text = read(root_ / "audit.log");
    std::size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    EXPECT_EQ(lines, 5u) << text;
    EXPECT_NE(text.find("SessionActive { session_id: \\\"not-an-id\\\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kesto::host
