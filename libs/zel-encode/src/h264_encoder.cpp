#include "zel/encode/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "h264_params.hpp"
#include "zel/encode/yuv.hpp"

namespace zel::encode {

static_assert(ENCODER_OPTION_TRACE_LEVEL == 25);
static_assert(videoFormatI420 == 23);
static_assert(SCREEN_CONTENT_REAL_TIME == 1 && RC_QUALITY_MODE == 0 && CONSTANT_ID == 0 &&
              SM_SINGLE_SLICE == 0);

std::string to_text(const EncodeError& error) {
    return fmt::format("erro de codificação: {}", error.text);
}

namespace {

constexpr std::uint64_t kMaxLongSide = 3840;
constexpr std::uint64_t kMaxShortSide = 2160;

EncodeError library_error(const char* call, int rc) {
    return EncodeError{fmt::format("OpenH264 {} falhou (código {})", call, rc)};
}

std::size_t available_parallelism() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

namespace detail {

int encoder_params(ISVCEncoder& encoder, int w, int h, int bitrate, float max_fps,
                   SEncParamExt& p) {
    p = SEncParamExt{};
    const int rc = encoder.GetDefaultParams(&p);
    if (rc != cmResultSuccess) {
        return rc;
    }
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = max_fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = w;
    layer.iVideoHeight = h;
    layer.fFrameRate = max_fps;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 300;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableSceneChangeDetect = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableBackgroundDetection = true;
    return cmResultSuccess;
}

}  // namespace detail

struct H264Encoder::State {
    ISVCEncoder* encoder = nullptr;
    std::uint32_t bitrate_bps = 0;
    float max_fps = 0;
    std::size_t threads = 1;
    // The conversion's workers, started with the encoder and joined with it.
    std::unique_ptr<YuvWorkers> workers;
    bool initialised = false;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> i420;

