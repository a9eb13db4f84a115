// Colour conversion of desktop images: our kernels on the calling thread,
// the call as the encoder makes it (workers kept across calls), and libyuv's
// ARGBToI420 (whose ARGB is the same byte order, B G R A) as the yardstick,
// at 720p, 1080p and 4K; resampling against libyuv's bilinear ARGBScale then
// ARGBToI420. Time is wall time; CPU is the whole process's CPU time.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_content.hpp"
#include "yuv_kernels.hpp"
#include "zel/encode/yuv.hpp"

namespace {

using zel::encode::YuvKernel;

const bench_video::Desktop& desktop(std::size_t w = 1920, std::size_t h = 1080) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<bench_video::Desktop>>
        made;
    auto& d = made[{w, h}];
    if (!d) {
        d = std::make_unique<bench_video::Desktop>(w, h);
    }
    return *d;
}

std::size_t all_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Sizes as benchmark arguments: width, height.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
    b->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
}

void BM_Size_Libyuv(benchmark::State& state) {
    const auto w = static_cast<int>(state.range(0));
    const auto h = static_cast<int>(state.range(1));
    const auto& d = desktop(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 3 / 2));
    for (auto _ : state) {
        libyuv::ARGBToI420(d.bgra.data(), static_cast<int>(d.stride), out.data(), w,
                           out.data() + w * h, w / 2, out.data() + w * h * 5 / 4, w / 2, w, h);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Size_Libyuv)->Apply(sizes);

// The whole call as the encoder makes it: all processors, workers kept.
void BM_Size_Ours_KeptWorkers(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    const auto& d = desktop(w, h);
    zel::encode::YuvWorkers workers(all_threads());
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        auto r = zel::encode::bgra_to_i420(d.view(), w, h, workers, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Size_Ours_KeptWorkers)->Apply(sizes);

// The whole call on the calling thread alone.
void BM_Size_Ours_OneThread(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    const auto& d = desktop(w, h);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        auto r = zel::encode::bgra_to_i420(d.view(), w, h, 1, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Size_Ours_OneThread)->Apply(sizes);

// Resampling anchor: libyuv's bilinear scale of the BGRA image, then its
// conversion, into buffers kept across calls.
void BM_Libyuv_Resample_ScaleThenConvert(benchmark::State& state) {
    const auto& d = desktop();
    const int w = 1918, h = 1078;
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(w * h * 4));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 3 / 2));
    for (auto _ : state) {
        libyuv::ARGBScale(d.bgra.data(), static_cast<int>(d.stride), 1920, 1080, scaled.data(),
                          w * 4, w, h, libyuv::kFilterBilinear);
        libyuv::ARGBToI420(scaled.data(), w * 4, out.data(), w, out.data() + w * h, w / 2,
                           out.data() + w * h + (w / 2) * (h / 2), w / 2, w, h);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Libyuv_Resample_ScaleThenConvert)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Ours_Resample_KeptWorkers(benchmark::State& state) {
    const auto& d = desktop();
    zel::encode::YuvWorkers workers(all_threads());
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        auto r = zel::encode::bgra_to_i420(d.view(), 1918, 1078, workers, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Ours_Resample_KeptWorkers)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void run_ours(benchmark::State& state, YuvKernel kernel, std::size_t threads, std::size_t dst_w,
              std::size_t dst_h) {
    if (!zel::encode::yuv_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& d = desktop();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        auto r = zel::encode::bgra_to_i420(d.view(), dst_w, dst_h, threads, out, kernel);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bgra.size()));
}

void BM_Libyuv_ARGBToI420(benchmark::State& state) {
    const auto& d = desktop();
    const int w = 1920, h = 1080;
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    for (auto _ : state) {
        libyuv::ARGBToI420(d.bgra.data(), static_cast<int>(d.stride), out.data(), w,
                           out.data() + w * h, w / 2, out.data() + w * h * 5 / 4, w / 2, w, h);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bgra.size()));
}
BENCHMARK(BM_Libyuv_ARGBToI420)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Ours_OneThread_Avx2(benchmark::State& s) {
    run_ours(s, YuvKernel::Avx2, 1, 1920, 1080);
}
void BM_Ours_OneThread_Sse2(benchmark::State& s) {
    run_ours(s, YuvKernel::Sse2, 1, 1920, 1080);
}
void BM_Ours_OneThread_Scalar(benchmark::State& s) {
    run_ours(s, YuvKernel::Scalar, 1, 1920, 1080);
}
void BM_Ours_AllThreads_Auto(benchmark::State& s) {
    run_ours(s, YuvKernel::Auto, all_threads(), 1920, 1080);
}
// Any other destination size goes through the bilinear path.
void BM_Ours_Resample_OneThread(benchmark::State& s) {
    run_ours(s, YuvKernel::Auto, 1, 1918, 1078);
}
void BM_Ours_Resample_AllThreads(benchmark::State& s) {
    run_ours(s, YuvKernel::Auto, all_threads(), 1918, 1078);
}

// The AVX2 band kernel over the whole picture on the calling thread, as
// libyuv runs: the kernel's own cost, without starting a worker.
void BM_Ours_Kernel_Avx2_CallingThread(benchmark::State& state) {
    if (!zel::encode::yuv_kernel_available(YuvKernel::Avx2)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& d = desktop();
    std::vector<std::uint8_t> out(1920 * 1080 * 3 / 2);
    zel::encode::detail::YuvJob job;
    job.src = d.bgra.data();
    job.src_w = job.dst_w = 1920;
    job.src_h = job.dst_h = 1080;
    job.stride = d.stride;
    job.y = out.data();
    job.u = job.y + 1920 * 1080;
    job.v = job.u + 1920 * 1080 / 4;
    for (auto _ : state) {
        zel::encode::detail::same_size_rows_avx2(job, 0, 540);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bgra.size()));
}

BENCHMARK(BM_Ours_Kernel_Avx2_CallingThread)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_OneThread_Avx2)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_OneThread_Sse2)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_OneThread_Scalar)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_AllThreads_Auto)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_Resample_OneThread)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Ours_Resample_AllThreads)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
