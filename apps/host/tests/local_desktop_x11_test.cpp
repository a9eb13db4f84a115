// The local desktop on a real X server that the tests start (Xvfb): the
// capture thread over the real backends and encoder, and the input sink
// over XTEST.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "frame_wait.hpp"
#include "platform/local_desktop.hpp"
#include "xvfb_desktop.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using zel::agent_core::AccessUnit;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
// Upper bound for each single wait, not for a whole test. The waits end as soon as their condition
// holds, so the full 20 s pass only when something expected does not come.
constexpr auto deadline = 20s;

// The offer callback runs on the capture thread while the test body reads the same list, so
// `mutex` guards `offers`. The callback holds `this`: a desktop made here must end before the
// fixture does, as a local of the test body does.
class XDesktop : public test::XvfbDesktopTest {
  protected:
    // A desktop whose capture thread reports every offer.
    LocalDesktop desktop(std::uint64_t monitor = 0) {
        CaptureSources s = CaptureSources::system();
        s.on_offer = [this](const OfferedUnit& o) {
            std::lock_guard lock(mutex);
            offers.push_back(o);
            changed.notify_all();
        };
        return LocalDesktop(monitor, 2'000'000, 30.0f, std::move(s));
    }
    template <class Pred>
    bool wait_offers(Pred pred) {
        // Returns the predicate's last value, so false means the deadline passed without it
        // holding. The predicate runs with `mutex` held and must not call offer_count(), which
        // locks it again.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return pred(offers); });
    }
    std::size_t offer_count() {
        std::lock_guard lock(mutex);
        return offers.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OfferedUnit> offers;
};

AccessUnit next_unit(zel::agent_core::FrameStream& stream) {
    return testing::next_unit(stream, deadline);
}

// Takes units until the screen has been still for one whole wait.
void drain(zel::agent_core::FrameStream& stream) {
    for (;;) {
        // An error fails the check, while an empty result is the still screen that ends the loop.
        // The assertion leaves only this helper; the calling test goes on.
        auto r = stream.next_frame({});
        ASSERT_TRUE(r) << r.error().text;
        if (!*r)
            return;
    }
}

TEST_F(XDesktop, AMonitorBeyondTheListFailsBothCaptureAndInput) {
    if (!server)
        return;
    LocalDesktop d = desktop(3);
    auto stream = d.start_capture();
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().text.starts_with("captura: ")) << stream.error().text;
    EXPECT_NE(stream.error().text.find("monitor 3 não encontrado"), std::string::npos)
        << stream.error().text;
    // The start fails before any picture is encoded, so not even a refused offer may have been
    // reported.
    EXPECT_EQ(offer_count(), 0u);
    auto sink = d.open_input();
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().text, "monitor não encontrado");
}

TEST_F(XDesktop, StreamsTheScreenFromAnIdrAndHonoursAKeyframeRequest) {
    if (!server)
        return;
    LocalDesktop d = desktop();
    auto stream = d.start_capture();
    ASSERT_TRUE(stream) << stream.error().text;
    const AccessUnit first = next_unit(**stream);
    EXPECT_TRUE(first.keyframe);
    ASSERT_FALSE(first.data.empty());
    // Empties the queue so that the next unit taken comes from the drawing below and not from an
    // earlier picture.
    drain(**stream);

    draw();
    const AccessUnit change = next_unit(**stream);
    EXPECT_FALSE(change.keyframe);
    EXPECT_GT(change.pts_90khz, first.pts_90khz);
    drain(**stream);

    (*stream)->request_keyframe();
    // The request comes before the drawing, so the unit that this change causes has to be the
    // keyframe. The change is needed because a still screen brings no new unit.
    draw();
    EXPECT_TRUE(next_unit(**stream).keyframe);
}

TEST_F(XDesktop, AtMostTwoUnitsWaitAndTheFirstOneAfterADropIsIdr) {
    if (!server)
        return;
    LocalDesktop d = desktop();
    auto stream = d.start_capture();
    ASSERT_TRUE(stream) << stream.error().text;
    // Nobody reads while the screen changes until a unit finds the queue full.
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto dropped = [](const std::vector<OfferedUnit>& o) {
        return std::any_of(o.begin(), o.end(),
                           [](const OfferedUnit& u) { return u.offer == FrameQueue::Offer::Full; });
    };
    for (std::size_t seen = 0; std::chrono::steady_clock::now() < until;) {
        draw();
        // Taken after the drawing and released at the end of each round, so the capture thread can
        // report its offers in between.
        std::unique_lock lock(mutex);
        if (dropped(offers))
            break;
        // One new offer per change at most; a change may also merge with
        // the next one.
        changed.wait_for(lock, 100ms, [&] { return offers.size() > seen; });
        // Read under the lock, so the next round waits for an offer beyond those already counted.
        // When a change brings none, the 100 ms run out and the loop draws again.
        seen = offers.size();
    }
    ASSERT_TRUE(wait_offers(dropped));
    {
        std::lock_guard lock(mutex);
        std::size_t accepted = 0;
        for (const auto& o : offers)
            accepted += o.offer == FrameQueue::Offer::Accepted;
        // Nothing has been read yet, so exactly the two places of the queue were filled, however
        // many offers followed.
        EXPECT_EQ(accepted, 2u);
    }
    EXPECT_TRUE(next_unit(**stream).keyframe);
    EXPECT_FALSE(next_unit(**stream).keyframe);
    // Whatever comes next follows the dropped picture.
    draw();
    // A dependent unit would build on the dropped picture, which the reader never received, so the
    // stream has to restart from an IDR.
    EXPECT_TRUE(next_unit(**stream).keyframe);
}

TEST_F(XDesktop, ReleasingTheStreamOnAStillScreenEndsTheThread) {
    if (!server)
        return;
    LocalDesktop d = desktop();
    auto stream = d.start_capture();
    ASSERT_TRUE(stream) << stream.error().text;
    next_unit(**stream);
    drain(**stream);
    // The stream joins its thread: the release returns only once it ended.
    auto released = std::async(std::launch::async, [s = std::move(*stream)]() mutable { s.reset(); });
    EXPECT_EQ(released.wait_for(deadline), std::future_status::ready);
}

TEST_F(XDesktop, TheInputSinkMovesThePointerOnTheCapturedMonitor) {
    if (!server)
        return;
    LocalDesktop d = desktop();
    auto sink = d.open_input();
    ASSERT_TRUE(sink) << sink.error().text;
    (*sink)->input(zel::agent_core::input::Move{1, 300.0 / 1919, 200.0 / 1079});
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::int16_t x = -1, y = -1;
    while (std::chrono::steady_clock::now() < until) {
        // The pointer is moved and queried over different connections, so the first answers may
        // still show the old place; hence the loop. The caller owns the reply and frees it.
        auto* r = xcb_query_pointer_reply(
            client->get(), xcb_query_pointer(client->get(), client->root()), nullptr);
        ASSERT_NE(r, nullptr);
        x = r->root_x;
        y = r->root_y;
        std::free(r);
        if (x == 300 && y == 200)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
}

}  // namespace
}  // namespace kesto::host
