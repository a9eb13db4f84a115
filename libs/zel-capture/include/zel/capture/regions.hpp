#pragma once
// Rectangles of the system clipped to a frame, and the copies that keep a CPU
// frame up to date from them. Every copy checks both buffers: a rectangle
// that reaches outside one copies nothing and reports false.

#include <cstdint>
#include <span>
#include <vector>

#include "zel/platform/dxgi.hpp"

namespace zel::capture {

// Frame pixels; right and bottom exclusive.
struct Rect {
    std::uint64_t left = 0;
    std::uint64_t top = 0;
    std::uint64_t right = 0;
    std::uint64_t bottom = 0;
    std::uint64_t area() const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct MoveRect {
    std::uint64_t src_x = 0;
    std::uint64_t src_y = 0;
    Rect dst;
    // The source block (same size as dst) lies inside width x height.
    bool source_within(std::uint64_t width, std::uint64_t height) const;
    friend bool operator==(const MoveRect&, const MoveRect&) = default;
};

// Clamps into [0, width] x [0, height] and drops what is empty.
std::vector<Rect> clip_dirty_rects(std::span<const platform::SystemRect> rects, std::uint64_t width,
                                   std::uint64_t height);
// Sources floored at 0 (no upper bound), destinations clamped; empty
// destinations are kept and move nothing.
std::vector<MoveRect> clip_move_rects(std::span<const platform::SystemMoveRect> moves,
                                      std::uint64_t width, std::uint64_t height);

// A buffer of `rows` rows of `stride` bytes whose rows hold `width` pixels.
struct ImageBytes {
    std::span<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t stride = 0;
};
struct ConstImageBytes {
    std::span<const std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t stride = 0;
};

// Moves the source block to the destination through `scratch` (whole source
// read first, so overlapping areas come out right). False, and nothing moved,
// when the source or the destination reaches outside the frame.
[[nodiscard]] bool apply_move_rect(const ImageBytes& frame, const MoveRect& move,
                                   std::vector<std::uint8_t>& scratch);

// Copies the rectangle's rows between images of different row pitches. False,
// and nothing copied, when the rectangle lies outside either image.
[[nodiscard]] bool copy_dirty_rect(const ImageBytes& dst, const ConstImageBytes& src,
                                   const Rect& rect);

}  // namespace zel::capture
