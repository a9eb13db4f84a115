/*
 * Paints a desktop into a BGRA buffer from back to front, so that each window covers what was
 * drawn before it, and then changes only the editor's text area step by step. The constructor
 * fixes the editor's rectangle and its grid of lines and columns, which the later steps rely on.
 * Pixels depend only on the size, the step numbers and fixed seeds, so the same calls give the
 * same image. Rectangles are clipped to the image, while glyphs are not and must lie inside it.
 */
#include "desktop_content.hpp"

#include <algorithm>

namespace bench_video {

namespace {
constexpr std::size_t kLine = 18, kAdvance = 9;
}  // namespace

// Windows are laid out for 1920x1080 and scaled to the size; text keeps its
// pixel size, so a larger desktop shows more of it, as at 100% scaling.
Desktop::Desktop(std::size_t w, std::size_t h)
    : width(w), height(h), stride(4 * w), bgra(4 * w * h) {
    // Multiplies before dividing to keep precision: 300 becomes 200 at a width of 1280.
    const auto sx = [w](std::size_t x) { return x * w / 1920; };
    const auto sy = [h](std::size_t y) { return y * h / 1080; };
    ex0_ = sx(300), ey0_ = sy(140), ex1_ = sx(1500), ey1_ = sy(900);
    // At 1920x1080 this gives (760 - 16) / 18 = 41 lines, and 1176 / 9 = 130 columns capped to
    // 120. Typing needs at least two lines and one column.
    lines_ = (ey1_ - ey0_ - 16) / kLine;
    columns_ = std::min<std::size_t>(120, (ex1_ - ex0_ - 24) / kAdvance);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[y * stride + 4 * x];
            p[0] = static_cast<std::uint8_t>(120 + y * 100 / h);
            p[1] = static_cast<std::uint8_t>(60 + x * 60 / w);
            p[2] = static_cast<std::uint8_t>(30 + (x + y) * 40 / (w + h));
            p[3] = 255;
        }
    }
    fill(0, h - 40, w, h, 32, 32, 36);  // taskbar
    for (std::size_t i = 0; i < 8; ++i) {
        fill(10 + 48 * i, h - 34, 40 + 48 * i, h - 6, 90, static_cast<std::uint8_t>(120 + 15 * i),
             200);
    }
    // A browser-like window with a photo-like area.
    fill(sx(900), sy(60), sx(1860), sy(700), 245, 245, 245);
    fill(sx(900), sy(60), sx(1860), sy(60) + 32, 60, 90, 160);
    unsigned noise = 12345;
    const std::size_t px0 = sx(960), py0 = sy(140);
    for (std::size_t y = py0; y < sy(600); ++y) {
        for (std::size_t x = px0; x < sx(1800); ++x) {
            noise = noise * 1103515245u + 12345u;
            std::uint8_t* p = &bgra[y * stride + 4 * x];
            // Taken from the upper bits, as the low bits of such a generator repeat quickly.
            const unsigned n = (noise >> 16) & 15;
            // Offsets are scaled back to 1920x1080 units, so blue and green span the same range at
            // any size and stay below 256.
            p[0] = static_cast<std::uint8_t>(80 + ((x - px0) * 1920 / w) / 8 + n);
            p[1] = static_cast<std::uint8_t>(100 + ((y - py0) * 1080 / h) / 6 + n);
            p[2] = static_cast<std::uint8_t>(60 + ((x + y) / 12) % 80 + n);
        }
    }
    // The editor window on top.
    fill(ex0_, ey0_ - 30, ex1_, ey1_, 252, 252, 250);
    fill(ex0_, ey0_ - 30, ex1_, ey0_, 45, 45, 50);
    text_lines(0);
}

void Desktop::fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::uint8_t r,
                   std::uint8_t g, std::uint8_t b) {
    for (std::size_t y = y0; y < std::min(y1, height); ++y) {
        for (std::size_t x = x0; x < std::min(x1, width); ++x) {
            std::uint8_t* p = &bgra[y * stride + 4 * x];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
}

void Desktop::glyph(std::size_t x, std::size_t y, unsigned seed) {
    // A 7x12 cell with a few strokes chosen by the seed.
    for (std::size_t gy = 2; gy < 14; ++gy) {
        for (std::size_t gx = 1; gx < 8; ++gx) {
            // The modulo keeps the shift at 28 or less, within the seed's 32 bits.
            const unsigned bit = (seed >> ((gx * 3 + gy) % 29)) & 1;
            const bool stroke = (gx == 1 + seed % 6 || gy == 4 + seed % 9 || gy == 13) && bit;
            if (stroke) {
                std::uint8_t* p = &bgra[(y + gy) * stride + 4 * (x + gx)];
                p[0] = 30, p[1] = 30, p[2] = 30;
            }
        }
    }
}

// Length, spaces and glyphs depend on the line number alone, so raising `first_line` by one
// redraws the same text one row higher.
void Desktop::text_lines(int first_line) {
    fill(ex0_ + 4, ey0_ + 4, ex1_ - 4, ey1_ - 4, 252, 252, 250);
    for (std::size_t l = 0; l < lines_; ++l) {
        const unsigned line_no = static_cast<unsigned>(first_line) + static_cast<unsigned>(l);
        const std::size_t len = std::min<std::size_t>(columns_, 20 + (line_no * 37) % 100);
        for (std::size_t c = 0; c < len; ++c) {
            if ((line_no * 7 + c * 13) % 11 == 0) {
                continue;  // a space
            }
            glyph(ex0_ + 12 + c * kAdvance, ey0_ + 8 + l * kLine,
                  line_no * 2654435761u + static_cast<unsigned>(c) * 40503u);
        }
    }
}

void Desktop::type_step(int step) {
    // The caret runs along the last two lines of the editor.
    const std::size_t col = static_cast<std::size_t>(step) % columns_;
    // With 120 columns, step 125 lands in column 5 of the last line, and step 240 returns to the
    // line above it.
    const std::size_t line = lines_ - 2 + (static_cast<std::size_t>(step) / columns_) % 2;
    const std::size_t x = ex0_ + 12 + col * kAdvance;
    const std::size_t y = ey0_ + 8 + line * kLine;
    // Clears the cell first, since a glyph draws only its dark pixels and would mix with the old
    // one.
    fill(x, y, x + kAdvance, y + kLine, 252, 252, 250);
    glyph(x, y, static_cast<unsigned>(step) * 2246822519u);
}

// `step` is the absolute number of the top line, so the caller raises it by one per scroll; typed
// glyphs are wiped.
void Desktop::scroll_step(int step) {
    text_lines(step);
}

}  // namespace bench_video