    ~State() {
        if (encoder != nullptr) {
            encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }

    // Fills the extended parameters: library defaults, then our values.
    std::expected<SEncParamExt, EncodeError> params_for(int w, int h) const {
        if (bitrate_bps > static_cast<std::uint32_t>(INT_MAX)) {
            return std::unexpected(EncodeError{
                fmt::format("taxa de bits {} acima do limite de {}", bitrate_bps, INT_MAX)});
        }
        SEncParamExt p{};
        const int rc =
            detail::encoder_params(*encoder, w, h, static_cast<int>(bitrate_bps), max_fps, p);
        if (rc != cmResultSuccess) {
            return std::unexpected(library_error("GetDefaultParams", rc));
        }
        return p;
    }

    // Initialises OpenH264 the first time, re-parameterises it (with a forced
    // IDR picture) when the picture size changes; a failure changes nothing.
    std::expected<void, EncodeError> configure(std::uint64_t w, std::uint64_t h) {
        if (initialised && static_cast<std::uint64_t>(width) == w &&
            static_cast<std::uint64_t>(height) == h) {
            return {};
        }
        if (std::max(w, h) > kMaxLongSide || std::min(w, h) > kMaxShortSide) {
            return std::unexpected(EncodeError{fmt::format(
                "resolução {}x{} acima do limite de {}x{}", w, h, kMaxLongSide, kMaxShortSide)});
        }
        const int iw = static_cast<int>(w);
        const int ih = static_cast<int>(h);
        auto params = params_for(iw, ih);
        if (!params) {
            return std::unexpected(params.error());
        }
        if (!initialised) {
            // Quiet already during initialisation: OpenH264 would otherwise
            // write its parameter warnings to standard error, our log stream.
            int quiet = WELS_LOG_QUIET;
            encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
            int rc = encoder->InitializeExt(&*params);
            if (rc != cmResultSuccess) {
                return std::unexpected(library_error("InitializeExt", rc));
            }
            initialised = true;
            int trace = WELS_LOG_QUIET;
            rc = encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
            if (rc != cmResultSuccess) {
                return std::unexpected(library_error("SetOption(TRACE_LEVEL)", rc));
            }
            int format = videoFormatI420;
            rc = encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
            if (rc != cmResultSuccess) {
                return std::unexpected(library_error("SetOption(DATAFORMAT)", rc));
            }
        } else {
            const int rc = encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &*params);
            if (rc != cmResultSuccess) {
                return std::unexpected(library_error("SetOption(SVC_ENCODE_PARAM_EXT)", rc));
            }
            encoder->ForceIntraFrame(true);
        }
        width = iw;
        height = ih;
        return {};
    }
};

H264Encoder::H264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::expected<H264Encoder, EncodeError> H264Encoder::create(std::uint32_t bitrate_bps,
                                                            float max_fps) {
    auto state = std::make_unique<State>();
    const int rc = WelsCreateSVCEncoder(&state->encoder);
    if (rc != 0 || state->encoder == nullptr) {
        state->encoder = nullptr;
        return std::unexpected(library_error("WelsCreateSVCEncoder", rc));
    }
    state->bitrate_bps = bitrate_bps;
    state->max_fps = max_fps;
    state->threads = available_parallelism();
    try {
        state->workers = std::make_unique<YuvWorkers>(state->threads);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncodeError{std::string(to_text(YuvError::OutOfMemory))});
    }
    return H264Encoder(std::move(state));
}

std::size_t H264Encoder::conversion_threads() const {
    return state_->threads;
}

void H264Encoder::force_keyframe() {
    state_->encoder->ForceIntraFrame(true);
}

std::expected<std::vector<std::uint8_t>, EncodeError> H264Encoder::encode(const FrameView& frame) {
    return encode_scaled(frame, frame.width & ~std::uint64_t{1}, frame.height & ~std::uint64_t{1});
}

std::expected<std::vector<std::uint8_t>, EncodeError> H264Encoder::encode_scaled(
    const FrameView& frame, std::uint64_t dst_w, std::uint64_t dst_h) {
    std::uint64_t row_bytes = 0;
    if (frame.width < 2 || frame.height < 2 ||
        __builtin_mul_overflow(frame.width, std::uint64_t{4}, &row_bytes) ||
        frame.stride < row_bytes) {
        return std::unexpected(EncodeError{"dimensões inválidas"});
    }
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(frame.height - 1, frame.stride, &needed) ||
        __builtin_add_overflow(needed, row_bytes, &needed) || frame.data.size() < needed) {
        return std::unexpected(EncodeError{"buffer menor que o quadro"});
    }
    const std::uint64_t pic_w = dst_w & ~std::uint64_t{1};
    const std::uint64_t pic_h = dst_h & ~std::uint64_t{1};
    if (dst_w < 2 || dst_h < 2 || pic_w > frame.width || pic_h > frame.height) {
        return std::unexpected(EncodeError{"resolução de destino inválida"});
    }

    State& s = *state_;
    const auto converted = bgra_to_i420(frame, pic_w, pic_h, *s.workers, s.i420);
    if (!converted) {
        return std::unexpected(EncodeError{std::string(to_text(converted.error()))});
    }
    if (auto configured = s.configure(pic_w, pic_h); !configured) {
        return std::unexpected(configured.error());
    }

    const int w = s.width;
    const int h = s.height;
    const std::size_t luma_size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = w / 2;
    pic.iStride[2] = w / 2;
    pic.iStride[3] = 0;
    pic.pData[0] = s.i420.data();
    pic.pData[1] = s.i420.data() + luma_size;
    pic.pData[2] = s.i420.data() + luma_size + luma_size / 4;
    pic.pData[3] = nullptr;
    pic.uiTimeStamp = 0;

    SFrameBSInfo info{};
    const int rc = s.encoder->EncodeFrame(&pic, &info);
    if (rc != cmResultSuccess) {
        return std::unexpected(library_error("EncodeFrame", rc));
    }
    std::vector<std::uint8_t> out;
    if (info.eFrameType == videoFrameTypeSkip) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t bytes = 0;
        for (int i = 0; i < layer.iNalCount; ++i) {
            bytes += static_cast<std::size_t>(layer.pNalLengthInByte[i]);
        }
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    return out;
}

}  // namespace zel::encode
