/*
 * Copies a laid-out view into a WindowPaint record and from then on works on that record alone.
 * The pointer and focus functions move its `pressed` and `focus` indices, and paint_window draws
 * whatever state they left. A click is a press followed by a release: the two share `pressed`, and
 * the command id comes out of the release. The stored indices point into `buttons` and `statics`,
 * so they are checked against the size before they are used to read an element.
 */
#include "zel/gui_bridge/window_paint.hpp"

#include <cairo.h>

#include <utility>

#include "painter.hpp"

namespace zel::gui_bridge {
namespace {

// Half-open on the right and bottom: a rect from 0 to 10 holds 0 and 9 but not 10, so two touching
// buttons don't both claim a pixel.
bool contains(const Rect& r, std::int32_t x, std::int32_t y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

WindowPaint build_controls(const View& view, std::int32_t width, std::uint32_t dpi,
                           const WindowPaint* previous) {
    WindowPaint record;
    record.title = view.title;
    record.shapes = view.shapes;
    record.dpi = dpi == 0 ? 96 : dpi;
    record.width = width;
    record.height = view.height;
    record.statics.reserve(view.texts.size());
    for (const TextBlock& block : view.texts) {
        // Read before the push, the size is the index this block is about to get.
        if (block.countdown) record.countdown = record.statics.size();
        record.statics.push_back({block.text, block.rect, block.colour, block.background,
                                  block.centred, block.font});
    }
    record.buttons.reserve(view.buttons.size());
    for (const ButtonSpec& spec : view.buttons) {
        if (view.focus && *view.focus == spec.id && !record.focus) {
            record.focus = record.buttons.size();
        }
        record.buttons.push_back({spec.label, spec.rect, spec.id, spec.background, spec.style});
    }
    // Without a focus from the view, the old one carries over by command id, since the same button
    // may now sit at another index.
    if (!record.focus && previous != nullptr) {
        if (auto old = focused_command(*previous)) {
            for (std::size_t i = 0; i < record.buttons.size(); ++i) {
                if (record.buttons[i].id == *old) {
                    record.focus = i;
                    break;
                }
            }
        }
    }
    return record;
}

std::optional<std::size_t> button_at(const WindowPaint& record, std::int32_t x, std::int32_t y) {
    // Later buttons are painted over earlier ones, so the search runs from the last to find the
    // topmost.
    for (std::size_t i = record.buttons.size(); i-- > 0;) {
        if (contains(record.buttons[i].rect, x, y)) return i;
    }
    return std::nullopt;
}

bool press(WindowPaint& record, std::int32_t x, std::int32_t y) {
    const auto hit = button_at(record, x, y);
    if (!hit) return false;
    const bool changed = record.pressed != hit || record.focus != hit;
    record.pressed = hit;
    record.focus = hit;
    return changed;
}

std::optional<std::uint32_t> release(WindowPaint& record, std::int32_t x, std::int32_t y) {
    // Cleared even when the release lands elsewhere, so a second release without a press yields
    // nothing.
    const auto held = std::exchange(record.pressed, std::nullopt);
    if (!held || *held >= record.buttons.size()) return std::nullopt;
    if (!contains(record.buttons[*held].rect, x, y)) return std::nullopt;
    return record.buttons[*held].id;
}

void focus_next(WindowPaint& record, bool backwards) {
    const std::size_t n = record.buttons.size();
    if (n == 0) return;
    if (!record.focus || *record.focus >= n) {
        record.focus = backwards ? n - 1 : 0;
        return;
    }
    // Adding n - 1 steps back without unsigned wrap: with three buttons, focus 0 goes to (0 + 2) %
    // 3 = 2.
    record.focus = backwards ? (*record.focus + n - 1) % n : (*record.focus + 1) % n;
}

std::optional<std::uint32_t> focused_command(const WindowPaint& record) {
    if (!record.focus || *record.focus >= record.buttons.size()) return std::nullopt;
    return record.buttons[*record.focus].id;
}

bool set_countdown_text(WindowPaint& record, std::string text) {
    if (!record.countdown || *record.countdown >= record.statics.size()) return false;
    record.statics[*record.countdown].text = std::move(text);
    return true;
}

ImageSurface paint_window(const WindowPaint* record, std::int32_t width, std::int32_t height) {
    ImageSurface surface(width, height);
    cairo_t* cr = cairo_create(static_cast<cairo_surface_t*>(surface.native()));
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    if (record != nullptr) {
        detail::paint_shapes(cr, record->shapes, record->dpi);
        for (const StaticControl& control : record->statics) {
            detail::paint_static(cr, control, record->dpi);
        }
        for (std::size_t i = 0; i < record->buttons.size(); ++i) {
            // An empty optional equals no index, so nothing is drawn pressed or focused by
            // default.
            detail::draw_button(cr, record->buttons[i], record->pressed == i, record->focus == i,
                                record->dpi);
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(static_cast<cairo_surface_t*>(surface.native()));
    return surface;
}

}  // namespace zel::gui_bridge
