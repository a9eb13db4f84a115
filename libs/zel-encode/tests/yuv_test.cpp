#include "zel/encode/yuv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zel::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r, g, b;
};

// A BGRA image with `pad` extra bytes per row, filled with 0xEE so that a
// kernel reading padding shows in its output.
struct Image {
    std::size_t w = 0, h = 0, stride = 0;
    Bytes bytes;

    Image(std::size_t width, std::size_t height, std::size_t pad = 0)
        : w(width), h(height), stride(4 * width + pad) {
        // Exactly (h - 1) * stride + 4 * w bytes: the sanitizer sees any read
        // past the last pixel.
        bytes.assign((h - 1) * stride + 4 * w, 0xEE);
    }
    void set(std::size_t x, std::size_t y, Rgb c, std::uint8_t alpha = 255) {
        std::uint8_t* p = &bytes[y * stride + 4 * x];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = alpha;
    }
    FrameView view() const { return FrameView{bytes, w, h, stride}; }
};

Image solid(std::size_t w, std::size_t h, Rgb c) {
    Image img(w, h);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            img.set(x, y, c);
        }
    }
    return img;
}

Image random_image(std::mt19937& rng, std::size_t w, std::size_t h, std::size_t pad) {
    Image img(w, h, pad);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : img.bytes) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return img;
}

Bytes reference(const Image& img, std::size_t dst_w, std::size_t dst_h) {
    Bytes out;
    EXPECT_TRUE(bgra_to_i420_reference(img.view(), dst_w, dst_h, out).has_value());
    return out;
}

// Every kernel this machine can run, reference included as "Scalar" and the
// automatic choice.
std::vector<YuvKernel> kernels() {
    std::vector<YuvKernel> ks;
    for (YuvKernel k : {YuvKernel::Auto, YuvKernel::Scalar, YuvKernel::Sse2, YuvKernel::Avx2}) {
        if (yuv_kernel_available(k)) {
            ks.push_back(k);
        }
    }
    return ks;
}

std::string kernel_name(const testing::TestParamInfo<YuvKernel>& info) {
    switch (info.param) {
        case YuvKernel::Auto:
            return "Auto";
        case YuvKernel::Scalar:
            return "Scalar";
        case YuvKernel::Sse2:
            return "Sse2";
        case YuvKernel::Avx2:
            return "Avx2";
    }
    return "Unknown";
}

class YuvKernelTest : public testing::TestWithParam<YuvKernel> {
  protected:
    Bytes convert(const Image& img, std::size_t dst_w, std::size_t dst_h, std::size_t threads = 3) {
        Bytes out;
        EXPECT_TRUE(bgra_to_i420(img.view(), dst_w, dst_h, threads, out, GetParam()).has_value());
        return out;
    }
};

struct ColourCase {
    const char* name;
    Rgb rgb;
    std::uint8_t y, u, v;
};

TEST_P(YuvKernelTest, SolidColoursGiveTheBt601LimitedRangeValues) {
    const ColourCase cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},  {"white", {255, 255, 255}, 235, 128, 128},
        {"red", {255, 0, 0}, 82, 90, 240},   {"green", {0, 255, 0}, 144, 54, 34},
        {"blue", {0, 0, 255}, 41, 240, 110}, {"grey", {128, 128, 128}, 126, 128, 128},
    };
    // 70 x 6 runs the wide steps and the scalar tail of every kernel.
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = solid(70, 6, c.rgb);
        const Bytes out = convert(img, 70, 6);
        ASSERT_EQ(out.size(), 70u * 6 + 2 * (35u * 3));
        for (std::size_t i = 0; i < 420; ++i) {
            ASSERT_EQ(out[i], c.y) << "Y " << i;
        }
        for (std::size_t i = 0; i < 105; ++i) {
            ASSERT_EQ(out[420 + i], c.u) << "U " << i;
            ASSERT_EQ(out[525 + i], c.v) << "V " << i;
        }
        EXPECT_EQ(out, reference(img, 70, 6));
    }
}

