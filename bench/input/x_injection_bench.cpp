// One batch of operator input injected through the platform layer into an
// Xvfb, beside the floor: the same XTEST requests written unchecked with one
// sync at the end, which is the least a batch that reports refusals costs.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "x_server.hpp"
#include "zel/platform/input.hpp"

namespace {

namespace pf = zel::platform;
using zel::testsupport::XServer;

constexpr std::uint16_t W = 1920;
constexpr std::uint16_t H = 1080;

// What a burst of operator messages becomes: absolute moves, a click and a
// key press and release (scan code of KeyA), 64 records.
std::vector<pf::InputRecord> batch() {
    std::vector<pf::InputRecord> out;
    for (int i = 0; i < 60; ++i) {
        out.push_back({.type = pf::input_type::mouse,
                       .dx = (i * 997) % 65536,
                       .dy = (i * 463) % 65536,
                       .flags = pf::mouse_flag::move | pf::mouse_flag::virtual_desk |
                                pf::mouse_flag::absolute});
    }
    out.push_back({.type = pf::input_type::mouse, .flags = pf::mouse_flag::left_down});
    out.push_back({.type = pf::input_type::mouse, .flags = pf::mouse_flag::left_up});
    out.push_back({.type = pf::input_type::keyboard, .flags = pf::key_flag::scan_code, .scan = 0x1E});
    out.push_back({.type = pf::input_type::keyboard,
                   .flags = pf::key_flag::scan_code | pf::key_flag::key_up,
                   .scan = 0x1E});
    return out;
}

void BM_LayerBatch(benchmark::State& state) {
    auto input = pf::open_system_input();
    if (!input) {
        state.SkipWithError(pf::to_text(input.error()).c_str());
        return;
    }
    const auto records = batch();
    for (auto _ : state) {
        // As the injection builds a batch: the desktop read for its moves.
        benchmark::DoNotOptimize((*input)->virtual_screen());
        if ((*input)->send_input(records) != records.size())
            state.SkipWithError("records refused");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_LayerBatch)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_UncheckedWithOneSync(benchmark::State& state) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto records = batch();
    for (auto _ : state) {
        for (const auto& r : records) {
            if (r.type == pf::input_type::keyboard) {
                const std::uint8_t up = (r.flags & pf::key_flag::key_up) ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
                xcb_test_fake_input(c, up, 38, XCB_CURRENT_TIME, root, 0, 0, XCB_NONE);
            } else if (r.flags & pf::mouse_flag::move) {
                xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                                    static_cast<std::int16_t>(r.dx * (W - 1) / 65535),
                                    static_cast<std::int16_t>(r.dy * (H - 1) / 65535), XCB_NONE);
            } else {
                const std::uint8_t t =
                    (r.flags & pf::mouse_flag::left_down) ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
                xcb_test_fake_input(c, t, 1, XCB_CURRENT_TIME, root, 0, 0, XCB_NONE);
            }
        }
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (xcb_generic_event_t* e = xcb_poll_for_event(c))
            std::free(e);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
    xcb_disconnect(c);
}
BENCHMARK(BM_UncheckedWithOneSync)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);


}  // namespace

int main(int argc, char** argv) {
    auto server = zel::bench::start_display<XServer>("bench-input-x", W, H);
    if (!server)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
