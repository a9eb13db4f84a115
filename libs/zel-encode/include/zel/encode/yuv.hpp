#pragma once
// BGRA to I420 (planar YUV 4:2:0) with the BT.601 limited-range integer
// formulas. Equal sizes convert pixel for pixel; any other size is resampled
// bilinearly in 8.8 fixed point. Rows are cut into bands of whole row pairs,
// converted in parallel by long-lived workers; a frame too small to gain
// from bands is converted on the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "zel/encode/frame.hpp"
#include "zel/encode/yuv_workers.hpp"

namespace zel::encode {

enum class [[nodiscard]] YuvError {
    InvalidDestination,  // destination width or height odd or zero, or the picture overflows
    InvalidSource,       // source width or height zero, stride below 4 * width, or sizes overflow
    SourceTooShort,      // fewer than (src_h - 1) * stride + 4 * src_w bytes
    WorkerFailed,  // no longer returned: a worker that cannot start leaves its bands to the others
    OutOfMemory,   // the output or the sampling tables could not be allocated
};

std::string_view to_text(const YuvError& error);

// The band kernels (Scalar and Sse2 share one resampler, Avx2 has its own).
// `Auto` picks the fastest one the processor supports; the others exist so that
// tests and benchmarks can pin a path and compare it with the reference.
enum class YuvKernel { Auto, Scalar, Sse2, Avx2 };

// Whether this build and processor can run `kernel` (`Auto` and `Scalar`
// always can).
bool yuv_kernel_available(YuvKernel kernel);

// The kernel that `Auto` resolves to on this processor.
YuvKernel yuv_auto_kernel();

// Fills `out` with the I420 picture of `dst_w` x `dst_h`: the Y plane, then U,
// then V. `out` ends with exactly n + 2 * (n / 4) bytes (n = dst_w * dst_h);
// its capacity is kept from call to call. `threads` bounds the workers (0
// counts as 1); the workers live for this call only, so callers that convert
// frame after frame use the overload below. A refused size leaves `out` as it
// was; after OutOfMemory its contents are unspecified: no picture is returned.
[[nodiscard]] std::expected<void, YuvError> bgra_to_i420(const FrameView& src, std::size_t dst_w,
                                           std::size_t dst_h, std::size_t threads,
                                           std::vector<std::uint8_t>& out,
                                           YuvKernel kernel = YuvKernel::Auto);

// The same conversion on `workers`, started once by the caller: the call
// starts no thread. The output is identical to the overload above.
[[nodiscard]] std::expected<void, YuvError> bgra_to_i420(const FrameView& src, std::size_t dst_w,
                                           std::size_t dst_h, YuvWorkers& workers,
                                           std::vector<std::uint8_t>& out,
                                           YuvKernel kernel = YuvKernel::Auto);

// The same conversion written straight from the formulas, one pixel at a time
// on the calling thread. Slow; the yardstick for the fast paths.
[[nodiscard]] std::expected<void, YuvError> bgra_to_i420_reference(const FrameView& src, std::size_t dst_w,
                                                     std::size_t dst_h,
                                                     std::vector<std::uint8_t>& out);

// One band: `count` row pairs from row pair `first`.
struct YuvBand {
    std::size_t first = 0;
    std::size_t count = 0;
    friend bool operator==(const YuvBand&, const YuvBand&) = default;
};

// How a picture of `dst_h` rows is cut for `threads` workers: ceil(pairs /
// workers) row pairs per band from the top, the remainder last.
std::vector<YuvBand> yuv_bands(std::size_t dst_h, std::size_t threads);

}  // namespace zel::encode
