// Encoder against raw OpenH264 with the very same settings (4 Mbit/s, 30 fps,
// the encoder's own parameter record) at 720p, 1080p and 4K. Every iteration
// encodes the same fixed sequence from a fresh encoder: one IDR picture, then
// typing or scrolling frames, so the bytes per frame (keyframe included) do
// not depend on the iteration count. The raw anchor is fed the I420 pictures
// our conversion makes, outside its timing, so both produce the same stream
// and the ratio is the wrapper's whole cost, conversion included.

#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "desktop_content.hpp"
#include "h264_params.hpp"
#include "zel/encode/h264_encoder.hpp"
#include "zel/encode/yuv.hpp"

namespace {

constexpr int kFrames = 30;
constexpr std::uint32_t kBitrate = 4'000'000;
constexpr float kFps = 30.0f;

enum class Motion { Typing, Scrolling };

void step(bench_video::Desktop& d, Motion m, int i) {
    if (m == Motion::Typing) {
        d.type_step(i);
    } else {
        d.scroll_step(i);
    }
}

const bench_video::Desktop& base(std::size_t w, std::size_t h) {
    static std::optional<bench_video::Desktop> d;
    if (!d || d->width != w || d->height != h) {
        d.emplace(w, h);
    }
    return *d;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void report(benchmark::State& state, std::size_t bytes, std::size_t idr_bytes) {
    const auto frames = static_cast<double>(state.iterations()) * kFrames;
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / frames;
    state.counters["idr_bytes"] =
        static_cast<double>(idr_bytes) / static_cast<double>(state.iterations());
}

void run_ours(benchmark::State& state, Motion motion) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    std::size_t bytes = 0, idr_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_video::Desktop d = base(w, h);
        std::optional<zel::encode::H264Encoder> enc;
        if (auto made = zel::encode::H264Encoder::create(kBitrate, kFps)) {
            enc.emplace(std::move(*made));
        } else {
            state.SkipWithError("encoder could not be created");
            return;
        }
        state.ResumeTiming();
        for (int i = 0; i < kFrames; ++i) {
            if (i != 0) {
                state.PauseTiming();
                step(d, motion, i);
                state.ResumeTiming();
            }
            auto au = enc->encode(d.view());
            if (!au) {
                state.SkipWithError("encode failed");
                return;
            }
            bytes += au->size();
            if (i == 0) {
                idr_bytes += au->size();
            }
        }
        state.PauseTiming();
        enc.reset();  // the encoder's release is not measured on either side
        state.ResumeTiming();
    }
    report(state, bytes, idr_bytes);
}

void run_raw(benchmark::State& state, Motion motion) {
    const auto w = static_cast<int>(state.range(0));
    const auto h = static_cast<int>(state.range(1));
    std::size_t bytes = 0, idr_bytes = 0;
    std::vector<std::uint8_t> i420;
    const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    for (auto _ : state) {
        state.PauseTiming();
        bench_video::Desktop d = base(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
        ISVCEncoder* enc = nullptr;
        if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) {
            state.SkipWithError("encoder could not be created");
            return;
        }
        state.ResumeTiming();
        SEncParamExt p{};
        int quiet = WELS_LOG_QUIET;
        int format = videoFormatI420;
        if (zel::encode::detail::encoder_params(*enc, w, h, static_cast<int>(kBitrate), kFps, p) !=
                cmResultSuccess ||
            enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet) != cmResultSuccess ||
            enc->InitializeExt(&p) != cmResultSuccess ||
            enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet) != cmResultSuccess ||
            enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != cmResultSuccess) {
            state.SkipWithError("initialisation failed");
            WelsDestroySVCEncoder(enc);
            return;
        }
        for (int i = 0; i < kFrames; ++i) {
            state.PauseTiming();
            if (i != 0) {
                step(d, motion, i);
            }
            (void)zel::encode::bgra_to_i420(d.view(), static_cast<std::size_t>(w),
                                            static_cast<std::size_t>(h), 1, i420);
            state.ResumeTiming();
            SSourcePicture pic{};
            pic.iColorFormat = videoFormatI420;
            pic.iPicWidth = w;
            pic.iPicHeight = h;
            pic.iStride[0] = w;
            pic.iStride[1] = pic.iStride[2] = w / 2;
            pic.pData[0] = i420.data();
            pic.pData[1] = i420.data() + luma;
            pic.pData[2] = i420.data() + luma + luma / 4;
            SFrameBSInfo info{};
            if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
                state.SkipWithError("encode failed");
                break;
            }
            const auto n = static_cast<std::size_t>(
                info.eFrameType == videoFrameTypeSkip ? 0 : info.iFrameSizeInBytes);
            bytes += n;
            if (i == 0) {
                idr_bytes += n;
            }
        }
        state.PauseTiming();
        enc->Uninitialize();
        WelsDestroySVCEncoder(enc);
        state.ResumeTiming();
    }
    report(state, bytes, idr_bytes);
}

void BM_Encode_Typing_Raw(benchmark::State& s) {
    run_raw(s, Motion::Typing);
}
void BM_Encode_Typing_Ours(benchmark::State& s) {
    run_ours(s, Motion::Typing);
}
void BM_Encode_Scrolling_Raw(benchmark::State& s) {
    run_raw(s, Motion::Scrolling);
}
void BM_Encode_Scrolling_Ours(benchmark::State& s) {
    run_ours(s, Motion::Scrolling);
}
BENCHMARK(BM_Encode_Typing_Raw)->Apply(sizes);
BENCHMARK(BM_Encode_Typing_Ours)->Apply(sizes);
BENCHMARK(BM_Encode_Scrolling_Raw)->Apply(sizes);
BENCHMARK(BM_Encode_Scrolling_Ours)->Apply(sizes);

}  // namespace
