/*
 * Checks how AutoCapturer switches between backends, without a real screen or real time. Harness
 * supplies both factories and a clock that moves when a test sets it, and each backend it builds
 * replays a script of next_frame answers. Tests fill the primaries and fallbacks queues, create
 * the capturer, then step through frames and look at the frame width, the reported switches and
 * the times at which the factories were called.
 */
#include "zel/capture/auto_capturer.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace zel::capture {
namespace {

using namespace std::chrono_literals;
using Instant = AutoCapturer::Instant;

// A backend whose next_frame answers come from a script (an empty script
// answers "nothing new").
struct ScriptedBackend final : Capturer {
    std::string backend_name;
    std::deque<std::expected<bool, CaptureError>> answers;
    CapturedFrame image;
    std::string_view name() const override { return backend_name; }
    // The wait is ignored, so scripted time passes just when a test changes Harness::now.
    std::expected<bool, CaptureError> next_frame(std::uint32_t) override {
        if (answers.empty())
            return false;
        auto a = std::move(answers.front());
        answers.pop_front();
        return a;
    }
    const CapturedFrame* frame() const override { return &image; }
};

// This code maps to the AccessLost kind, which the first test confirms through the reported
// switch.
CaptureError lost() {
    return capture_error_from_hresult({0x887A0026, "perdido"});
}

// Factories that hand out scripted backends or scripted creation errors, and
// a clock the test moves.
struct Harness {
    // The factories and clock capture `this`, so a Harness has to outlive the capturer it creates
    // and stay at the same address.
    Instant now{};
    // One entry is used per factory call. An error entry makes creation fail; a vector entry
    // creates a backend with that script of answers, and an empty vector gives one that keeps
    // saying "nothing new".
    std::deque<std::expected<std::vector<std::expected<bool, CaptureError>>, CaptureError>>
        primaries, fallbacks;
    // Filled on each factory call, including those that fail, so the retry times can be read from
    // it.
    std::vector<Instant> primary_calls;
    std::vector<Instant> fallback_calls;

    AutoCapturer::Factory factory(const char* name, bool primary) {
        return [this, name, primary]() -> std::expected<std::unique_ptr<Capturer>, CaptureError> {
            (primary ? primary_calls : fallback_calls).push_back(now);
            auto& queue = primary ? primaries : fallbacks;
            // A call with no entry left fails, so a test can leave a queue empty to model a
            // backend that can't be created.
            if (queue.empty())
                return std::unexpected(CaptureError::windows(fmt_name(name)));
            auto next = std::move(queue.front());
            queue.pop_front();
            if (!next)
                return std::unexpected(next.error());
            auto b = std::make_unique<ScriptedBackend>();
            b->backend_name = name;
            // The width marks which backend a frame came from: 1 for the primary, 2 for the
            // fallback.
            b->image.width = primary ? 1 : 2;
            for (auto& a : *next)
                b->answers.push_back(std::move(a));
            return std::unique_ptr<Capturer>(std::move(b));
        };
    }
    static std::string fmt_name(const char* name) { return std::string(name) + " indisponível"; }
    std::expected<AutoCapturer, CaptureError> create() {
        return AutoCapturer::create(factory("dxgi", true), factory("gdi", false),
                                    [this] { return now; });
    }
};

TEST(AutoCapturer, PrimaryFailingAtCreationServesTheFallbackAndReportsTheSwitch) {
    Harness h;
    h.primaries.push_back(std::unexpected(lost()));
    h.fallbacks.push_back(std::vector<std::expected<bool, CaptureError>>{true});
    auto cap = h.create();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->name(), "gdi");
    auto f = cap->next_frame(33);
    // The first test is for success, the second for a non-null frame, since "nothing new" is a
    // success as well.
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->width, 2u);
    const auto switches = cap->take_switches();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].variant, CaptureSwitch::Variant::ToFallback);
    EXPECT_EQ(switches[0].kind, CaptureErrorKind::AccessLost);
    EXPECT_EQ(debug_text(switches[0]),
              "ToFallback { kind: AccessLost, reason: \"captura (AccessLost): perdido "
              "(HRESULT(0x887A0026))\" }");
    // Taking the switches empties the list, so a switch is reported once.
    EXPECT_TRUE(cap->take_switches().empty());
    EXPECT_EQ(debug_text(CaptureSwitch::to_primary()), "ToPrimary");
}