TEST_P(YuvKernelTest, AlphaIsNeverUsed) {
    std::mt19937 rng(7);
    Image a = random_image(rng, 66, 10, 0);
    Image b = a;
    for (std::size_t i = 3; i < b.bytes.size(); i += 4) {
        b.bytes[i] = static_cast<std::uint8_t>(~b.bytes[i]);
    }
    EXPECT_EQ(convert(a, 66, 10), convert(b, 66, 10));
    EXPECT_EQ(convert(a, 40, 8), convert(b, 40, 8));
}

struct VectorCase {
    const char* name;
    std::size_t src_w, src_h, pad, dst_w, dst_h;
};

// Gradients over sizes that exercise the wide steps, their tails, odd
// sources, padded strides, downscaling and upscaling.
TEST_P(YuvKernelTest, GradientsMatchTheReference) {
    const VectorCase cases[] = {
        {"2x2", 2, 2, 0, 2, 2},
        {"tails", 50, 6, 0, 50, 6},
        {"wide", 1920, 4, 0, 1920, 4},
        {"padded", 64, 8, 12, 64, 8},
        {"odd source", 1367, 9, 0, 1366, 8},
        {"odd padded", 33, 17, 20, 32, 16},
        {"half", 128, 64, 4, 64, 32},
        {"upscale", 10, 6, 0, 36, 22},
        {"one pixel", 1, 1, 0, 4, 2},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image img(c.src_w, c.src_h, c.pad);
        for (std::size_t y = 0; y < c.src_h; ++y) {
            for (std::size_t x = 0; x < c.src_w; ++x) {
                img.set(x, y,
                        {static_cast<std::uint8_t>(x * 255 / c.src_w),
                         static_cast<std::uint8_t>(y * 255 / c.src_h),
                         static_cast<std::uint8_t>((x + 3 * y) & 255)});
            }
        }
        EXPECT_EQ(convert(img, c.dst_w, c.dst_h), reference(img, c.dst_w, c.dst_h));
    }
}

TEST_P(YuvKernelTest, RandomFramesMatchTheReference) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<std::size_t> half(1, 90);
    std::uniform_int_distribution<std::size_t> pad(0, 9);
    for (int round = 0; round < 60; ++round) {
        const std::size_t w = 2 * half(rng);
        const std::size_t h = 2 * (half(rng) % 12 + 1);
        const Image img = random_image(rng, w, h, 4 * pad(rng) + (round % 3));
        SCOPED_TRACE(testing::Message() << w << "x" << h << " stride " << img.stride);
        EXPECT_EQ(convert(img, w, h, 1 + static_cast<std::size_t>(round % 5)),
                  reference(img, w, h));
        // And through the resampling path, from a source one pixel larger.
        const Image odd = random_image(rng, w + 1, h + 1, pad(rng));
        EXPECT_EQ(convert(odd, w, h), reference(odd, w, h));
    }
}

TEST_P(YuvKernelTest, StrideDoesNotChangeTheResult) {
    std::mt19937 rng(11);
    const Image tight = random_image(rng, 98, 14, 0);
    Image padded(98, 14, 36);
    for (std::size_t y = 0; y < 14; ++y) {
        std::copy_n(&tight.bytes[y * tight.stride], 4 * 98, &padded.bytes[y * padded.stride]);
    }
    EXPECT_EQ(convert(tight, 98, 14), convert(padded, 98, 14));
    EXPECT_EQ(convert(tight, 96, 12), convert(padded, 96, 12));
}

TEST_P(YuvKernelTest, ThreadCountDoesNotChangeTheResult) {
    std::mt19937 rng(5);
    const Image img = random_image(rng, 64, 18, 0);
    const Bytes one = convert(img, 64, 18, 1);
    for (std::size_t threads : {0u, 2u, 6u, 9u, 64u}) {
        EXPECT_EQ(convert(img, 64, 18, threads), one) << threads;
    }
}

