#include "zel/encode/yuv.hpp"

#include <algorithm>
#include <new>

#include "yuv_kernels.hpp"

namespace zel::encode {

std::string_view to_text(const YuvError& error) {
    switch (error) {
        case YuvError::InvalidDestination:
            return "assertion failed: dst_w % 2 == 0 && dst_h % 2 == 0 && dst_w > 0 && dst_h > 0";
        case YuvError::InvalidSource:
            return "dimensões inválidas";
        case YuvError::SourceTooShort:
            return "buffer menor que o quadro";
        case YuvError::WorkerFailed:
            return "falha ao iniciar as threads de conversão";
        case YuvError::OutOfMemory:
            return "memória insuficiente para a conversão";
    }
    return "erro de conversão";
}

bool yuv_kernel_available(YuvKernel kernel) {
    switch (kernel) {
        case YuvKernel::Auto:
        case YuvKernel::Scalar:
            return true;
#if defined(ZEL_ENCODE_X86)
        case YuvKernel::Sse2:
            return true;
        case YuvKernel::Avx2:
            return detail::cpu_has_avx2();
#else
        case YuvKernel::Sse2:
        case YuvKernel::Avx2:
            return false;
#endif
    }
    return false;
}

YuvKernel yuv_auto_kernel() {
    static const YuvKernel chosen = [] {
        if (yuv_kernel_available(YuvKernel::Avx2)) {
            return YuvKernel::Avx2;
        }
        if (yuv_kernel_available(YuvKernel::Sse2)) {
            return YuvKernel::Sse2;
        }
        return YuvKernel::Scalar;
    }();
    return chosen;
}

std::vector<YuvBand> yuv_bands(std::size_t dst_h, std::size_t threads) {
    const std::size_t pairs = dst_h / 2;
    std::vector<YuvBand> bands;
    if (pairs == 0) {
        return bands;
    }
    const std::size_t workers = threads == 0 ? 1 : std::min(threads, pairs);
    const std::size_t size = (pairs + workers - 1) / workers;
    for (std::size_t first = 0; first < pairs; first += size) {
        bands.push_back({first, std::min(size, pairs - first)});
    }
    return bands;
}

namespace detail {

// Every precondition of the conversion, so that no kernel can step outside
// the source or the output; also refuses sizes whose products overflow.
std::expected<std::size_t, YuvError> checked_output_len(const FrameView& src, std::size_t dst_w,
                                                        std::size_t dst_h) {
    if (dst_w == 0 || dst_h == 0 || dst_w % 2 != 0 || dst_h % 2 != 0) {
        return std::unexpected(YuvError::InvalidDestination);
    }
    std::size_t row_bytes = 0;
    if (src.width == 0 || src.height == 0 ||
        __builtin_mul_overflow(src.width, std::size_t{4}, &row_bytes) || src.stride < row_bytes) {
        return std::unexpected(YuvError::InvalidSource);
    }
    std::size_t needed = 0;
    if (__builtin_mul_overflow(src.height - 1, src.stride, &needed) ||
        __builtin_add_overflow(needed, row_bytes, &needed)) {
        return std::unexpected(YuvError::InvalidSource);
    }
    if (src.data.size() < needed) {
        return std::unexpected(YuvError::SourceTooShort);
    }
    std::size_t n = 0;
    std::size_t len = 0;
    if (__builtin_mul_overflow(dst_w, dst_h, &n) || __builtin_add_overflow(n, n / 2, &len)) {
        return std::unexpected(YuvError::InvalidDestination);
    }
    return len;
}

}  // namespace detail

namespace {

detail::YuvJob make_job(const FrameView& src, std::size_t dst_w, std::size_t dst_h,
                        std::vector<std::uint8_t>& out) {
    const std::size_t n = dst_w * dst_h;
    detail::YuvJob job;
    job.src = src.data.data();
    job.src_w = src.width;
    job.src_h = src.height;
    job.stride = src.stride;
    job.dst_w = dst_w;
    job.dst_h = dst_h;
    job.y = out.data();
    job.u = job.y + n;
    job.v = job.u + n / 4;
    return job;
}

using SameSizeKernel = void (*)(const detail::YuvJob&, std::size_t, std::size_t);
using ResampleKernel = void (*)(const detail::YuvJob&, const detail::ResampleMap&, std::size_t,
                                std::size_t, std::uint16_t*);

ResampleKernel resample_kernel(YuvKernel kernel, const detail::ResampleMap& map) {
    if (kernel == YuvKernel::Auto) {
        kernel = yuv_auto_kernel();
    }
#if defined(ZEL_ENCODE_X86)
    if (kernel == YuvKernel::Avx2 && detail::cpu_has_avx2() && !map.lo4.empty()) {
        return detail::resample_rows_avx2;
    }
#endif
    (void)map;
    return detail::resample_rows;
}

SameSizeKernel same_size_kernel(YuvKernel kernel) {
    if (kernel == YuvKernel::Auto) {
        kernel = yuv_auto_kernel();
    }
#if defined(ZEL_ENCODE_X86)
    if (kernel == YuvKernel::Avx2 && detail::cpu_has_avx2()) {
        return detail::same_size_rows_avx2;
    }
    if (kernel == YuvKernel::Sse2 || kernel == YuvKernel::Avx2) {
        return detail::same_size_rows_sse2;
    }
#endif
    return detail::same_size_rows_scalar;
}

// Below this many destination pixels per band, waking a worker costs more
// than the band itself; such frames run on fewer threads, tiny ones on the
// calling thread alone.
constexpr std::size_t kMinPixelsPerBand = std::size_t{1} << 16;
// Bands per thread: finer bands let the other threads finish the frame when
// one of them waits for a core.
constexpr std::size_t kBandsPerThread = 4;

struct Conversion {
    detail::YuvJob job;
    bool same_size = true;
    SameSizeKernel rows = nullptr;
    ResampleKernel resample = nullptr;
    const detail::ResampleMap* map = nullptr;
    std::uint16_t* scratch = nullptr;  // 2 * 4 * src_w values per thread slot
    std::size_t scratch_per_slot = 0;
    std::size_t pairs = 0;
    std::size_t band_size = 0;

