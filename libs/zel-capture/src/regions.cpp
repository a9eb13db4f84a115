/*
 * Clips the rectangles reported by the system to the image and applies them to pixel buffers of 4
 * bytes per pixel. The clip functions turn signed coordinates into unsigned ones within the image,
 * and the two copy functions check these again against the actual buffers before writing.
 * Rectangles are half-open, so right and bottom lie just outside. The copy functions return false
 * without touching the destination when a rectangle doesn't fit.
 */
#include "zel/capture/regions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zel::capture {
namespace {

std::uint64_t clamp_coord(std::int32_t v, std::uint64_t limit) {
    // Tested before the cast, which would turn -5 into a huge number and so into the limit instead
    // of 0.
    if (v <= 0)
        return 0;
    return std::min(static_cast<std::uint64_t>(v), limit);
}

// A rectangle wholly outside collapses: columns 1930 to 2000 in a width of 1920 become 1920 to
// 1920, which empty() catches.
Rect clamp(const platform::SystemRect& r, std::uint64_t width, std::uint64_t height) {
    return {clamp_coord(r.left, width), clamp_coord(r.top, height), clamp_coord(r.right, width),
            clamp_coord(r.bottom, height)};
}

bool empty(const Rect& r) {
    // Inverted rectangles count as empty too, so after this test the edges can be subtracted
    // without wrapping.
    return r.left >= r.right || r.top >= r.bottom;
}

// The byte offset just past row `row`'s pixels [0, right) in an image, or
// none on overflow.
bool span_end(std::uint64_t row, std::uint64_t stride, std::uint64_t right, std::uint64_t& end) {
    // For row 2, stride 40 and right 5 the end is 80 + 20 = 100.
    std::uint64_t at = 0;
    std::uint64_t px = 0;
    return !__builtin_mul_overflow(row, stride, &at) &&
           !__builtin_mul_overflow(right, std::uint64_t{4}, &px) &&
           !__builtin_add_overflow(at, px, &end);
}

// Rows [top, bottom) and columns [left, right) of the rectangle lie inside
// the image and inside its buffer, with rows that do not run into each other.
bool rect_inside(std::size_t size, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                 const Rect& r) {
    if (r.right > width || r.bottom > height || r.left > r.right || r.top > r.bottom)
        return false;
    std::uint64_t row_bytes = 0;
    if (__builtin_mul_overflow(width, std::uint64_t{4}, &row_bytes) || row_bytes > stride)
        return false;
    // Has to precede bottom - 1 below, which would wrap for a bottom of 0.
    if (empty(r))
        return true;
    std::uint64_t end = 0;
    // Checking the last row is enough, as earlier rows end sooner. It needs no padding after it:
    // three rows of 5 pixels at stride 32 take 64 + 20 = 84 bytes, not 96.
    return span_end(r.bottom - 1, stride, r.right, end) && end <= size;
}

}  // namespace

std::uint64_t Rect::area() const {
    if (empty(*this))
        return 0;
    std::uint64_t a = 0;
    // A product too large for 64 bits becomes the maximum, so it still reads as a large area.
    if (__builtin_mul_overflow(right - left, bottom - top, &a))
        return std::numeric_limits<std::uint64_t>::max();
    return a;
}

bool MoveRect::source_within(std::uint64_t width, std::uint64_t height) const {
    if (empty(dst))
        return true;
    const std::uint64_t w = dst.right - dst.left;
    const std::uint64_t h = dst.bottom - dst.top;
    // Compares with the room left rather than adding, as src_x + w could wrap. In a width of 100,
    // a source at 90 leaves 10, so a move 20 wide fails.
    return src_x <= width && w <= width - src_x && src_y <= height && h <= height - src_y;
}

std::vector<Rect> clip_dirty_rects(std::span<const platform::SystemRect> rects, std::uint64_t width,
                                   std::uint64_t height) {
    std::vector<Rect> out;
    out.reserve(rects.size());
    for (const auto& r : rects) {
        const Rect c = clamp(r, width, height);
        if (!empty(c))
            out.push_back(c);
    }
    return out;
}

std::vector<MoveRect> clip_move_rects(std::span<const platform::SystemMoveRect> moves,
                                      std::uint64_t width, std::uint64_t height) {
    std::vector<MoveRect> out;
    out.reserve(moves.size());
    for (const auto& m : moves) {
        // Moves whose destination is clipped to nothing stay in the list; they have area 0 and
        // apply_move_rect skips them. The source has no upper limit here, which is why
        // source_within must be asked later.
        out.push_back({static_cast<std::uint64_t>(std::max(m.source_x, 0)),
                       static_cast<std::uint64_t>(std::max(m.source_y, 0)),
                       clamp(m.destination, width, height)});
    }
    return out;
}

bool apply_move_rect(const ImageBytes& frame, const MoveRect& move,
                     std::vector<std::uint8_t>& scratch) {
    const Rect& d = move.dst;
    if (empty(d))
        return true;
    // These sums may wrap for a far-off source, but source_within rejects such a move before src
    // is used.
    const Rect src{move.src_x, move.src_y, move.src_x + (d.right - d.left),
                   move.src_y + (d.bottom - d.top)};
    if (!move.source_within(frame.width, frame.height) ||
        !rect_inside(frame.bytes.size(), frame.width, frame.height, frame.stride, src) ||
        !rect_inside(frame.bytes.size(), frame.width, frame.height, frame.stride, d)) {
        return false;
    }
    const std::size_t row_len = static_cast<std::size_t>(4 * (d.right - d.left));
    const std::uint64_t rows = d.bottom - d.top;
    scratch.clear();
    // All source rows go to scratch before one is written, because the two areas may overlap.
    // Moving ten rows down by one directly would overwrite row 1 before it was read. The caller
    // owns scratch, so its capacity can be reused from move to move.
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto* from = frame.bytes.data() + (src.top + r) * frame.stride + 4 * src.left;
        scratch.insert(scratch.end(), from, from + row_len);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::memcpy(frame.bytes.data() + (d.top + r) * frame.stride + 4 * d.left,
                    scratch.data() + r * row_len, row_len);
    }
    return true;
}

bool copy_dirty_rect(const ImageBytes& dst, const ConstImageBytes& src, const Rect& rect) {
    // Each image is checked with its own stride and size. An empty rectangle must pass too, so one
    // lying outside the image is refused, unlike in apply_move_rect.
    if (!rect_inside(dst.bytes.size(), dst.width, dst.height, dst.stride, rect) ||
        !rect_inside(src.bytes.size(), src.width, src.height, src.stride, rect)) {
        return false;
    }
    if (empty(rect))
        return true;
    const std::size_t row_len = static_cast<std::size_t>(4 * (rect.right - rect.left));
    // Equality with both strides means full width and no padding, such as 7680 bytes for 1920
    // pixels.
    if (rect.left == 0 && row_len == dst.stride && dst.stride == src.stride) {
        // Whole rows in both: one block.
        std::memcpy(dst.bytes.data() + rect.top * dst.stride,
                    src.bytes.data() + rect.top * src.stride, row_len * (rect.bottom - rect.top));
        return true;
    }
    // Row by row, so padding and pixels beside the rectangle stay as they were.
    for (std::uint64_t y = rect.top; y < rect.bottom; ++y) {
        std::memcpy(dst.bytes.data() + y * dst.stride + 4 * rect.left,
                    src.bytes.data() + y * src.stride + 4 * rect.left, row_len);
    }
    return true;
}

}  // namespace zel::capture