// Frames large enough to be cut into bands, on workers kept across calls:
// frame after frame, same size and resampled, as the encoder runs them.
TEST_P(YuvKernelTest, KeptWorkersMatchTheReferenceFrameAfterFrame) {
    std::mt19937 rng(99);
    YuvWorkers workers(4);
    struct Size {
        std::size_t src_w, src_h, dst_w, dst_h;
    };
    const Size sizes[] = {{768, 512, 768, 512}, {769, 513, 768, 512}, {768, 512, 640, 360}};
    for (int round = 0; round < 2; ++round) {
        for (const Size& z : sizes) {
            SCOPED_TRACE(testing::Message() << z.src_w << "x" << z.src_h << " to " << z.dst_w << "x"
                                            << z.dst_h << " round " << round);
            const Image img = random_image(rng, z.src_w, z.src_h, 8);
            Bytes out;
            ASSERT_TRUE(
                bgra_to_i420(img.view(), z.dst_w, z.dst_h, workers, out, GetParam()).has_value());
            const Bytes expected = reference(img, z.dst_w, z.dst_h);
            EXPECT_EQ(out, expected);
            EXPECT_EQ(convert(img, z.dst_w, z.dst_h, 5), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, YuvKernelTest, testing::ValuesIn(kernels()), kernel_name);

TEST(Yuv, TwoByTwoGivesFourLumaAndOneChromaPair) {
    Image img(2, 2);
    img.set(0, 0, {255, 0, 0});
    img.set(1, 0, {0, 255, 0});
    img.set(0, 1, {0, 0, 255});
    img.set(1, 1, {255, 255, 255});
    Bytes out;
    ASSERT_TRUE(bgra_to_i420(img.view(), 2, 2, 8, out).has_value());
    // Means (R, G, B) = (128, 128, 128) rounded half up from 510 / 4.
    EXPECT_EQ(out, (Bytes{82, 144, 41, 235, 128, 128}));
}

TEST(Yuv, HalvingWidthAveragesColumnPairsRoundingHalfUp) {
    // 4x2 to 2x2 samples at fx = 128 between columns 0-1 and 2-3, fy = 0.
    Image img(4, 2);
    const Rgb top[4] = {{10, 0, 0}, {11, 0, 0}, {0, 200, 0}, {0, 201, 0}};
    for (std::size_t x = 0; x < 4; ++x) {
        img.set(x, 0, top[x]);
        img.set(x, 1, {0, 0, 0});
    }
    Bytes out;
    ASSERT_TRUE(bgra_to_i420(img.view(), 2, 2, 1, out).has_value());
    ASSERT_EQ(out.size(), 6u);
    // Row 0: R = 11 (10.5 up) and G = 201 (200.5 up); row 1 black.
    EXPECT_EQ(out[0], ((66 * 11 + 128) >> 8) + 16);
    EXPECT_EQ(out[1], ((129 * 201 + 128) >> 8) + 16);
    EXPECT_EQ(out[2], 16);
    EXPECT_EQ(out[3], 16);
    EXPECT_EQ(out, reference(img, 2, 2));
}

TEST(Yuv, OddSourceIsResampledNotCropped) {
    // Every row equal; columns 1365 black and 1366 white. The last of 1366
    // destination columns samples them with fx = 255: channel value 254.
    Image img(1367, 3);
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 1367; ++x) {
            img.set(x, y, x == 1366 ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
        }
    }
    Bytes out;
    ASSERT_TRUE(bgra_to_i420(img.view(), 1366, 2, 4, out).has_value());
    EXPECT_EQ(out[1365], ((220 * 254 + 128) >> 8) + 16);
    EXPECT_EQ(out[1366 + 1365], out[1365]);
    EXPECT_EQ(out[1364], 16);
    EXPECT_EQ(out, reference(img, 1366, 2));
}

TEST(Yuv, OutputTakesTheExactLengthAndKeepsItsCapacity) {
    const Image img = solid(6, 4, {1, 2, 3});
    Bytes out(1000, 0x55);
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(bgra_to_i420(img.view(), 6, 4, 2, out).has_value());
    EXPECT_EQ(out.size(), 36u);
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_EQ(out, reference(img, 6, 4));

    Bytes short_out(3, 0x55);
    ASSERT_TRUE(bgra_to_i420(img.view(), 6, 4, 2, short_out).has_value());
    EXPECT_EQ(short_out, out);
}

// Every task of every run exactly once, on valid slots, however the
// workers wake; tasks of one run never leak into the next.
TEST(YuvWorkers, RunsEveryTaskOnceRunAfterRun) {
    for (std::size_t threads : {0u, 1u, 3u, 8u}) {
        YuvWorkers workers(threads);
        ASSERT_EQ(workers.threads(), threads == 0 ? 1u : threads);
        struct Seen {
            std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(64);
            std::atomic<bool> bad_slot{false};
            std::size_t slots = 0;
        } seen;
        seen.slots = workers.threads();
        for (std::size_t round = 0; round < 300; ++round) {
            const std::size_t count = round % 64;
            for (auto& h : seen.hits) {
                h.store(0);
            }
            workers.run(
                count,
                [](void* ctx, std::size_t i, std::size_t slot) {
                    auto& s = *static_cast<Seen*>(ctx);
                    s.hits[i].fetch_add(1);
                    if (slot >= s.slots) {
                        s.bad_slot = true;
                    }
                },
                &seen);
            for (std::size_t i = 0; i < 64; ++i) {
                ASSERT_EQ(seen.hits[i].load(), i < count ? 1 : 0)
                    << "threads " << threads << " round " << round << " task " << i;
            }
        }
        EXPECT_FALSE(seen.bad_slot.load());
    }
}

TEST(Yuv, BandsAreWholeRowPairsFromTheTop) {
    struct Case {
        std::size_t dst_h, threads;
        std::vector<YuvBand> bands;
    };
    const Case cases[] = {
        {18, 6, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 1}}},
        {1080, 4, {{0, 135}, {135, 135}, {270, 135}, {405, 135}}},
        {2, 1, {{0, 1}}},
        {6, 0, {{0, 3}}},
        {6, 100, {{0, 1}, {1, 1}, {2, 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(yuv_bands(c.dst_h, c.threads), c.bands) << c.dst_h << " rows, " << c.threads;
    }
}

TEST(Yuv, BadSizesAreRefusedWithoutTouchingTheOutput) {
    const Image img = solid(8, 4, {9, 9, 9});
    const FrameView good = img.view();
    struct Case {
        const char* name;
        FrameView src;
        std::size_t dst_w, dst_h;
        YuvError error;
    };
    const std::span<const std::uint8_t> one_short(img.bytes.data(), img.bytes.size() - 1);
    const Case cases[] = {
        {"odd width", good, 7, 4, YuvError::InvalidDestination},
        {"odd height", good, 8, 3, YuvError::InvalidDestination},
        {"zero width", good, 0, 4, YuvError::InvalidDestination},
        {"zero source", FrameView{img.bytes, 0, 4, 32}, 8, 4, YuvError::InvalidSource},
        {"narrow stride", FrameView{img.bytes, 8, 4, 31}, 8, 4, YuvError::InvalidSource},
        {"huge width", FrameView{img.bytes, std::size_t{1} << 62, 1, 32}, 8, 4,
         YuvError::InvalidSource},
        {"huge stride", FrameView{img.bytes, 8, 4, ~std::size_t{0} / 2}, 8, 4,
         YuvError::InvalidSource},
        {"one byte short", FrameView{one_short, 8, 4, 32}, 8, 4, YuvError::SourceTooShort},
        {"overflowing output", good, std::size_t{1} << 40, std::size_t{1} << 40,
         YuvError::InvalidDestination},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(5, 0x77);
        const auto r = bgra_to_i420(c.src, c.dst_w, c.dst_h, 2, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(out, Bytes(5, 0x77));
        const auto ref = bgra_to_i420_reference(c.src, c.dst_w, c.dst_h, out);
        ASSERT_FALSE(ref.has_value());
        EXPECT_EQ(ref.error(), c.error);
    }
    EXPECT_EQ(to_text(YuvError::InvalidDestination),
              "assertion failed: dst_w % 2 == 0 && dst_h % 2 == 0 && dst_w > 0 && dst_h > 0");
}

}  // namespace
}  // namespace zel::encode
