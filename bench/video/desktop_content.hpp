#pragma once
// Synthetic desktop images: wallpaper gradient, a taskbar, overlapping windows
// with title bars, lines of glyph-like strokes and a photo-like area. The
// same for every run, so figures compare across runs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zel/encode/frame.hpp"

namespace bench_video {

struct Desktop {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bgra;

    Desktop(std::size_t w, std::size_t h);

    // One step of typing: a few new glyphs at the caret of the editor window.
    void type_step(int step);
    // The editor's text moved up by one line, as in scrolling.
    void scroll_step(int step);

    zel::encode::FrameView view() const { return {bgra, width, height, stride}; }

  private:
    void fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::uint8_t r,
              std::uint8_t g, std::uint8_t b);
    void glyph(std::size_t x, std::size_t y, unsigned seed);
    void text_lines(int first_line);

    // The editor window and how much text it holds.
    std::size_t ex0_ = 0, ey0_ = 0, ex1_ = 0, ey1_ = 0;
    std::size_t lines_ = 0, columns_ = 0;
};

}  // namespace bench_video
