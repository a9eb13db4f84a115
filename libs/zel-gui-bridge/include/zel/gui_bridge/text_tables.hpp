#pragma once
// The windows' texts: three built-in tables (Portuguese, English, Spanish)
// of the same 65 dotted keys in the same order. A key missing from the
// chosen language falls back to Portuguese, then to "?".

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zel/gui_bridge/ui_bridge.hpp"

namespace zel::gui_bridge {

enum class Language : std::uint8_t { Portuguese = 0, English = 1, Spanish = 2 };

struct TextRow {
    std::string_view key;
    std::string_view text;
};

inline constexpr std::size_t kTextRows = 65;

// The table of one language; any other value gives the Portuguese table.
std::span<const TextRow, kTextRows> text_table(Language language);

// The text of a key: the language's row, else the Portuguese row, else "?".
std::string_view tr(Language language, std::string_view key);

struct Placeholder {
    std::string_view name;  // without braces: "seconds"
    std::string_view value;
};

// `tr` with each "{name}" replaced by its value, pair after pair, over the
// growing result. Placeholders without a pair stay as written.
std::string tr_fill(Language language, std::string_view key,
                    std::span<const Placeholder> placeholders);
std::string tr_fill(Language language, std::string_view key,
                    std::initializer_list<Placeholder> placeholders);

// The names the host itself acts on: "view", "keyboard", "mouse",
// "clipboard" and "files", byte for byte.
bool is_acting_permission(std::string_view permission);

// A permission chip's text: the acting names translated, any other as sent.
std::string perm_text(Language language, std::string_view permission);

// The finish view's body; an unknown reason reads as "other".
std::string_view finish_text(Language language, std::string_view reason);

// The notice's text with "{value}" filled, or none when the language's table
// has no row for it (the caller shows its own default).
[[nodiscard]] std::optional<std::string> notice_text(Language language, const Notice& notice);

}  // namespace zel::gui_bridge
