// The duplication's full copy and partial update and the screen grab at
// 1920x1080, against a memcpy of one 1920x1080x4 frame (the floor), all on
// an Xvfb started for the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "x_server.hpp"
#include "zel/capture/gdi_capturer.hpp"
#include "zel/capture/regions.hpp"
#include "zel/platform/display_apis.hpp"

namespace {

using namespace zel;
constexpr std::uint32_t W = 1920, H = 1080;

// The duplication's pieces for the one monitor, with its first frame held.
struct Duplication {
    std::unique_ptr<platform::DxgiFactory> factory;
    std::shared_ptr<platform::DxgiAdapter> adapter;
    std::shared_ptr<platform::DxgiOutput> output;
    std::unique_ptr<platform::D3dDevice> device;
    std::unique_ptr<platform::OutputDuplication> duplication;
    std::shared_ptr<platform::DesktopTexture> texture;
    std::unique_ptr<platform::StagingTexture> staging;
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(std::size_t{4} * W * H);

    static Duplication& get() {
        static Duplication d = [] {
            Duplication d;
            d.factory = std::move(*platform::system_display_apis().create_dxgi_factory());
            d.adapter = *d.factory->enum_adapters(0);
            d.output = *d.adapter->enum_outputs(0);
            d.device = std::move(*d.adapter->create_device());
            d.duplication = std::move(*d.output->duplicate_output(*d.device));
            d.texture = d.duplication->acquire_next_frame(1000)->resource;
            d.staging = std::move(*d.device->create_staging_texture(W, H));
            return d;
        }();
        return d;
    }
    // What the capturer does for each rectangle, then the copy to the frame.
    void copy(const capture::Rect& r, bool full) {
        if (full) {
            device->copy_resource(*staging, *texture);
        } else {
            device->copy_subresource_region(
                *staging, *texture,
                {static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                 static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)});
        }
        auto m = staging->map();
        if (!m)
            std::abort();
        capture::copy_dirty_rect({frame, W, H, 4 * W},
                                 {{m->data, m->row_pitch * H}, W, H, m->row_pitch}, r);
        staging->unmap();
        benchmark::DoNotOptimize(frame.data());
    }
};

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> src(std::size_t{4} * W * H, 0x5A), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_DuplicationFullCopy(benchmark::State& state) {
    auto& d = Duplication::get();
    for (auto _ : state)
        d.copy({0, 0, W, H}, true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * W * H);
}
BENCHMARK(BM_DuplicationFullCopy)->Unit(benchmark::kMicrosecond);

// The server's half of a full copy alone: the SHM grab into the staging
// image, without our copy into the frame.
void BM_DuplicationServerGrab(benchmark::State& state) {
    auto& d = Duplication::get();
    for (auto _ : state) {
        d.device->copy_resource(*d.staging, *d.texture);
        auto m = d.staging->map();
        if (!m)
            std::abort();
        benchmark::DoNotOptimize(m->data);
        d.staging->unmap();
    }
}
BENCHMARK(BM_DuplicationServerGrab)->Unit(benchmark::kMicrosecond);

// One dirty rectangle of the given percentage of the frame, as a box (not a
// full-width band), at the centre.
void BM_DuplicationPartial(benchmark::State& state) {
    auto& d = Duplication::get();
    const double f = std::sqrt(static_cast<double>(state.range(0)) / 100.0);
    const auto w = static_cast<std::uint64_t>(W * f), h = static_cast<std::uint64_t>(H * f);
    const capture::Rect r{(W - w) / 2, (H - h) / 2, (W - w) / 2 + w, (H - h) / 2 + h};
    for (auto _ : state)
        d.copy(r, false);
    state.counters["dirty_pct"] = static_cast<double>(r.area()) * 100.0 / (W * H);
}
BENCHMARK(BM_DuplicationPartial)->Arg(1)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMicrosecond);

// The grab backend's whole call on an unchanged screen: GetImage, conversion
// check, and the byte comparison with the last image.
void BM_GrabFrame(benchmark::State& state) {
    auto cap = capture::GdiCapturer::create(
        platform::system_display_apis(), 0,
        {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::nanoseconds) {}});
    if (!cap) {
        state.SkipWithError(capture::to_text(cap.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto r = (*cap)->next_frame(0);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * W * H);
}
BENCHMARK(BM_GrabFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    auto server = zel::bench::start_display<testsupport::XServer>("bench-capture", W, H);
    if (!server)
        return 1;
    {
        // A busy picture, so that nothing compresses or short-cuts.
        auto client = testsupport::XClient::connect((*server)->display());
        if (!client)
            return 1;
        std::vector<std::uint8_t> px(std::size_t{4} * W * H);
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        client->put_bgrx(0, 0, W, H, px.data());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
