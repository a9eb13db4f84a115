// The session helper's loop on a real X server (Xvfb) with this process's
// desktop, driven by the service's own bridge over a socket pair: frames of
// the display, a key frame on request, the operator's pointer, and held keys
// let go when the pipe breaks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "required_peers.hpp"
#include "service/session_helper.hpp"
#include "xvfb_desktop.hpp"
#include "zel/hub/service_bridge.hpp"
#include "zel/platform/named_pipe.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
using zel::agent_core::AccessUnit;
using zel::testsupport::XClient;
using zel::testsupport::XServer;
constexpr auto deadline = 30s;

class HelperOnX : public test::XvfbDesktopTest {
  protected:
    void SetUp() override {
        XvfbDesktopTest::SetUp();
        if (!server || HasFatalFailure())
            return;

        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service_end = zel::platform::pipe_adopt_socket(fds[0]);
        auto helper = zel::ipc::ipc_split(zel::platform::pipe_adopt_socket(fds[1]));
        helper_done = std::async(std::launch::async, [r = std::move(helper.reader),
                                                      w = std::move(helper.writer)]() mutable {
            helper_bridge_thread(std::move(r), std::move(w), local_desktop_factory(),
                                 std::make_shared<RefusingConsentUi>(),
                                 std::make_shared<LoggingHelperUi>());
        });
        auto halves = zel::ipc::ipc_split(service_end);
        reader = bridge.attach(std::move(halves.reader), std::move(halves.writer));
    }
    void TearDown() override {
        if (server) {
            zel::platform::pipe_shutdown(service_end);
            EXPECT_EQ(helper_done.wait_for(deadline), std::future_status::ready);
            reader = {};
        }
        XvfbDesktopTest::TearDown();
    }
    // The next unit, drawing while none comes (a still screen sends none).
    AccessUnit next_unit(zel::agent_core::FrameStream& frames) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            auto unit = frames.next_frame({});
            if (!unit) {
                ADD_FAILURE() << "stream ended: " << unit.error().text;
                return {};
            }
            if (*unit)
                return std::move(**unit);
            draw();
        }
        ADD_FAILURE() << "no unit within the deadline";
        return {};
    }
    std::vector<int> keys_down() {
        auto* r = xcb_query_keymap_reply(client->get(), xcb_query_keymap(client->get()), nullptr);
        EXPECT_NE(r, nullptr);
        std::vector<int> down;
        for (int i = 0; r && i < 256; ++i)
            if (r->keys[i / 8] & (1 << (i % 8)))
                down.push_back(i);
        std::free(r);
        return down;
    }
    template <class Pred>
    bool eventually(Pred done) {
        return zel::test::eventually(done, deadline, 0ms);
    }

    zel::hub::ServiceBridge bridge{zel::ipc::Bytes{}};
    zel::platform::PipeHandle service_end;
    std::future<void> helper_done;
    std::jthread reader;
};

TEST_F(HelperOnX, CaptureStartStreamsTheDisplayFromAnIdrAndAKeyframeRequestGivesOne) {
    if (!server)
        return;
    auto frames = bridge.start_capture();
    ASSERT_TRUE(frames) << frames.error();
    const AccessUnit first = next_unit(**frames);
    EXPECT_TRUE(first.keyframe);
    EXPECT_FALSE(first.data.empty());
    // Past the opening IDR, then ask for another.
    AccessUnit unit = next_unit(**frames);
    for (int i = 0; i < 50 && unit.keyframe; ++i)
        unit = next_unit(**frames);
    EXPECT_FALSE(unit.keyframe);
    (*frames)->request_keyframe();
    bool idr = false;
    for (int i = 0; i < 50 && !idr; ++i)
        idr = next_unit(**frames).keyframe;
    EXPECT_TRUE(idr);
}

TEST_F(HelperOnX, InputMovesThePointerAndAPipeBreakReleasesHeldKeys) {
    if (!server)
        return;
    auto input = bridge.open_input();
    ASSERT_TRUE(input) << input.error();
    (*input)->input(zel::agent_core::input::Move{1, 300.0 / 1919, 200.0 / 1079});
    EXPECT_TRUE(eventually([&] {
        auto* r = xcb_query_pointer_reply(
            client->get(), xcb_query_pointer(client->get(), client->root()), nullptr);
        const bool there = r && r->root_x == 300 && r->root_y == 200;
        std::free(r);
        return there;
    }));
    // Input that goes out together: one write here, one batch at the helper.
    const std::vector<zel::agent_core::InputMsg> together{
        zel::agent_core::input::Move{2, 600.0 / 1919, 100.0 / 1079},
        zel::agent_core::input::Move{3, 700.0 / 1919, 500.0 / 1079}};
    (*input)->input_batch(together);
    EXPECT_TRUE(eventually([&] {
        auto* r = xcb_query_pointer_reply(
            client->get(), xcb_query_pointer(client->get(), client->root()), nullptr);
        const bool there = r && r->root_x == 700 && r->root_y == 500;
        std::free(r);
        return there;
    }));
    ASSERT_TRUE(keys_down().empty());
    (*input)->input(zel::agent_core::input::Key{true, "ShiftLeft"});
    ASSERT_TRUE(eventually([&] { return !keys_down().empty(); }));

    zel::platform::pipe_shutdown(service_end);
    ASSERT_EQ(helper_done.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return keys_down().empty(); }));
}

}  // namespace
}  // namespace kesto::host