    static void band(void* self, std::size_t index, std::size_t slot) {
        const auto& c = *static_cast<const Conversion*>(self);
        const std::size_t first = index * c.band_size;
        const std::size_t end = std::min(first + c.band_size, c.pairs);
        if (c.same_size) {
            c.rows(c.job, first, end);
        } else {
            c.resample(c.job, *c.map, first, end, c.scratch + slot * c.scratch_per_slot);
        }
    }
};

// How many bands a picture is worth on `threads` threads.
std::size_t useful_bands(std::size_t dst_w, std::size_t dst_h, std::size_t threads) {
    const std::size_t pairs = dst_h / 2;
    const std::size_t by_size = std::max<std::size_t>(1, dst_w * dst_h / kMinPixelsPerBand);
    const std::size_t by_threads = threads <= 1 ? 1 : threads * kBandsPerThread;
    return std::min({pairs, by_size, by_threads});
}

// Converts on the calling thread, or across `workers` when given.
std::expected<void, YuvError> convert(const FrameView& src, std::size_t dst_w, std::size_t dst_h,
                                      YuvWorkers* workers, std::size_t bands,
                                      std::vector<std::uint8_t>& out, YuvKernel kernel) {
    const auto len = detail::checked_output_len(src, dst_w, dst_h);
    if (!len) {
        return std::unexpected(len.error());
    }
    try {
        out.resize(*len);
        Conversion c;
        c.job = make_job(src, dst_w, dst_h, out);
        c.same_size = src.width == dst_w && src.height == dst_h;
        c.rows = same_size_kernel(kernel);
        c.pairs = dst_h / 2;
        bands = std::clamp<std::size_t>(bands, 1, c.pairs);
        c.band_size = (c.pairs + bands - 1) / bands;
        bands = (c.pairs + c.band_size - 1) / c.band_size;
        const std::size_t slots = workers != nullptr && bands > 1 ? workers->threads() : 1;
        // Everything the bands need is allocated here, on the calling thread.
        detail::ResampleMap map;
        std::vector<std::uint16_t> scratch;
        if (!c.same_size) {
            map = detail::make_resample_map(c.job);
            c.scratch_per_slot = 2 * 4 * src.width;
            scratch.resize(c.scratch_per_slot * slots);
            c.map = &map;
            c.scratch = scratch.data();
        }
        c.resample = resample_kernel(kernel, map);
        if (slots == 1) {
            for (std::size_t i = 0; i < bands; ++i) {
                Conversion::band(&c, i, 0);
            }
        } else {
            workers->run(bands, &Conversion::band, &c);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(YuvError::OutOfMemory);
    }
    return {};
}

}  // namespace

std::expected<void, YuvError> bgra_to_i420(const FrameView& src, std::size_t dst_w,
                                           std::size_t dst_h, YuvWorkers& workers,
                                           std::vector<std::uint8_t>& out, YuvKernel kernel) {
    return convert(src, dst_w, dst_h, &workers, useful_bands(dst_w, dst_h, workers.threads()), out,
                   kernel);
}

std::expected<void, YuvError> bgra_to_i420(const FrameView& src, std::size_t dst_w,
                                           std::size_t dst_h, std::size_t threads,
                                           std::vector<std::uint8_t>& out, YuvKernel kernel) {
    const std::size_t bands = useful_bands(dst_w, dst_h, threads);
    if (bands <= 1 || !detail::checked_output_len(src, dst_w, dst_h)) {
        return convert(src, dst_w, dst_h, nullptr, 1, out, kernel);
    }
    // A one-off call: its workers live for this call only. Callers that
    // convert frame after frame keep a YuvWorkers instead.
    try {
        YuvWorkers workers(std::min(threads, bands));
        return convert(src, dst_w, dst_h, &workers, bands, out, kernel);
    } catch (const std::bad_alloc&) {
        return std::unexpected(YuvError::OutOfMemory);
    }
}

}  // namespace zel::encode