TEST(AutoCapturer, RetryGapsDoubleUpToSixtySecondsAndRestartAfterAReturn) {
    Harness h;
    h.primaries.push_back(std::unexpected(lost()));
    h.fallbacks.push_back(std::vector<std::expected<bool, CaptureError>>{});
    auto cap = h.create();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->take_switches().size(), 1u);
    // Drops the call made during creation, leaving just the retries.
    h.primary_calls.clear();
    // Every second for 200 s, the primary failing each time.
    for (int s = 0; s <= 200; ++s) {
        h.now = Instant{} + std::chrono::seconds(s);
        // The fallback's empty script yields a null frame, which still passes because there is no
        // error.
        ASSERT_TRUE(cap->next_frame(33));
    }
    std::vector<long> at;
    for (auto t : h.primary_calls)
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - Instant{}).count());
    // Creation at 0 sets the first retry to 5. Each failure then doubles the gap: 5 + 10 = 15, 15
    // + 20 = 35, 35 + 40 = 75, and from there 60 instead of 80, giving 135 and 195.
    EXPECT_EQ(at, (std::vector<long>{5, 15, 35, 75, 135, 195}));  // gaps 10, 20, 40, 60, 60

    // Back on the primary at the next retry, then it fails during a frame.
    h.primaries.push_back(std::vector<std::expected<bool, CaptureError>>{std::unexpected(lost())});
    h.fallbacks.push_back(std::vector<std::expected<bool, CaptureError>>{});
    h.now = Instant{} + 255s;
    ASSERT_TRUE(cap->next_frame(33));  // returned, failed, switched back: all in one call
    auto switches = cap->take_switches();
    // Both switches wait in the order they happened, though the caller saw a single call.
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].variant, CaptureSwitch::Variant::ToPrimary);
    EXPECT_EQ(switches[1].variant, CaptureSwitch::Variant::ToFallback);
    h.primary_calls.clear();
    for (int s = 256; s <= 290; ++s) {
        h.now = Instant{} + std::chrono::seconds(s);
        ASSERT_TRUE(cap->next_frame(33));
    }
    at.clear();
    for (auto t : h.primary_calls)
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - Instant{}).count());
    // The switch back at 255 sets a retry for 260. That one fails and the gap becomes 10, then 20,
    // which leads to 270 and 290.
    EXPECT_EQ(at, (std::vector<long>{260, 270, 290}));  // the gap starts at 5 s again
}

TEST(AutoCapturer, PrimaryFailureDuringAFrameSwitchesAndServesTheFallbackAtOnce) {
    Harness h;
    // The primary delivers one frame and is lost on the second call.
    h.primaries.push_back(
        std::vector<std::expected<bool, CaptureError>>{true, std::unexpected(lost())});
    h.fallbacks.push_back(std::vector<std::expected<bool, CaptureError>>{true});
    auto cap = h.create();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->name(), "dxgi");
    auto f = cap->next_frame(33);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->width, 1u);
    f = cap->next_frame(33);
    // The call in which the primary fails already returns the fallback's frame, so the caller sees
    // no error and no gap.
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->width, 2u);
    EXPECT_EQ(cap->name(), "gdi");
    EXPECT_EQ(cap->take_switches().size(), 1u);
    // Before the retry time the primary factory is not touched.
    const auto calls = h.primary_calls.size();
    // The switch at time 0 set the retry for 5 s, so 4 s is still too early.
    h.now += 4s;
    EXPECT_TRUE(cap->next_frame(33));
    EXPECT_EQ(h.primary_calls.size(), calls);
}

TEST(AutoCapturer, FallbackErrorsAreFilteredByKind) {
    struct Case {
        CaptureError error;
        bool absorbed;
    };
    // Access and availability problems are absorbed as a null frame. Unsupported, Other and the
    // two variants without a capture kind must come through.
    const Case cases[] = {
        {CaptureError::capture(CaptureErrorKind::NotCurrentlyAvailable, "GetDC da tela falhou"),
         true},
        {CaptureError::capture(CaptureErrorKind::AccessLost, "x"), true},
        {CaptureError::capture(CaptureErrorKind::AccessDenied, "x"), true},
        {CaptureError::capture(CaptureErrorKind::Unsupported, "x"), false},
        {CaptureError::capture(CaptureErrorKind::Other, "x"), false},
        {CaptureError::windows("DIB sem memória"), false},
        {CaptureError::platform_unsupported(), false},
    };
    for (const auto& c : cases) {
        Harness h;
        // The primary fails at creation, so the scripted error meets the fallback path directly.
        // The clock stays still, so no retry interferes.
        h.primaries.push_back(std::unexpected(lost()));
        h.fallbacks.push_back(
            std::vector<std::expected<bool, CaptureError>>{std::unexpected(c.error)});
        auto cap = h.create();
        ASSERT_TRUE(cap);
        auto f = cap->next_frame(33);
        if (c.absorbed) {
            ASSERT_TRUE(f) << to_text(c.error);
            EXPECT_EQ(*f, nullptr);
        } else {
            ASSERT_FALSE(f) << to_text(c.error);
            // A passed-on error must arrive unchanged, not wrapped in another text.
            EXPECT_EQ(f.error(), c.error);
        }
    }
}

TEST(AutoCapturer, BothBackendsFailing) {
    Harness h;
    // Both queues are empty, so each factory fails with its own name in the message, and the
    // joined text must show the primary's cause before the fallback's.
    auto cap = h.create();
    ASSERT_FALSE(cap);
    EXPECT_EQ(
        to_text(cap.error()),
        "erro do Windows: captura indisponível: principal: erro do Windows: dxgi indisponível; "
        "recuo: erro do Windows: gdi indisponível");

    // Lost during a frame without a fallback: the primary stays, and the next
    // call starts on it again.
    h.primaries.push_back(
        std::vector<std::expected<bool, CaptureError>>{std::unexpected(lost()), true});
    // The fallback queue is still empty, so the loss in the first frame finds no replacement.
    auto live = h.create();
    ASSERT_TRUE(live);
    auto f = live->next_frame(33);
    ASSERT_FALSE(f);
    EXPECT_EQ(to_text(f.error()),
              "erro do Windows: captura perdida: principal: captura (AccessLost): perdido "
              "(HRESULT(0x887A0026)); "
              "recuo: erro do Windows: gdi indisponível");
    // A failed switch leaves the primary in place, and its script goes on with the next answer, a
    // new frame.
    EXPECT_EQ(live->name(), "dxgi");
    f = live->next_frame(33);
    ASSERT_TRUE(f && *f);
}

}  // namespace
}  // namespace zel::capture
