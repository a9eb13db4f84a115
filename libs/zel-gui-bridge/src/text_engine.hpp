#pragma once
// The thread's text engine: one pango context over the pinned fonts, shared by
// measuring and painting so that a text is drawn exactly as it was measured.

#include <pango/pangocairo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel/gui_bridge/font_role.hpp"
#include "zel/gui_bridge/text_measurer.hpp"

namespace zel::gui_bridge::detail {

// A text longer than this is cut at a character boundary and ends in "…":
// far beyond any real name, and it keeps pango's 32-bit layout units (and the
// views' heights) from overflowing on a hostile one.
inline constexpr std::size_t kMaxTextBytes = 1024;

// Combining marks kept on one character; further ones are dropped.
inline constexpr std::size_t kMaxMarksPerCharacter = 4;

// The text as it is laid out: malformed UTF-8 and NUL bytes become U+FFFD,
// marks beyond the few a character carries are dropped, then the length cap.
std::string display_text(std::string_view text);

// The pinned files the process could not load.
std::vector<std::string> font_files_not_loaded();

enum class Wrap { SingleLine, Words };

// The thread's layout set to the text in the role's font at the dpi: on one
// line, or word-wrapped at `width` pixels (at least 1; words longer than a
// line break between characters). Valid until the next call on this thread.
PangoLayout* text_layout(FontRole role, std::uint32_t dpi, std::string_view text, Wrap wrap,
                         std::int32_t width, bool centred);

// Keeps the wrapped layout within `height` pixels. A layout that fits stays
// as it was measured, every line of it, whatever face draws each line.
// Otherwise it keeps the lines that fit whole (at least one), the last one
// ending in "…": a limit in lines, since pango's limit in pixels guesses
// each line's height from the one before and drops a line that fits when a
// lower one precedes it. Gives the height of the lines kept.
std::int32_t limit_height(PangoLayout* layout, std::int32_t height);

// The layout's logical size in whole pixels.
TextSize layout_size(PangoLayout* layout);

}  // namespace zel::gui_bridge::detail
